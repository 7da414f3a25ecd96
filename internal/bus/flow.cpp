/*
 * Writes and reads a session and sequence number in three JSON forms: a prefix for a larger
 * payload, a credit and a probe. The prefix is matched byte by byte without parsing the rest, so
 * its writer and reader must agree on key order and spacing. Credits and probes are parsed as
 * whole objects, and malformed ones give nullopt.
 */
#include "internal/bus/flow.h"

#include <fmt/format.h>

#include <charconv>

#include "internal/bus/json.h"

namespace lantix::bus {

namespace {

// These must match the text FlowPrefix and EncodeFlowProbe write, or ReadFlowPrefix finds nothing.
constexpr std::string_view kSessionKey = "{\"flow_session\":";
constexpr std::string_view kSeqKey = ",\"flow_seq\":";

// A whole number at the front of `s`; advances past it.
bool readNumber(std::string_view& s, uint64_t& out) {
  // from_chars takes no sign or leading space and reports overflow through ec.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p == s.data()) return false;
  s.remove_prefix(static_cast<size_t>(p - s.data()));
  return true;
}

// A missing key counts as 0, while a wrong type or a negative number gives nullopt.
std::optional<uint64_t> unsignedField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return uint64_t{0};
  if (!it->is_number_unsigned()) {
    if (it->is_number_integer() && it->get<int64_t>() == 0) return uint64_t{0};
    return std::nullopt;
  }
  return it->get<uint64_t>();
}

}  // namespace

// Ends in a comma, so the caller must append at least one member and the closing brace.
std::string FlowPrefix(uint64_t session, uint64_t seq) {
  return fmt::format("{{\"flow_session\":{},\"flow_seq\":{},", session, seq);
}

std::optional<BGPFlowProbe> ReadFlowPrefix(std::string_view data) {
  if (!data.starts_with(kSessionKey)) return std::nullopt;
  data.remove_prefix(kSessionKey.size());
  BGPFlowProbe p;
  if (!readNumber(data, p.Session) || !data.starts_with(kSeqKey)) return std::nullopt;
  data.remove_prefix(kSeqKey.size());
  // The separator check rejects 42.5, where from_chars stops after 42. Accepting '}' lets a bare
  // probe match too.
  if (!readNumber(data, p.Seq) || data.empty() || (data.front() != ',' && data.front() != '}')) return std::nullopt;
  return p;
}

std::string EncodeFlowCredit(const BGPFlowCredit& c) {
  Json j = Json::object();
  j["engine"] = c.Engine;
  j["flow_session"] = c.Session;
  j["flow_seq"] = c.Seq;
  // Left out when false; DecodeFlowCredit then keeps the default.
  if (c.Gap) j["gap"] = true;
  return j.dump();
}

std::optional<BGPFlowCredit> DecodeFlowCredit(std::string_view data) {
  auto j = Json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  BGPFlowCredit c;
  if (auto it = j.find("engine"); it != j.end()) {
    if (!it->is_string()) return std::nullopt;
    c.Engine = it->get<std::string>();
  }
  auto s = unsignedField(j, "flow_session");
  auto q = unsignedField(j, "flow_seq");
  if (!s || !q) return std::nullopt;
  c.Session = *s;
  c.Seq = *q;
  if (auto it = j.find("gap"); it != j.end()) {
    if (!it->is_boolean()) return std::nullopt;
    c.Gap = it->get<bool>();
  }
  return c;
}

std::string EncodeFlowProbe(const BGPFlowProbe& p) {
  return fmt::format("{{\"flow_session\":{},\"flow_seq\":{}}}", p.Session, p.Seq);
}

std::optional<BGPFlowProbe> DecodeFlowProbe(std::string_view data) {
  auto j = Json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto s = unsignedField(j, "flow_session");
  auto q = unsignedField(j, "flow_seq");
  if (!s || !q) return std::nullopt;
  return BGPFlowProbe{*s, *q};
}

}  // namespace lantix::bus
