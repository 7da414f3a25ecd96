#include "internal/base/json_depth.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace lantix {

bool JSONDepthWithin(std::string_view text, int max_depth) noexcept {
  int depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    switch (*p++) {
      case '"':
        // A string's brackets do not count; an escape hides the character after it.
        while (p < end) {
          const char c = *p++;
          if (c == '"') break;
          if (c == '\\' && p < end) ++p;
        }
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        // A close without its open is not JSON; the parser refuses it.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

namespace {
template <typename J>
bool ValueDepthWithin(const J& value, int max_depth) {
  // Containers still to look into, with the level they sit at.
  std::vector<std::pair<const J*, int>> todo;
  if (value.is_structured()) todo.emplace_back(&value, 1);
  while (!todo.empty()) {
    auto [v, level] = todo.back();
    todo.pop_back();
    if (level > max_depth) return false;
    for (const auto& child : *v)
      if (child.is_structured()) todo.emplace_back(&child, level + 1);
  }
  return true;
}

template <typename J>
Result<J> Parse(std::string_view text, int max_depth) {
  if (!JSONDepthWithin(text, max_depth)) return Fail(Code::kInvalid, std::string(kJSONTooDeep));
  try {
    return J::parse(text);
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, std::string("invalid JSON: ") + e.what());
  }
}
}  // namespace

bool JSONValueDepthWithin(const nlohmann::json& value, int max_depth) {
  return ValueDepthWithin(value, max_depth);
}
bool JSONValueDepthWithin(const nlohmann::ordered_json& value, int max_depth) {
  return ValueDepthWithin(value, max_depth);
}

Result<nlohmann::json> ParseJSON(std::string_view text, int max_depth) {
  return Parse<nlohmann::json>(text, max_depth);
}
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text, int max_depth) {
  return Parse<nlohmann::ordered_json>(text, max_depth);
}

}  // namespace lantix
