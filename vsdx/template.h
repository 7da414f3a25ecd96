// A package as a template: tags in page names and shape texts drop pages and shapes,
// repeat shapes over lists, move or resize shapes and put values into texts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lantix::vsdx {

struct TemplateValue;
using TemplateList = std::vector<TemplateValue>;

// Nothing, a boolean, an integer, a real, a text, or a list.
struct TemplateValue {
  std::variant<std::monostate, bool, long long, double, std::string, std::vector<std::string>, std::vector<long long>,
               std::vector<double>, TemplateList>
      v;
  TemplateValue() = default;
  TemplateValue(bool b) : v(b) {}                                   // NOLINT
  TemplateValue(int i) : v(static_cast<long long>(i)) {}            // NOLINT
  TemplateValue(long long i) : v(i) {}                              // NOLINT
  TemplateValue(double d) : v(d) {}                                 // NOLINT
  TemplateValue(const char* s) : v(std::string(s)) {}               // NOLINT
  TemplateValue(std::string s) : v(std::move(s)) {}                 // NOLINT
  TemplateValue(std::vector<std::string> l) : v(std::move(l)) {}    // NOLINT
  TemplateValue(std::vector<long long> l) : v(std::move(l)) {}      // NOLINT
  TemplateValue(std::vector<double> l) : v(std::move(l)) {}         // NOLINT
  TemplateValue(TemplateList l) : v(std::move(l)) {}                // NOLINT
};

using TemplateContext = std::map<std::string, TemplateValue, std::less<>>;

bool evaluateCondition(std::string_view text, const TemplateContext& ctx);
double evaluateNumericExpression(std::string_view text, const TemplateContext& ctx);
std::string evaluateTextExpression(std::string_view text, const TemplateContext& ctx);
double resolveNumeric(std::string_view text, const TemplateContext& ctx);
int findOperator(std::string_view text, char op);
double toInterfaceFloat(const TemplateValue& value);
TemplateList toSlice(const TemplateValue& value);
// The default text form of a value (reals as "%g" writes them, with shortest digits).
std::string templateText(const TemplateValue& value);

}  // namespace lantix::vsdx
