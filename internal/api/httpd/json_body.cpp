#include "internal/api/httpd/json_body.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "internal/base/json_depth.h"

namespace lantix::api::httpd {

namespace {
bool HasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Depth is bounded before this runs, so the walk's own stack stays small.
bool AnyNUL(const nlohmann::ordered_json& v) {
  std::vector<const nlohmann::ordered_json*> todo{&v};
  while (!todo.empty()) {
    const nlohmann::ordered_json* j = todo.back();
    todo.pop_back();
    if (j->is_string()) {
      if (HasNUL(j->get_ref<const std::string&>())) return true;
    } else if (j->is_object()) {
      for (auto it = j->begin(); it != j->end(); ++it) {
        if (HasNUL(it.key())) return true;
        todo.push_back(&it.value());
      }
    } else if (j->is_array()) {
      for (const auto& e : *j) todo.push_back(&e);
    }
  }
  return false;
}
}  // namespace

BodyFault ReadJSONText(std::string_view text, nlohmann::ordered_json& out, bool allow_empty) {
  if (allow_empty && text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    out = nlohmann::ordered_json::object();
    return BodyFault::kNone;
  }
  if (!JSONDepthWithin(text)) return BodyFault::kTooDeep;
  // The parser checks UTF-8 itself; invalid text is an exception, never a value.
  out = nlohmann::ordered_json::parse(text, nullptr, false);
  if (out.is_discarded()) {
    out = nullptr;
    return BodyFault::kNotJSON;
  }
  if (!out.is_object()) return BodyFault::kNotObject;
  if (AnyNUL(out)) return BodyFault::kNULText;
  return BodyFault::kNone;
}

BodyFault ReadJSONBody(const Request& req, nlohmann::ordered_json& out, bool allow_empty) {
  auto body = req.ReadBody();
  if (!body) return BodyFault::kTooLarge;
  return ReadJSONText(*body, out, allow_empty);
}

int BodyFaultStatus(BodyFault f) {
  switch (f) {
    case BodyFault::kNone: return 200;
    case BodyFault::kTooLarge: return 413;
    default: return 400;
  }
}

std::string_view BodyFaultMessage(BodyFault f, std::string_view not_json) {
  switch (f) {
    case BodyFault::kNone: return "";
    case BodyFault::kTooLarge: return "request body too large";
    case BodyFault::kTooDeep: return kJSONTooDeep;
    case BodyFault::kNULText: return kNULTextMessage;
    case BodyFault::kNotJSON:
    case BodyFault::kNotObject: break;
  }
  return not_json;
}

bool IsJSONMediaType(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  if (EqualFold(media, "application/json")) return true;
  return media.size() > 5 && EqualFold(media.substr(media.size() - 5), "+json");
}

Middleware RefuseDeepJSON() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      if (IsJSONMediaType(req.Header("Content-Type"))) {
        if (auto body = req.ReadBody(); body && !JSONDepthWithin(*body)) {
          JSONError(res, 400, kJSONTooDeep);
          return;
        }
      }
      next(req, res);
    };
  };
}

}  // namespace lantix::api::httpd
