/*
 * Renders small templates against one fixed data map and checks either the exact text or that
 * rendering fails.
 */
#include "internal/alert/template.h"

#include <gtest/gtest.h>

namespace lantix::alert {
namespace {

TEST(RenderTemplate, PlaceholdersAndFailures) {
  const nlohmann::json data = {{"rule", "Link down"}, {"severity", "critical"}, {"count", 3}};
  // A null `want` differs from "": the empty template must succeed with empty output. A "}}" with
  // no opening braces is plain text.
  struct Case {
    const char* text;
    const char* want;  // nullptr: must fail
  } cases[] = {
      {"[{{severity}}] {{rule}}", "[critical] Link down"},
      {"{{ rule }} / {{.severity}}", "Link down / critical"},
      {"n={{count}}", "n=3"},
      {"no placeholders {braces} }}", "no placeholders {braces} }}"},
      {"", ""},
      {"{{rule", nullptr},
      {"{{}}", nullptr},
      {"{{rule name}}", nullptr},
      {"{{missing}}", nullptr},
  };
  for (const auto& c : cases) {
    auto got = RenderTemplate(c.text, data);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    // The fatal check keeps `*got` from being read when rendering failed.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace lantix::alert
