// Text templates: the expression rules as tables, and a rendered package as libvisio
// reads it.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"
#include "vsdx/template.h"
#include "vsdx/test_support.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {
namespace {

namespace fs = std::filesystem;

// Each expression is evaluated against the same context and compared as exact text, so the table
// fixes both the arithmetic and the way each kind of value is written.
TEST(VsdxTemplate, TextExpressions) {
  // The stored kind decides the text: 3 is kept as a long long and comes out as "3", while
  // 1000000.0 is a double and comes out as "1e+06". The key "none" exists but holds nothing and
  // gives "<nil>"; "absent" has no entry, so its placeholder comes back with braces.
  TemplateContext ctx = {{"count", 3},         {"big", 1000000.0},  {"small", 2.5e-05}, {"flag", true},
                         {"name", "R1"},        {"list", std::vector<std::string>{"a", "b"}},
                         {"none", TemplateValue()}, {"half", 0.5},   {"tiny", 0.0001},  {"ints", std::vector<long long>{1, 2}}};
  // Integer operands do not mean integer division: with count = 3, count / 2 is expected to be
  // 1.5. A zero divisor gives 0, not an infinity.
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"count + 1", "4"},
      {"count / 2", "1.5"},
      {"10 / 0", "0"},
      {"count + 1 + 1", "1"},  // the left side "count + 1" is looked up as a key: 0
      {"count * 2", "6"},
      {"count - 5", "-2"},
      {"1e-3", "-3"},          // the minus splits it into 1e (no number: 0) and 3
      {"absent", "{{absent}}"},
      {"big", "1e+06"},
      {"small", "2.5e-05"},
      {"half", "0.5"},
      {"tiny", "0.0001"},
      {"flag", "true"},
      {"name", "R1"},
      {"list", "[a b]"},
      {"ints", "[1 2]"},
      {"none", "<nil>"},
      {"count", "3"},
      {"half * 3", "1.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(evaluateTextExpression(c.expr, ctx), c.want) << c.expr;
}

TEST(VsdxTemplate, ConditionsAndNumbers) {
  // Truth depends on kind and content: the texts "0" and "False" count as false and "x" as true,
  // and an empty list of texts is false while an empty list of reals is true.
  TemplateContext ctx = {{"a", 2},     {"b", 2},      {"zero", "0"},   {"no", "False"}, {"yes", "x"},
                         {"flag", true}, {"list", std::vector<std::string>{"x"}}, {"empty", std::vector<std::string>{}},
                         {"reals", std::vector<double>{}}, {"huge", "1e999"}, {"neg", "-1e999"}};
  struct Case {
    const char* cond;
    bool want;
  } cases[] = {
      {"3 > 2", true},    {"a >= b", true},    {"a != b", false}, {"a == b", true},  {"a < 1", false},
      {"zero", false},    {"no", false},       {"yes", true},     {"list", true},    {"empty", false},
      {"reals", true},    {"not flag", false}, {"notflag", false}, {"1", false},     {"missing", false},
      {" not  missing ", true},
  };
  for (const Case& c : cases) EXPECT_EQ(evaluateCondition(c.cond, ctx), c.want) << c.cond;
  // The flag is true in the context, so the value before "if" is taken; a name without an entry
  // counts as false and selects the value after "else".
  EXPECT_EQ(evaluateNumericExpression("1 if flag else 2", ctx), 1);
  EXPECT_EQ(evaluateNumericExpression("1 if missing else 2", ctx), 2);
  EXPECT_EQ(evaluateNumericExpression("a if flag", ctx), 0) << "without else the text is one operand";
  // A leading minus is a sign, so no operator is found. In "a - b - c" the rightmost minus wins,
  // at index 6, which leaves "a - b" as the left side.
  EXPECT_EQ(findOperator("-5", '-'), -1);
  EXPECT_EQ(findOperator("a - b - c", '-'), 6);
  // 1e999 is beyond the range of a double and must become infinity, unlike "abc", which is no
  // number and gives 0.
  EXPECT_TRUE(std::isinf(toInterfaceFloat(ctx.at("huge"))) && toInterfaceFloat(ctx.at("huge")) > 0);
  EXPECT_LT(toInterfaceFloat(ctx.at("neg")), 0);
  EXPECT_EQ(toInterfaceFloat(TemplateValue("abc")), 0);
  // A single value is not wrapped into a list of one; it gives an empty list.
  EXPECT_EQ(toSlice(TemplateValue(3)).size(), 0u);
  EXPECT_EQ(toSlice(TemplateValue(std::vector<long long>{4, 5})).size(), 2u);
}

// A page of tagged shapes rendered and saved; libvisio shows the rendered texts, the
// pages that stay and the shapes' new sizes and positions.
TEST(VsdxTemplate, RenderedPackageAsLibvisioReadsIt) {
  LANTIX_REQUIRE_TOOL("vsd2text");
  LANTIX_REQUIRE_TOOL("vsd2raw");
  auto vf = testing::OpenSample("blue-box.vsdx");
  Page* page = vf->GetPage(0);
  struct Made {
    const char* text;
    double x, y, w, h;
  } made[] = {
      {"{% set self.width = self.width * 2 %}", 5, 5, 1.5, 0.5},
      {"Host {{ name }}", 2, 6, 1, 0.5},
      {"{% for h in hosts %}{{ h }}", 2, 4, 1, 0.5},
      {"{% showif not flag %}gone", 6, 6, 1, 0.5},
      {"{% showif premium %}kept", 6, 4, 1, 0.5},
      {"{% set self.x = 1 if premium else 2 %}moved", 8, 1, 1, 0.5},
      {"{% for h in missing %}{{ h }}", 8, 6, 1, 0.5},
  };
  // The IDs are collected in the order of the table above, so ids[3] is the "gone" shape.
  // Inserting a row shifts the indexes used in the checks below.
  std::vector<std::string> ids;
  for (const Made& m : made) {
    ShapePtr s = page->AddShape();
    s->SetX(m.x), s->SetY(m.y), s->SetWidth(m.w), s->SetHeight(m.h);
    s->SetText(m.text);
    ids.push_back(s->ID);
  }
  // The true premium flag keeps this page and its name shrinks to "Details", without the tag and
  // the blanks. The next page depends on beta, which has no entry, and is dropped.
  ASSERT_TRUE(vf->AddPage("{% showif premium %} Details ").has_value());
  ASSERT_TRUE(vf->AddPage("{% showif beta %}Beta").has_value());
  ASSERT_TRUE(vf->AddPage("Last").has_value());
  TemplateContext ctx = {{"name", "R1"}, {"hosts", std::vector<std::string>{"x", "y", "z"}}, {"flag", true},
                         {"premium", true}};
  vf->RenderTemplate(ctx);
  EXPECT_EQ(vf->GetPageNames(), (std::vector<std::string>{"Page-1", "Details", "Last"}));
  // The tag doubles the width of 1.5 to 3, and the text that held nothing but the tag becomes
  // empty.
  EXPECT_DOUBLE_EQ(page->FindShapeByID(ids[0])->Width(), 3);
  EXPECT_EQ(page->FindShapeByID(ids[0])->Text(), "");
  EXPECT_FALSE(page->FindShapeByID(ids[3])) << "show-if false removes the shape";
  EXPECT_DOUBLE_EQ(page->FindShapeByID(ids[5])->X(), 1);
  EXPECT_EQ(page->FindShapeByID(ids[6])->Text(), "{% for h in missing %}{{h}}")
      << "a missing list keeps its tag; the unknown placeholder stays without its inner blanks";
  // The looped shape sits at Y = 4 with height 0.5, so the copy for the second host lies at 4 -
  // 0.5 = 3.5 and the third at 3.0.
  ShapePtr y = page->FindShapeByText("y"), z = page->FindShapeByText("z");
  ASSERT_TRUE(y && z);
  EXPECT_DOUBLE_EQ(y->Y(), 3.5) << "one height below the looped shape";
  EXPECT_DOUBLE_EQ(z->Y(), 3.0);
  testing::TempDir dir;
  fs::path out = dir.path / "rendered.vsdx";
  ASSERT_TRUE(vf->SaveVsdx(out.string()).has_value());
  std::istringstream text(testutil::CommandOutput("vsd2text '" + out.string() + "' 2>/dev/null"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  for (const char* want : {"Host R1", "x", "y", "z", "kept", "moved"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
  for (const std::string& l : lines) {
    // On a line without tags both searches give npos and agree. The tag of the missing list is
    // found at the same position by both; another leftover tag would give a position on the left
    // and npos on the right.
    EXPECT_EQ(l.find("{%"), l.find("{% for h in missing")) << l;
    EXPECT_NE(l, "gone");
  }
  std::string raw = testutil::CommandOutput("vsd2raw '" + out.string() + "' 2>/dev/null");
  std::vector<std::string> names;
  // The capture stops at the first comma, so the page names in this document must not contain one.
  std::regex start(R"(startPage\(draw:name: ([^,]*),)");
  for (auto it = std::sregex_iterator(raw.begin(), raw.end(), start); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Page-1", "Details", "Last"}));
}

}  // namespace
}  // namespace lantix::vsdx
