/*
 * Turns a stored JSON configuration document into the record that one kind of recorder takes. The
 * value readers share one path: `member` finds the key or gives null, then `textOf` or `wholeIn`
 * converts what was found, so a missing key ends as an empty text or a zero. The builders lean on
 * this, because `orDefault` takes empty and zero as "not set" and puts the default in. Each
 * builder first refuses a document that is not an object or lacks a section it needs, and only
 * then dereferences the section pointers. Those pointers lead into the document held by `rec`, so
 * it must not change during the call.
 */
#include "internal/manager/configbuilder.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/config/quote.h"
#include "internal/store/eigrp.h"

namespace lantix::manager {

namespace {

using nlohmann::json;

// The pointer leads into `obj` itself and holds only while that value is neither changed nor
// destroyed. Anything but an object is answered with null before `find`, so callers may pass any
// JSON value, a null document included.
const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}

// A floating-point value in its short form, as a reader of the document expects it:
// integers below 1e21 without fraction or exponent, others in the shortest form.
std::string floatText(double d, bool plain) {
  // NaN and the infinities leave here as "nan", "inf" or "-inf"; the steps below expect a finite
  // value.
  if (!std::isfinite(d)) return fmt::format("{}", d);
  const bool whole = std::trunc(d) == d;
  if (whole && std::fabs(d) < 1e21) return fmt::format("{:.0f}", d);
  // Only a fraction takes this branch, so a whole 1e21 stays "1e+21" in both modes. Without a
  // precision, `to_chars` gives the shortest digits that read back as the same double: 0.000001
  // becomes "0.000001" here and "1e-06" in the last line.
  if (plain && !whole) {
    // The smallest doubles have more than 300 zeros between the point and their first digit, and
    // 512 characters hold them.
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
    if (res.ec == std::errc()) return std::string(buf, res.ptr);
  }
  return fmt::format("{}", d);
}

std::string textOf(const json* v, bool plain) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  // Unsigned must be asked first: the library's `is_number_integer` is also true for unsigned
  // values, and 18446744073709551615 read as `int64_t` would come out as -1.
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  if (v->is_number_float()) return floatText(v->get<double>(), plain);
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  return v->dump();
}

// The value as a whole number in [lo, hi]; nothing when it is not one (or outside).
std::optional<int64_t> wholeIn(const json* v, int64_t lo, int64_t hi) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_number_unsigned()) {
    // Only the upper bound is checked in this branch, so `lo` must not be above zero nor `hi`
    // below it; the ranges passed in this code keep to that. Comparing before the cast keeps
    // values from 2^63 up from turning negative.
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    if (i < lo || i > hi) return std::nullopt;
    return i;
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Comparisons with NaN are false, so without this test NaN would pass the range check and
    // reach an integer cast with undefined behaviour.
    if (!std::isfinite(d)) return std::nullopt;
    // The fraction goes before the range check, so 4294967295.5 still fits an upper bound of
    // 4294967295, and -0.5 fits a lower bound of 0.
    d = std::trunc(d);
    // Compared as doubles before any conversion: the bounds used here are exact.
    if (d < static_cast<double>(lo) || d > static_cast<double>(hi)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    std::string_view t = s;
    // `from_chars` accepts a minus sign but no plus, so one leading plus is taken off by hand:
    // "+7" reads as 7, while "+" and "++7" give nothing.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.front() == '+') return std::nullopt;
    int64_t out = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), out);
    // The whole text must be used up: "4x" stops at the x and is refused, as are " 42" and "1.5".
    // Digits beyond 64 bits set the error code instead.
    if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
    if (out < lo || out > hi) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::string orDefault(std::string v, std::string_view def) { return v.empty() ? std::string(def) : v; }
// A stored 0 cannot be told from a missing key here, since `intVal` returns 0 for both, so both
// take the default. Negative numbers pass through unchanged.
int orDefault(int v, int def) { return v == 0 ? def : v; }

std::string quoted(const store::CollectorConfig& rec) { return config::QuoteText(rec.Name); }

// Without `with_context` the context name keeps its initial value even when the document holds
// one; the EIGRP builder reads the section that way.
store::SNMPV3 v3From(const json& v3, bool with_context) {
  store::SNMPV3 out;
  out.User = strVal(v3, "user");
  out.AuthProto = strVal(v3, "auth_proto");
  out.AuthPass = strVal(v3, "auth_pass");
  out.PrivProto = strVal(v3, "priv_proto");
  out.PrivPass = strVal(v3, "priv_pass");
  if (with_context) out.ContextName = strVal(v3, "context_name");
  return out;
}

// Dashes are skipped and the first 8 other characters kept, so "0c3e-41a2" gives "0c3e41a2" after
// the prefix. The characters are not checked: an ID must start with hexadecimal digits for
// `IsManagerTunnelName` to know the name again.
std::string tunnelName(std::string_view prefix, std::string_view id) {
  std::string hex;
  for (char c : id) {
    if (c != '-') hex.push_back(c);
    if (hex.size() == 8) break;
  }
  if (hex.size() < 8) return "";
  return std::string(prefix) + hex;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string strVal(const nlohmann::json& obj, std::string_view key) { return textOf(member(obj, key), false); }
std::string flexStrVal(const nlohmann::json& obj, std::string_view key) { return textOf(member(obj, key), true); }

int intVal(const nlohmann::json& obj, std::string_view key) {
  // The range check makes the narrowing cast lossless: 4294967297 gives 0 and not 1, its low 32
  // bits.
  auto v = wholeIn(member(obj, key), std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  return v ? static_cast<int>(*v) : 0;
}

uint32_t asnVal(const nlohmann::json& obj, std::string_view key) {
  auto v = wholeIn(member(obj, key), 0, std::numeric_limits<uint32_t>::max());
  return v ? static_cast<uint32_t>(*v) : 0;
}

// JSON null has no branch of its own and falls through to false. Texts are compared exactly, so
// "TRUE" and "yes" are false, and NaN is true because it differs from zero.
bool boolVal(const nlohmann::json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_unsigned()) return v->get<uint64_t>() != 0;
  if (v->is_number_integer()) return v->get<int64_t>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0.0;
  if (v->is_string()) return *v == "true" || *v == "1";
  return false;
}

const nlohmann::json* section(const nlohmann::json& obj, std::string_view key) {
  const json* v = member(obj, key);
  return (v != nullptr && v->is_object()) ? v : nullptr;
}

std::string GRETunnelName(std::string_view config_id) { return tunnelName("gre-", config_id); }
std::string ISISTunnelName(std::string_view config_id) { return tunnelName("isis-", config_id); }

// The exact length and the digit test keep a name such as "gre-uplink" from matching. Only the
// shape is judged, so a tunnel made elsewhere with a name like "gre-0c3e41a2" matches too.
bool IsManagerTunnelName(std::string_view name) {
  std::string_view rest;
  if (name.starts_with("gre-")) rest = name.substr(4);
  else if (name.starts_with("isis-")) rest = name.substr(5);
  else return false;
  if (rest.size() != 8) return false;
  for (char c : rest)
    if (!isHex(c)) return false;
  return true;
}

// The text is returned with its case unchanged and without a check against known modes, so "SNMP"
// and "snmp" stay different for the caller.
std::string DiscoveryMode(const store::CollectorConfig& rec) {
  const json* v = member(*rec.Config, "discovery_mode");
  if (v == nullptr || !v->is_string()) return "gre";
  return v->get<std::string>();
}

Result<config::CollectorConfig> BuildCollectorConfig(const store::CollectorConfig& rec, const std::string& nats_url,
                                                     const std::string& nats_token) {
  const json& doc = *rec.Config;
  if (!doc.is_object()) return Fail(Code::kInvalid, fmt::format("collector config {} has nil config map", quoted(rec)));
  const json* h = section(doc, "hierarchy");
  const json* g = section(doc, "gre");
  const json* o = section(doc, "ospf");
  if (!h || !g || !o)
    return Fail(Code::kInvalid, fmt::format("collector config {} missing hierarchy, gre, or ospf section", quoted(rec)));

  std::string local = strVal(*g, "local");
  std::string inner_ip = strVal(*o, "inner_ip");
  std::string router_id = strVal(*o, "router_id");
  if (router_id.empty() || router_id == local) {
    auto slash = inner_ip.find('/');
    if (slash != std::string::npos && slash > 0) router_id = inner_ip.substr(0, slash);
  }

  config::CollectorConfig c;
  c.Collector.ID = rec.Name;
  c.Collector.Network = strVal(*h, "network");
  c.Collector.AutonomousSystem = asnVal(*h, "asn");
  c.Collector.RoutingDomain = strVal(*h, "routing_domain");
  std::string protocol = strVal(*h, "protocol");
  // The comparison is case-sensitive, so "OSPFv3" also becomes "ospfv2". An empty word is kept
  // empty.
  if (protocol != "ospfv2" && protocol != "ospfv3" && protocol != "ospf" && !protocol.empty()) protocol = "ospfv2";
  c.Collector.ProtocolInstance.Protocol = protocol;
  c.Collector.ProtocolInstance.ProcessID = flexStrVal(*h, "process_id");
  c.Collector.ProtocolInstance.AddressFamily = orDefault(strVal(*h, "address_family"), "ipv4");

  c.OSPF.RouterID = router_id;
  c.OSPF.Area = config::NormalizeAreaID(strVal(*h, "area"));
  c.OSPF.AreaType = orDefault(strVal(*o, "area_type"), "normal");
  c.OSPF.Interface.Name = GRETunnelName(rec.ID);
  c.OSPF.Interface.IP = inner_ip;
  c.OSPF.Interface.Peer = strVal(*o, "inner_peer");
  // A hello interval of 1e10 does not fit an `int`, reads as 0 and so becomes 10, while -1 is kept
  // and refused by `Validate`.
  c.OSPF.Interface.HelloInterval = orDefault(intVal(*o, "hello_interval"), 10);
  c.OSPF.Interface.DeadInterval = orDefault(intVal(*o, "dead_interval"), 40);
  c.OSPF.Interface.RetransmitInterval = orDefault(intVal(*o, "retransmit_interval"), 5);
  c.OSPF.Interface.Cost = orDefault(intVal(*o, "cost"), 1000);
  // The one number of this interface without a default in this function: a missing priority goes
  // on as 0.
  c.OSPF.Interface.Priority = intVal(*o, "priority");
  c.OSPF.Interface.MTU = orDefault(intVal(*o, "mtu"), 1476);
  if (const json* a = section(*o, "auth")) {
    c.OSPF.Authentication.Type = orDefault(strVal(*a, "type"), "none");
    c.OSPF.Authentication.KeyID = intVal(*a, "key_id");
    c.OSPF.Authentication.Key = strVal(*a, "key");
    c.OSPF.Authentication.Password = strVal(*a, "password");
    c.OSPF.Authentication.Algorithm = strVal(*a, "algorithm");
  } else {
    c.OSPF.Authentication.Type = "none";
  }
  c.GRE.Manage = true;
  c.GRE.Local = local;
  c.GRE.Remote = strVal(*g, "remote");
  // The TTL is read from the `ospf` section, not from `gre`; a `ttl` key under `gre` has no
  // effect.
  c.GRE.TTL = orDefault(intVal(*o, "ttl"), 255);
  c.NATS.URL = nats_url;
  c.NATS.Token = nats_token;
  c.Logging.Level = "info";
  c.Logging.Format = "json";

  // Defaults come before validation, so that the check sees the values the collector will get. A
  // refusal keeps the error code of `Validate` and only gains the name of the configuration.
  c.ApplyDefaults();
  if (auto st = c.Validate(); !st)
    return Fail(st.error().code(), fmt::format("validate collector config {}: {}", quoted(rec), st.error().message()));
  return c;
}

Result<config::CollectorConfig> BuildISISGREConfig(const store::CollectorConfig& rec, const std::string& nats_url,
                                                   const std::string& nats_token) {
  const json& doc = *rec.Config;
  if (!doc.is_object())
    return Fail(Code::kInvalid, fmt::format("IS-IS collector config {} has nil config map", quoted(rec)));
  // The sections are checked one at a time, so when several are missing the message names the
  // first in the order hierarchy, gre, isis.
  const json* h = section(doc, "hierarchy");
  if (!h) return Fail(Code::kInvalid, fmt::format("IS-IS collector config {} missing hierarchy section", quoted(rec)));
  const json* g = section(doc, "gre");
  if (!g) return Fail(Code::kInvalid, fmt::format("IS-IS collector config {} missing gre section", quoted(rec)));
  const json* is = section(doc, "isis");
  if (!is) return Fail(Code::kInvalid, fmt::format("IS-IS collector config {} missing isis section", quoted(rec)));

  config::CollectorConfig c;
  c.Collector.ID = rec.Name;
  c.Collector.Network = strVal(*h, "network");
  c.Collector.AutonomousSystem = asnVal(*h, "asn");
  c.Collector.RoutingDomain = strVal(*h, "routing_domain");
  c.Collector.ProtocolInstance.Protocol = "isis";
  c.Collector.ProtocolInstance.ProcessID = flexStrVal(*h, "process_id");
  c.Collector.ProtocolInstance.AddressFamily = "multi";
  c.ISIS.NET = strVal(*is, "net");
  c.ISIS.Level = strVal(*is, "level");
  c.ISIS.Interface.Name = ISISTunnelName(rec.ID);
  c.ISIS.Interface.IP = strVal(*is, "inner_ip");
  // Zeros are left in place here, unlike in the OSPF builder: `ApplyISISDefaults` fills them
  // later, so a missing hello interval ends as 10 and a missing metric as 16777215.
  c.ISIS.Interface.HelloInterval = intVal(*is, "hello_interval");
  c.ISIS.Interface.HoldMultiplier = intVal(*is, "hold_multiplier");
  {
    // A metric outside the 32-bit range reads as 0 (the default applies).
    auto m = asnVal(*is, "metric");
    // `asnVal` serves as a plain unsigned 32-bit reader; `intVal` would turn a metric above
    // 2147483647 into 0.
    c.ISIS.Interface.Metric = m;
  }
  c.ISIS.Interface.MTU = intVal(*is, "mtu");
  // The key is "authentication" here but "auth" in the `ospf` section; the two are not
  // interchangeable.
  if (const json* a = section(*is, "authentication")) {
    c.ISIS.Authentication.Type = orDefault(strVal(*a, "type"), "none");
    c.ISIS.Authentication.Key = strVal(*a, "key");
    c.ISIS.Authentication.KeyID = intVal(*a, "key_id");
  } else {
    c.ISIS.Authentication.Type = "none";
  }
  c.GRE.Manage = true;
  c.GRE.Local = strVal(*g, "local");
  c.GRE.Remote = strVal(*g, "remote");
  c.GRE.TTL = orDefault(intVal(*is, "ttl"), 255);
  c.NATS.URL = nats_url;
  c.NATS.Token = nats_token;
  c.Logging.Level = "info";
  c.Logging.Format = "json";

  c.ApplyISISDefaults();
  if (auto st = c.Validate(); !st)
    return Fail(st.error().code(),
                fmt::format("validate IS-IS collector config {}: {}", quoted(rec), st.error().message()));
  return c;
}

namespace {

// The fields "snmp" and "isis-snmp" share.
void fillDiscovery(const store::CollectorConfig& rec, const json& h, const json& s, DiscoveryConfig& d) {
  // Protocol, address family, area and depth differ between the two modes and are left to the
  // caller. `d` should be fresh, because `V3Config` is set here but never cleared.
  d.TargetIP = strVal(s, "target");
  d.SNMPVersion = orDefault(strVal(s, "version"), "v2c");
  d.Community = strVal(s, "community");
  d.Port = orDefault(intVal(s, "port"), 161);
  d.Network = strVal(h, "network");
  d.ASN = asnVal(h, "asn");
  d.Domain = strVal(h, "routing_domain");
  d.ProcessID = orDefault(flexStrVal(h, "process_id"), "1");
  int poll = intVal(s, "poll_interval");
  // Zero is replaced before the lower limit is applied; the other way round a missing interval
  // would become 10 seconds instead of 60. A stored 5 or -30 is raised to 10.
  if (poll == 0) poll = 60;
  if (poll < 10) poll = 10;
  d.PollInterval = std::chrono::seconds(poll);
  d.CrawlABRs = boolVal(s, "crawl_abrs");
  d.CollectorID = rec.Name;
  d.CredentialProfileID = strVal(s, "credential_profile_id");
  d.ConfigID = rec.ID;
  // The version must be exactly "v3" for the section to be read. With "v3" and no `v3_config`, the
  // field stays unset and the build still succeeds.
  if (d.SNMPVersion == "v3") {
    if (const json* v3 = section(s, "v3_config")) d.V3Config = v3From(*v3, true);
  }
}

}  // namespace

Result<DiscoveryConfig> BuildSNMPDiscoveryConfig(const store::CollectorConfig& rec) {
  const json& doc = *rec.Config;
  if (!doc.is_object()) return Fail(Code::kInvalid, fmt::format("collector config {} has nil config map", quoted(rec)));
  const json* h = section(doc, "hierarchy");
  if (!h) return Fail(Code::kInvalid, fmt::format("SNMP collector config {} missing hierarchy section", quoted(rec)));
  const json* s = section(doc, "snmp");
  if (!s) return Fail(Code::kInvalid, fmt::format("SNMP collector config {} missing snmp section", quoted(rec)));
  if (strVal(*s, "target").empty())
    return Fail(Code::kInvalid, fmt::format("SNMP collector config {} missing snmp.target", quoted(rec)));
  DiscoveryConfig d;
  fillDiscovery(rec, *h, *s, d);
  // The protocol word is passed on as read; unknown words are not replaced as in
  // `BuildCollectorConfig`.
  d.Protocol = orDefault(strVal(*h, "protocol"), "ospfv2");
  d.AddressFamily = orDefault(strVal(*h, "address_family"), "ipv4");
  d.AreaID = config::NormalizeAreaID(strVal(*h, "area"));
  d.MaxDepth = orDefault(intVal(*s, "max_depth"), 10);
  return d;
}

Result<DiscoveryConfig> BuildISISSNMPDiscoveryConfig(const store::CollectorConfig& rec) {
  const json& doc = *rec.Config;
  if (!doc.is_object())
    return Fail(Code::kInvalid, fmt::format("IS-IS SNMP collector config {} has nil config map", quoted(rec)));
  const json* h = section(doc, "hierarchy");
  if (!h)
    return Fail(Code::kInvalid, fmt::format("IS-IS SNMP collector config {} missing hierarchy section", quoted(rec)));
  const json* s = section(doc, "snmp");
  if (!s) return Fail(Code::kInvalid, fmt::format("IS-IS SNMP collector config {} missing snmp section", quoted(rec)));
  if (strVal(*s, "target").empty())
    return Fail(Code::kInvalid, fmt::format("IS-IS SNMP collector config {} missing snmp.target", quoted(rec)));
  std::string area = strVal(*h, "area");
  // The area goes on exactly as stored, without `NormalizeAreaID`, so it is validated instead. A
  // missing area reads as "" and is refused here.
  if (auto st = store::ValidateISISAreaID(area); !st)
    return Fail(Code::kInvalid, fmt::format("IS-IS SNMP collector config {} invalid hierarchy.area: {}", quoted(rec),
                                            st.error().message()));
  if (boolVal(*s, "crawl_abrs") && area != "level-2")
    return Fail(Code::kInvalid,
                fmt::format("IS-IS SNMP collector config {} with snmp.crawl_abrs=true must use hierarchy.area level-2",
                            quoted(rec)));
  DiscoveryConfig d;
  fillDiscovery(rec, *h, *s, d);
  d.Protocol = orDefault(strVal(*h, "protocol"), "isis");
  d.AddressFamily = "multi";
  d.AreaID = area;
  d.MaxDepth = 0;
  d.BootstrapRecorders = boolVal(*s, "bootstrap_recorders");
  d.ManagedParentID = strVal(doc, "managed_parent_id");
  // Either sign is enough to mark the record as a bootstrap child.
  d.BootstrapChild = store::IsManagedISISBootstrapCollector(&rec) || store::HasISISBootstrapProvenance(rec);
  return d;
}

Result<EigrpRecorderConfig> BuildEigrpRecorderConfig(const store::CollectorConfig& rec) {
  const json& doc = *rec.Config;
  if (!doc.is_object()) return Fail(Code::kInvalid, fmt::format("EIGRP recorder {} has nil config map", quoted(rec)));
  const json* h = section(doc, "hierarchy");
  if (!h) return Fail(Code::kInvalid, fmt::format("EIGRP recorder {} missing hierarchy section", quoted(rec)));
  const json* s = section(doc, "snmp");
  if (!s) return Fail(Code::kInvalid, fmt::format("EIGRP recorder {} missing snmp section", quoted(rec)));

  EigrpRecorderConfig e;
  // Seeds keep the order of their first appearance, with the `targets` array before the single
  // `target`. For ["a", "", "b", "a", 7] and "b" the result is a, b. An empty list is not refused.
  std::set<std::string> taken;
  if (const json* t = member(*s, "targets"); t && t->is_array()) {
    for (const auto& v : *t) {
      if (!v.is_string()) continue;
      std::string name = v.get<std::string>();
      if (name.empty() || !taken.insert(name).second) continue;
      e.SeedTargets.push_back(std::move(name));
    }
  }
  if (const json* t = member(*s, "target"); t && t->is_string()) {
    std::string name = t->get<std::string>();
    if (!name.empty() && taken.insert(name).second) e.SeedTargets.push_back(std::move(name));
  }

  // The keys of the hierarchy read as the SNMP poller's recorder list reads them
  // (texts only when they are JSON strings, numbers for the AS), so the seeds and
  // the log name the same place the poller records into.
  auto text = [](const json& obj, std::string_view key) {
    const json* v = member(obj, key);
    return (v && v->is_string()) ? v->get<std::string>() : std::string();
  };
  e.Hierarchy.NetworkName = text(*h, "network");
  if (e.Hierarchy.NetworkName.empty())
    return Fail(Code::kInvalid, fmt::format("EIGRP recorder {} missing hierarchy.network", quoted(rec)));
  {
    const json* a = member(*h, "asn");
    // Only a JSON number counts, so "65001" gives 0 here although `asnVal` alone would read it.
    e.Hierarchy.ASN = (a && a->is_number()) ? asnVal(*h, "asn") : 0;
  }
  e.Hierarchy.DomainName = text(*h, "routing_domain");
  e.Hierarchy.DomainType = orDefault(text(*h, "domain_type"), "global");
  e.Hierarchy.Protocol = "eigrp";
  e.Hierarchy.ProcessID = text(*h, "process_id");
  e.Hierarchy.AddressFamily = text(*h, "address_family");
  e.Hierarchy.AreaID = text(*h, "area");
  e.Hierarchy.AreaType = "normal";

  e.SNMPVersion = orDefault(strVal(*s, "version"), "v2c");
  e.Community = strVal(*s, "community");
  e.CredentialProfileID = strVal(*s, "credential_profile_id");

  if (const json* eg = section(doc, "eigrp")) {
    const json* asn = member(*eg, "as_number");
    if (asn && asn->is_number()) {
      // A negative number or one beyond the signed 64-bit range, such as -5 or 1e30, leaves the
      // filter at 0, the same value as when no number is given.
      auto v = wholeIn(asn, 0, std::numeric_limits<int64_t>::max());
      e.ASFilter = v ? static_cast<uint64_t>(*v) : 0;
    }
    const json* raw = member(*eg, "route_walk_interval_seconds");
    // `raw` is null when the key is missing; the parser takes that as well as a JSON null, and the
    // message prints either as an empty text.
    auto interval = store::ParseEigrpRouteWalkInterval(raw);
    if (!interval)
      return Fail(Code::kInvalid,
                  fmt::format("EIGRP recorder {} eigrp.route_walk_interval_seconds {} is not 0 or a whole number of "
                              "seconds between 5m0s and 744h0m0s",
                              quoted(rec), textOf(raw, false)));
    e.RouteWalkInterval = *interval;
  }
  // Read whatever the SNMP version is, unlike in `fillDiscovery`, which wants "v3".
  if (const json* v3 = section(*s, "v3_config")) e.V3Config = v3From(*v3, false);
  return e;
}

}  // namespace lantix::manager
