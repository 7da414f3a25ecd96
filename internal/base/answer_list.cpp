#include "internal/base/answer_list.h"

#include <nlohmann/json.hpp>

namespace lantix {

void AppendEscapedJSON(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
}

std::string EncodeAnswerRecord(const nlohmann::ordered_json& v) {
  // Invalid UTF-8 is replaced with U+FFFD; the default handler would throw instead.
  const std::string text = v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (text.find_first_of("<>&") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  AppendEscapedJSON(out, text);
  return out;
}

}  // namespace lantix
