/*
 * Fills in a Visio document used as a template: tags in page names and shape texts are evaluated
 * against a TemplateContext, and the results are written back into the same document.
 * RenderTemplate drives the work page by page. On a kept page it sets geometry, expands loops,
 * removes members whose condition fails and last replaces placeholders, and later passes rely on
 * what earlier ones left. The expression functions are small evaluators that split the text at an
 * operator and resolve the sides as numbers or context keys.
 */
#include "vsdx/template.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <re2/re2.h>

#include "vsdx/formula.h"
#include "vsdx/number.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx {
namespace {

// Each of these four patterns is compiled once, on first use. The lazy group ends at the nearest
// closing mark, so two tags in one text stay separate matches; a greedy group would swallow both.
const RE2& ShowIfPattern() {
  static const RE2 re(R"(\{%\s*showif\s+(.*?)\s*%\})");
  return re;
}
const RE2& SetSelfPattern() {
  static const RE2 re(R"(\{%\s*set\s+self\.(\w+)\s*=\s*(.*?)\s*%\})");
  return re;
}
const RE2& ForLoopPattern() {
  static const RE2 re(R"(\{%\s*for\s+(\w+)\s+in\s+(\w+)\s*%\})");
  return re;
}
const RE2& PlaceholderPattern() {
  static const RE2 re(R"(\{\{\s*(.*?)\s*\}\})");
  return re;
}

std::string RemoveAll(const std::string& text, const RE2& re) {
  std::string out = text;
  RE2::GlobalReplace(&out, re, "");
  return out;
}

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// "%g" with the shortest digits that read back: an exponent below -4 or from 6 on.
std::string ShortestG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);
  std::size_t e = sci.find('e');
  // The exponent decides the form: 1234567 is written as 1.234567e+06, so stoi reads 6 and the
  // mantissa is reused. 100000 has exponent 5 and 0.0001 has -4, and both fall through to plain
  // digits.
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) {
    std::string mant = sci.substr(0, e);
    return fmt::format("{}e{}{:02}", mant, exp < 0 ? '-' : '+', std::abs(exp));
  }
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fend);
}

bool Truth(const TemplateValue& value) {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        // For text, the empty string, 0, false and False are false; another spelling such as FALSE
        // or no counts as true.
        if constexpr (std::is_same_v<T, std::monostate>) return false;
        else if constexpr (std::is_same_v<T, bool>) return x;
        else if constexpr (std::is_same_v<T, long long> || std::is_same_v<T, double>) return x != 0;
        else if constexpr (std::is_same_v<T, std::string>) return !(x.empty() || x == "0" || x == "false" || x == "False");
        else if constexpr (std::is_same_v<T, std::vector<double>>) return true;
        else return !x.empty();
      },
      value.v);
}

// Works on a copy, so a loop variable holds for one item and can hide an outer key of the same
// name without changing the caller's context.
TemplateContext With(const TemplateContext& ctx, std::string key, TemplateValue v) {
  TemplateContext out = ctx;
  out[std::move(key)] = std::move(v);
  return out;
}

std::string ReplacePlaceholders(const std::string& text, const TemplateContext& ctx) {
  std::string out;
  re2::StringPiece input(text);
  re2::StringPiece match[2];
  std::size_t pos = 0;
  while (pos <= text.size() &&
         PlaceholderPattern().Match(input, pos, text.size(), RE2::UNANCHORED, match, 2)) {
    // Matching runs over the original text, so braces inside an inserted value are not expanded
    // again. For "A {{n}} B" with n = 5, start is 2, "A " and "5" are appended, pos becomes 7 and
    // the tail " B" follows after the loop.
    std::size_t start = static_cast<std::size_t>(match[0].data() - text.data());
    out.append(text, pos, start - pos);
    out += evaluateTextExpression(Trim(std::string_view(match[1].data(), match[1].size())), ctx);
    pos = start + match[0].size();
    if (match[0].empty()) {
      if (pos < text.size()) out += text[pos];
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text, pos);
  return out;
}

void ApplyText(Shape& shape, const TemplateContext& ctx) {
  std::string text = shape.Text();
  if (text.find("{{") == std::string::npos) return;
  std::string out = ReplacePlaceholders(text, ctx);
  // A text that comes out the same is not written back, which is the case when its placeholders
  // are all unknown plain keys.
  if (out != text) shape.SetText(out);
}

void applyTextContext(Shape& shape, const TemplateContext& ctx) {
  ApplyText(shape, ctx);
  for (const ShapePtr& m : shape.ChildShapes()) applyTextContext(*m, ctx);
}

void renderShapeText(Shape& shape, const TemplateContext& ctx) {
  for (const ShapePtr& m : shape.ChildShapes()) renderShapeText(*m, ctx);
  ApplyText(shape, ctx);
}

void renderShapeSetSelfs(Shape& shape, const TemplateContext& ctx) {
  for (const ShapePtr& m : shape.ChildShapes()) renderShapeSetSelfs(*m, ctx);
  std::string text = shape.Text();
  re2::StringPiece input(text);
  std::string prop, expr;
  bool any = false;
  while (RE2::FindAndConsume(&input, SetSelfPattern(), &prop, &expr)) {
    any = true;
    // The self values are read afresh for each statement, so a later one sees what an earlier one
    // set: after self.width = 4, self.height = self.width * 2 gives 8.
    TemplateContext c = ctx;
    c["self.x"] = shape.X();
    c["self.y"] = shape.Y();
    c["self.width"] = shape.Width();
    c["self.height"] = shape.Height();
    double v = evaluateNumericExpression(expr, c);
    if (prop == "x") shape.SetX(v);
    else if (prop == "y") shape.SetY(v);
    else if (prop == "width") shape.SetWidth(v);
    else if (prop == "height") shape.SetHeight(v);
  }
  // The loop reads from the local copy that input points into, so the shape's text is rewritten
  // once, at the end. A tag with another property name is removed too, without effect.
  if (any) shape.SetText(RemoveAll(text, SetSelfPattern()));
}

void renderShapeShowIfs(Shape& shape, const TemplateContext& ctx) {
  std::vector<ShapePtr> members = shape.ChildShapes();
  // The members come from a list taken beforehand and are handled last to first, so removing one
  // does not disturb those still to come. A nested shape's own tag is tested by the call for its
  // parent.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    Shape& m = **it;
    renderShapeShowIfs(m, ctx);
    std::string text = m.Text();
    re2::StringPiece input(text);
    std::string cond;
    // Several tags on one member must all hold; the first false one removes it. Stripping the tags
    // from the shape leaves the local text alone, so the remaining conditions are still found.
    while (RE2::FindAndConsume(&input, ShowIfPattern(), &cond)) {
      if (!evaluateCondition(cond, ctx)) {
        m.Remove();
        break;
      }
      m.SetText(RemoveAll(text, ShowIfPattern()));
    }
  }
}

void renderShapeForLoops(VisioFile& vis, Shape& shape, Page& page, const TemplateContext& ctx) {
  // Inner loops are expanded first and with the same context, so an inner list has to be a context
  // key itself and cannot be the outer loop variable.
  for (const ShapePtr& m : shape.ChildShapes()) renderShapeForLoops(vis, *m, page, ctx);
  std::string text = shape.Text();
  std::string var, key;
  if (!RE2::PartialMatch(text, ForLoopPattern(), &var, &key)) return;
  auto it = ctx.find(key);
  // With an unknown key, or an empty list below, the shape stays as it is, tag included.
  if (it == ctx.end()) return;
  TemplateList items = toSlice(it->second);
  if (items.empty()) return;
  shape.SetText(RemoveAll(text, ForLoopPattern()));
  // The pattern is copied after the loop tag is removed, so copies do not loop again, and before
  // the first item is filled in, so their placeholders are still there. The original shape serves
  // as item 0.
  XMLDoc pattern;
  pattern.append_copy(shape.xml);
  XMLNode pattern_root = pattern.first_child();
  TemplateContext first = With(ctx, var, items[0]);
  applyTextContext(shape, first);
  renderShapeShowIfs(shape, first);
  page.SetMaxIDs();
  double offset = 0;
  for (std::size_t i = 1; i < items.size(); ++i) {
    XMLNode el = vis.CopyShape(pattern_root, &page);
    if (!el) return;
    ShapePtr copy = newShape(el, shape.Parent, &page);
    TemplateContext c = With(ctx, var, items[i]);
    applyTextContext(*copy, c);
    renderShapeShowIfs(*copy, c);
    // Copies start at the pattern's position, so the shift has to accumulate. With three items of
    // height 1.5, the copies move by -1.5 and -3, which stacks them downward because y grows
    // upward in Visio.
    offset += copy->Height();
    copy->Move(0, -offset);
  }
}

bool renderPageShowIf(Page& page, const TemplateContext& ctx) {
  std::string cond;
  // A name without a tag keeps the page. Otherwise a true condition also cleans the name: "Costs
  // {% showif paid %}" becomes "Costs".
  if (!RE2::PartialMatch(page.name, ShowIfPattern(), &cond)) return true;
  if (!evaluateCondition(cond, ctx)) return false;
  page.SetName(Trim(RemoveAll(page.name, ShowIfPattern())));
  return true;
}

}  // namespace

int findOperator(std::string_view text, char op) {
  // Scans from the right and stops before index 0. A sign with nothing but blanks to its left
  // belongs to the number, so "-5" gives -1, while "3-1" gives 1.
  for (std::size_t i = text.size(); i-- > 1;) {
    if (text[i] == op && !Trim(text.substr(0, i)).empty()) return static_cast<int>(i);
  }
  return -1;
}

double toInterfaceFloat(const TemplateValue& value) {
  return std::visit(
      [](const auto& x) -> double {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) return x ? 1 : 0;
        else if constexpr (std::is_same_v<T, long long>) return static_cast<double>(x);
        else if constexpr (std::is_same_v<T, double>) return x;
        else if constexpr (std::is_same_v<T, std::string>) {
          double d;
          if (parseNumber(x, d)) return d;
          // A number too large for a real reads as the infinity of its sign.
          double big;
          auto [end, ec] = std::from_chars(x.data(), x.data() + x.size(), big);
          // from_chars reports out of range for both overflow and underflow. The test for a
          // negative exponent separates them: 1e999 becomes infinity, while 1e-999 falls through
          // to 0.
          if (ec == std::errc::result_out_of_range && end == x.data() + x.size() &&
              x.find("e-") == std::string::npos && x.find("E-") == std::string::npos) {
            return x.starts_with('-') ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
          }
          return 0;
        } else {
          return 0;
        }
      },
      value.v);
}

TemplateList toSlice(const TemplateValue& value) {
  TemplateList out;
  // At most one of these four tests matches. A value that is not a list gives an empty result,
  // which a for tag treats like an empty list.
  if (auto* s = std::get_if<std::vector<std::string>>(&value.v)) for (const auto& x : *s) out.emplace_back(x);
  if (auto* s = std::get_if<std::vector<long long>>(&value.v)) for (long long x : *s) out.emplace_back(x);
  if (auto* s = std::get_if<std::vector<double>>(&value.v)) for (double x : *s) out.emplace_back(x);
  if (auto* s = std::get_if<TemplateList>(&value.v)) out = *s;
  return out;
}

std::string templateText(const TemplateValue& value) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "<nil>";
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, long long>) return std::to_string(x);
        else if constexpr (std::is_same_v<T, double>) return ShortestG(x);
        else if constexpr (std::is_same_v<T, std::string>) return x;
        else {
          // Lists are written in brackets with blanks between the items, nested ones by recursion:
          // 1.5 and 2 give [1.5 2], and an empty list gives [].
          std::string out = "[";
          bool first = true;
          for (const auto& e : x) {
            if (!first) out += ' ';
            first = false;
            out += templateText(TemplateValue(e));
          }
          return out + "]";
        }
      },
      value.v);
}

double resolveNumeric(std::string_view text, const TemplateContext& ctx) {
  std::string_view t = Trim(text);
  double d;
  // A literal number wins over a context key spelled the same way, and a name that is neither
  // counts as 0.
  if (parseNumber(t, d)) return d;
  if (auto it = ctx.find(t); it != ctx.end()) return toInterfaceFloat(it->second);
  return 0;
}

bool evaluateCondition(std::string_view text, const TemplateContext& ctx) {
  std::string_view t = Trim(text);
  if (t.starts_with("not ")) return !evaluateCondition(Trim(t.substr(4)), ctx);
  // The two-character operators come first; otherwise "n >= 3" would be split at > and leave "= 3"
  // on the right. Both sides are compared as numbers.
  for (std::string_view op : {">=", "<=", "!=", "==", ">", "<"}) {
    std::size_t at = t.find(op);
    if (at == std::string_view::npos) continue;
    double a = resolveNumeric(t.substr(0, at), ctx), b = resolveNumeric(t.substr(at + op.size()), ctx);
    if (op == ">=") return a >= b;
    if (op == "<=") return a <= b;
    if (op == "!=") return a != b;
    if (op == "==") return a == b;
    if (op == ">") return a > b;
    return a < b;
  }
  // Without an operator the text is a key, and an unknown key is false.
  auto it = ctx.find(t);
  return it != ctx.end() && Truth(it->second);
}

double evaluateNumericExpression(std::string_view text, const TemplateContext& ctx) {
  std::string_view t = Trim(text);
  if (std::size_t at_if = t.find(" if "); at_if != std::string_view::npos) {
    // The first else after the first if is taken and the rest is evaluated again, so "1 if a else
    // 2 if b else 3" works as a chain. Without an else, the text goes on to the arithmetic below.
    std::size_t at_else = t.find(" else ", at_if + 4);
    if (at_else != std::string_view::npos) {
      std::string_view value = Trim(t.substr(0, at_if)), cond = Trim(t.substr(at_if + 4, at_else - at_if - 4)),
                       alt = Trim(t.substr(at_else + 6));
      return evaluateNumericExpression(evaluateCondition(cond, ctx) ? value : alt, ctx);
    }
  }
  // Sums are split before products. The sides go to resolveNumeric, which takes a number or a
  // context key, not a further operator.
  for (char op : {'+', '-'}) {
    int at = findOperator(t, op);
    if (at < 0) continue;
    double a = resolveNumeric(Trim(t.substr(0, at)), ctx), b = resolveNumeric(Trim(t.substr(at + 1)), ctx);
    return op == '+' ? a + b : a - b;
  }
  for (char op : {'*', '/'}) {
    std::size_t at = t.rfind(op);
    if (at == std::string_view::npos || at == 0) continue;
    double a = resolveNumeric(t.substr(0, at), ctx), b = resolveNumeric(t.substr(at + 1), ctx);
    if (op == '*') return a * b;
    // Dividing by zero gives 0 instead of an infinity, so a size computed from a missing key stays
    // finite.
    return b == 0 ? 0 : a / b;
  }
  return resolveNumeric(t, ctx);
}

std::string evaluateTextExpression(std::string_view text, const TemplateContext& ctx) {
  std::string_view t = Trim(text);
  // One of these characters makes the text arithmetic, so a key that contains a hyphen or slash
  // cannot be looked up here.
  if (t.find_first_of("*+-/") != std::string_view::npos) {
    double v = evaluateNumericExpression(t, ctx);
    // Whole results are printed without decimals, so 1.5 * 2 gives 3. The bound keeps the cast
    // within the range of long long, which ends near 9.22e18.
    if (std::isfinite(v) && std::fabs(v) < 9.2e18 && v == std::trunc(v)) return std::to_string(static_cast<long long>(v));
    return fmtFloat(v);
  }
  auto it = ctx.find(t);
  // An unknown key is put back in braces, without its inner blanks, so it stays visible in the
  // output and a later pass can still fill it.
  if (it == ctx.end()) return "{{" + std::string(t) + "}}";
  return templateText(it->second);
}

void VisioFile::RenderTemplate(const TemplateContext& ctx) {
  std::vector<int> dropped;
  std::size_t count = Pages.size();
  for (std::size_t i = 0; i < count && i < Pages.size(); ++i) {
    Page& page = *Pages[i];
    if (!renderPageShowIf(page, ctx)) {
      dropped.push_back(static_cast<int>(i));
      continue;
    }
    for (const ShapePtr& container : page.shapes()) {
      // Geometry comes first because loops space their copies by height. Loops precede the general
      // showif pass because a condition on a loop variable would be an unknown key there, hence
      // false, and the member would be lost.
      renderShapeSetSelfs(*container, ctx);
      renderShapeForLoops(*this, *container, page, ctx);
      renderShapeShowIfs(*container, ctx);
      renderShapeText(*container, ctx);
    }
  }
  // Removal waits until the pages are rendered and runs from the highest index down, so earlier
  // positions stay valid: for 1 and 3, page 3 goes first and 1 still names the same page.
  for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) RemovePageByIndex(*it);
}

}  // namespace lantix::vsdx
