#include "internal/base/json_depth.h"

#include "internal/base/json_bounded.h"

#include <nlohmann/json.hpp>
#include <sstream>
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

namespace {
template <typename J>
J OrDiscarded(std::string_view text, int max_depth) {
  if (!JSONDepthWithin(text, max_depth)) return J(J::value_t::discarded);
  return J::parse(text, nullptr, false);
}
template <typename J>
J OrThrow(std::string_view text, int max_depth) {
  if (!JSONDepthWithin(text, max_depth)) throw J::parse_error::create(101, 0, std::string(kJSONTooDeep), nullptr);
  return J::parse(text);
}
}  // namespace

nlohmann::json ParseBoundedOrDiscarded(std::string_view text, int max_depth) {
  return OrDiscarded<nlohmann::json>(text, max_depth);
}
nlohmann::ordered_json ParseOrderedBoundedOrDiscarded(std::string_view text, int max_depth) {
  return OrDiscarded<nlohmann::ordered_json>(text, max_depth);
}
nlohmann::json ParseBoundedOrThrow(std::string_view text, int max_depth) { return OrThrow<nlohmann::json>(text, max_depth); }
nlohmann::ordered_json ParseOrderedBoundedOrThrow(std::string_view text, int max_depth) {
  return OrThrow<nlohmann::ordered_json>(text, max_depth);
}

Result<nlohmann::json> ParseFirstJSONValue(std::string_view text, int max_depth) {
  // Where the first value ends when it is an array or object: the bracket that closes
  // its outermost level. A scalar, or text whose first container never closes, is
  // handed to the parser whole (a scalar has no depth; unclosed text is an error).
  size_t end = text.size();
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i != std::string_view::npos && (text[i] == '{' || text[i] == '[')) {
    int depth = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        for (++i; i < text.size(); ++i) {
          if (text[i] == '"') break;
          if (text[i] == '\\') ++i;
        }
      } else if (c == '[' || c == '{') {
        if (++depth > max_depth) return Fail(Code::kInvalid, std::string(kJSONTooDeep));
      } else if (c == ']' || c == '}') {
        if (--depth == 0) {
          end = i + 1;
          break;
        }
      }
    }
  }
  try {
    std::istringstream in{std::string(text.substr(0, end))};
    nlohmann::json doc;
    in >> doc;
    return doc;
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace lantix
