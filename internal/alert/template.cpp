/*
 * Fills placeholders in one left-to-right pass, alternating between copying plain text and
 * replacing a "{{key}}" with its value. The first error ends the call, so a caller gets the
 * complete text or a failure, never a partial result.
 */
#include "internal/alert/template.h"

#include <cctype>

namespace lantix::alert {

Result<std::string> RenderTemplate(std::string_view text, const nlohmann::json& data) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return Fail(Code::kInvalid, "template: unclosed \"{{\" at offset " + std::to_string(open));
    }
    // For "a {{x}} b", `open` is 2 and `close` is 5, so `inner` is the single character at offset
    // 4.
    std::string_view inner = text.substr(open + 2, close - open - 2);
    while (!inner.empty() && std::isspace(static_cast<unsigned char>(inner.front()))) inner.remove_prefix(1);
    while (!inner.empty() && std::isspace(static_cast<unsigned char>(inner.back()))) inner.remove_suffix(1);
    // One dot is dropped, after trimming: "{{ . }}" ends up empty and "{{..a}}" fails the
    // character check below.
    if (!inner.empty() && inner.front() == '.') inner.remove_prefix(1);
    if (inner.empty()) return Fail(Code::kInvalid, "template: empty placeholder at offset " + std::to_string(open));
    for (char c : inner) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
        return Fail(Code::kInvalid, "template: malformed placeholder at offset " + std::to_string(open));
      }
    }
    std::string key(inner);
    auto it = data.is_object() ? data.find(key) : data.end();
    if (!data.is_object() || it == data.end()) {
      return Fail(Code::kInvalid, "template: no value named \"" + key + "\"");
    }
    if (it->is_string()) out += it->get<std::string>();
    else out += it->dump();
    // Scanning resumes after the braces in `text`, so a "{{" inside an inserted value is not
    // expanded.
    pos = close + 2;
  }
  return out;
}

}  // namespace lantix::alert
