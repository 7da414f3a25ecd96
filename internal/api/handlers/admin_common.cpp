#include "internal/api/handlers/admin_common.h"

#include <cmath>

namespace lantix::api::handlers::admin {

namespace {
json::const_iterator Find(const json& body, std::string_view key) {
  return body.find(std::string(key));
}
}  // namespace

Got GetText(const json& body, std::string_view key, std::string& out) {
  auto it = Find(body, key);
  if (it == body.end()) return Got::kAbsent;
  if (it->is_null()) return Got::kNull;
  if (!it->is_string()) return Got::kBad;
  out = it->get<std::string>();
  return Got::kValue;
}

Got GetBool(const json& body, std::string_view key, bool& out) {
  auto it = Find(body, key);
  if (it == body.end()) return Got::kAbsent;
  if (it->is_null()) return Got::kNull;
  if (!it->is_boolean()) return Got::kBad;
  out = it->get<bool>();
  return Got::kValue;
}

Got GetInt(const json& body, std::string_view key, int64_t& out) {
  auto it = Find(body, key);
  if (it == body.end()) return Got::kAbsent;
  if (it->is_null()) return Got::kNull;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return Got::kBad;
    out = static_cast<int64_t>(v);
    return Got::kValue;
  }
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return Got::kValue;
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.0e15) return Got::kBad;
    out = static_cast<int64_t>(d);
    return Got::kValue;
  }
  return Got::kBad;
}

void WriteBadType(Response& res, std::string_view key, std::string_view what) {
  writeError(res, 400, "invalid type for " + std::string(key) + ": expected " + std::string(what));
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool IsSimpleName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool QueryFlag(const Input& in, std::string_view name) {
  auto v = in.Query(name);
  return v && *v == "true";
}

bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace lantix::api::handlers::admin
