// The search modes of the paged lists: settling the mode a caller asked for, and the
// SQL condition that applies it to a list's columns.
#include <regex>
#include <string>

#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

constexpr std::string_view kNegateSuffix = "_negate";

// The regular-expression compiler recurses once per pattern element, so a very long
// pattern would exhaust the stack. Longer patterns are left for the database to
// judge: one it rejects fails the list's statement as invalid input.
constexpr size_t kMaxCheckedPatternLength = 1024;

}  // namespace

std::string Store::validateSearchMode(std::string_view pattern, std::string_view mode) {
  if (mode != "regex" || pattern.empty() || pattern.size() > kMaxCheckedPatternLength)
    return std::string(mode);
  try {
    std::regex re{std::string(pattern), std::regex::ECMAScript};
    (void)re;
  } catch (const std::regex_error&) {
    // A pattern that does not compile is searched for as plain text.
    return "text";
  }
  return "regex";
}

std::string Store::searchFilter(std::string_view param, std::string_view mode,
                                std::span<const std::string_view> columns) {
  const bool negated = mode.ends_with(kNegateSuffix);
  if (negated) mode.remove_suffix(kNegateSuffix.size());
  const bool regex = mode == "regex";
  std::string terms;
  for (size_t c = 0; c < columns.size(); ++c) {
    if (c) terms += " OR ";
    terms.append(columns[c]);
    if (regex) {
      terms += " ~* ";
      terms.append(param);
    } else {
      terms += " ILIKE '%' || ";
      terms.append(param);
      terms += " || '%'";
    }
  }
  std::string out = "(";
  out.append(param);
  out += negated ? " = '' OR NOT (" : " = '' OR (";
  out += terms;
  out += "))";
  return out;
}

}  // namespace lantix::store::postgres
