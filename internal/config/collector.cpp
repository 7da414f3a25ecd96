#include "internal/config/collector.h"

#include <fmt/format.h>

#include <charconv>

#include "internal/config/netaddr.h"
#include "internal/config/quote.h"
#include "internal/config/yaml_reader.h"

namespace lantix::config {
namespace {

Status Refuse(std::string message) { return Fail(Code::kInvalid, std::move(message)); }

bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (value == a) return true;
  }
  return false;
}

bool IsIPv4(const std::optional<IPAddr>& ip) { return ip && ip->Family == 4; }
bool IsIPv6(const std::optional<IPAddr>& ip) { return ip && ip->Family == 6 && !IsIPv4Mapped(*ip); }

// The kernel's rules for a network device name, which also keep the name safe in
// the /proc and /sys paths built from it.
Status CheckInterfaceName(std::string_view key, const std::string& name) {
  if (name.empty()) return Refuse(fmt::format("{} is required", key));
  if (name == "gre0") {
    return Refuse(fmt::format("{}: \"gre0\" is the kernel's fallback GRE device; choose another name", key));
  }
  if (name.size() > 15) {
    return Refuse(fmt::format("{}: {} is longer than 15 bytes", key, QuoteText(name)));
  }
  bool bad = name == "." || name == "..";
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    bad = bad || c == '/' || c == ':' || u <= 0x20 || u == 0x7F;
  }
  if (bad) return Refuse(fmt::format("{}: {} is not a valid interface name", key, QuoteText(name)));
  return Ok();
}

// The reason a NET text is refused, or nothing when it is acceptable: hexadecimal
// digits with optional dots, an area address of 1 to 13 bytes, a 6-byte system ID
// and the selector 00.
std::optional<std::string> NETProblem(std::string_view net) {
  std::string hex;
  for (char c : net) {
    if (c == '.') continue;
    bool is_hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!is_hex) return "it holds a character that is not a hexadecimal digit or a dot";
    hex.push_back(c);
  }
  if (hex.empty()) return "it has no hexadecimal digits";
  if (hex.size() % 2 != 0) return "it has an odd number of hexadecimal digits";
  size_t bytes = hex.size() / 2;
  if (bytes < 8) return "it is shorter than 8 bytes";
  if (bytes > 20) return "it is longer than 20 bytes";
  if (hex.substr(hex.size() - 2) != "00") return "it does not end in the selector 00";
  return std::nullopt;
}

void Decode(const YAML::Node& root, CollectorConfig* c, yaml::Problems* p) {
  yaml::MapReader top(root, "", p);
  {
    auto m = top.Map("collector");
    CollectorSection& s = c->Collector;
    m.Text("id", &s.ID);
    m.Text("network", &s.Network);
    m.Uint32("autonomous_system", &s.AutonomousSystem);
    m.Text("routing_domain", &s.RoutingDomain);
    auto pi = m.Map("protocol_instance");
    pi.Text("protocol", &s.ProtocolInstance.Protocol);
    pi.ProcessID("process_id", &s.ProtocolInstance.ProcessID);
    pi.Text("address_family", &s.ProtocolInstance.AddressFamily);
    pi.Finish();
    m.Finish();
  }
  {
    auto m = top.Map("ospf");
    OSPFConfig& o = c->OSPF;
    m.Text("router_id", &o.RouterID);
    m.Text("area", &o.Area);
    m.Text("area_type", &o.AreaType);
    auto i = m.Map("interface");
    i.Text("name", &o.Interface.Name);
    i.Text("ip", &o.Interface.IP);
    i.Text("peer", &o.Interface.Peer);
    i.Int("hello_interval", &o.Interface.HelloInterval);
    i.Int("dead_interval", &o.Interface.DeadInterval);
    i.Int("retransmit_interval", &o.Interface.RetransmitInterval);
    i.Int("cost", &o.Interface.Cost);
    i.Int("priority", &o.Interface.Priority);
    i.Int("mtu", &o.Interface.MTU);
    i.Finish();
    auto a = m.Map("authentication");
    a.Text("type", &o.Authentication.Type);
    a.Int("key_id", &o.Authentication.KeyID);
    a.Text("key", &o.Authentication.Key);
    a.Text("password", &o.Authentication.Password);
    a.Text("algorithm", &o.Authentication.Algorithm);
    a.Finish();
    m.Finish();
  }
  {
    auto m = top.Map("isis");
    ISISConfig& s = c->ISIS;
    m.Text("net", &s.NET);
    m.Text("level", &s.Level);
    auto i = m.Map("interface");
    i.Text("name", &s.Interface.Name);
    i.Text("ip", &s.Interface.IP);
    i.Int("hello_interval", &s.Interface.HelloInterval);
    i.Int("hold_multiplier", &s.Interface.HoldMultiplier);
    i.Uint32("metric", &s.Interface.Metric);
    i.Int("mtu", &s.Interface.MTU);
    i.Finish();
    auto a = m.Map("authentication");
    a.Text("type", &s.Authentication.Type);
    a.Text("key", &s.Authentication.Key);
    a.Int("key_id", &s.Authentication.KeyID);
    a.Finish();
    m.Finish();
  }
  {
    auto m = top.Map("gre");
    m.Bool("manage", &c->GRE.Manage);
    m.Text("local", &c->GRE.Local);
    m.Text("remote", &c->GRE.Remote);
    m.Int("ttl", &c->GRE.TTL);
    m.Finish();
  }
  {
    auto m = top.Map("nats");
    m.Text("url", &c->NATS.URL);
    m.Text("token", &c->NATS.Token);
    m.Finish();
  }
  {
    auto m = top.Map("logging");
    m.Text("level", &c->Logging.Level);
    m.Text("format", &c->Logging.Format);
    m.Finish();
  }
  top.Finish();
}

template <typename T>
void DefaultIfZero(T* value, T fallback) {
  if (*value == T{}) *value = fallback;
}

}  // namespace

std::string NormalizeAreaID(std::string_view area) {
  if (IsIPv4(net::ParseIP(area))) return std::string(area);
  bool digits = !area.empty() && area.size() <= 10;
  for (char c : area) digits = digits && c >= '0' && c <= '9';
  if (!digits) return std::string(area);
  uint64_t v = 0;
  std::from_chars(area.data(), area.data() + area.size(), v);
  if (v > 0xFFFFFFFFull) return std::string(area);
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 0xFF, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

void CollectorConfig::ApplyDefaults() {
  DefaultIfZero<std::string>(&OSPF.AreaType, "normal");
  DefaultIfZero(&OSPF.Interface.HelloInterval, 10);
  DefaultIfZero(&OSPF.Interface.DeadInterval, 40);
  DefaultIfZero(&OSPF.Interface.RetransmitInterval, 5);
  DefaultIfZero(&OSPF.Interface.Cost, 1000);
  DefaultIfZero(&OSPF.Interface.MTU, 1476);
  DefaultIfZero<std::string>(&OSPF.Authentication.Type, "none");
  if (!OSPF.Area.empty()) OSPF.Area = NormalizeAreaID(OSPF.Area);
  DefaultIfZero<std::string>(&Collector.ProtocolInstance.AddressFamily, "ipv4");
  DefaultIfZero(&GRE.TTL, 255);
  DefaultIfZero<std::string>(&Logging.Level, "info");
  DefaultIfZero<std::string>(&Logging.Format, "text");
}

void CollectorConfig::ApplyISISDefaults() {
  DefaultIfZero<std::string>(&ISIS.Level, "level-2");
  DefaultIfZero(&ISIS.Interface.HelloInterval, 10);
  DefaultIfZero(&ISIS.Interface.HoldMultiplier, 3);
  DefaultIfZero<uint32_t>(&ISIS.Interface.Metric, 16777215);
  DefaultIfZero(&ISIS.Interface.MTU, 4000);
  if (ISIS.Authentication.Type.empty()) {
    ISIS.Authentication.Type = "none";
  } else if (ISIS.Authentication.Type != "none") {
    DefaultIfZero(&ISIS.Authentication.KeyID, 1);
  }
  DefaultIfZero<std::string>(&Collector.ProtocolInstance.AddressFamily, "ipv4");
}

Status CollectorConfig::validateGRE() const {
  std::optional<IPAddr> ends[2];
  const std::string* texts[2] = {&GRE.Local, &GRE.Remote};
  const char* keys[2] = {"gre.local", "gre.remote"};
  for (int k = 0; k < 2; ++k) {
    if (texts[k]->empty()) return Refuse(fmt::format("{} is required", keys[k]));
    ends[k] = net::ParseIP(*texts[k]);
    if (!ends[k]) {
      return Refuse(fmt::format("{}: {} is not an IP address", keys[k], QuoteText(*texts[k])));
    }
  }
  if (IPv4Number(*ends[0]).has_value() != IPv4Number(*ends[1]).has_value()) {
    return Refuse(fmt::format("gre.local {} and gre.remote {} must be of the same address family",
                              QuoteText(GRE.Local), QuoteText(GRE.Remote)));
  }
  if (GRE.TTL < 1 || GRE.TTL > 255) return Refuse("gre.ttl must be between 1 and 255");
  return Ok();
}

Status CollectorConfig::Validate() const {
  // The id names the collector on the bus and in the database.
  if (Collector.ID.empty()) return Refuse("collector.id is required");
  if (!NATS.URL.empty()) {
    if (auto st = CheckNATSURL("nats.url", NATS.URL); !st) return st;
  }
  if (Collector.ProtocolInstance.Protocol == "isis") return validateISIS();
  const bool v3 = IsOSPFv3();
  const OSPFConfig& o = OSPF;

  if (o.RouterID.empty()) return Refuse("ospf.router_id is required");
  if (!IsIPv4(net::ParseIP(o.RouterID))) {
    return Refuse(fmt::format("ospf.router_id: {} is not an IPv4 address", QuoteText(o.RouterID)));
  }
  if (o.Area.empty()) return Refuse("ospf.area is required");
  if (!IsIPv4(net::ParseIP(NormalizeAreaID(o.Area)))) {
    return Refuse(fmt::format("ospf.area: {} is not an area ID (dotted IPv4 or a 32-bit number)",
                              QuoteText(o.Area)));
  }
  if (!OneOf(o.AreaType, {"normal", "stub", "nssa", "totally_stub", "totally_nssa"})) {
    return Refuse(fmt::format("ospf.area_type: {} is not one of normal, stub, nssa, totally_stub, totally_nssa",
                              QuoteText(o.AreaType)));
  }

  const OSPFInterfaceConfig& i = o.Interface;
  if (auto st = CheckInterfaceName("ospf.interface.name", i.Name); !st) return st;
  if (i.IP.empty()) return Refuse("ospf.interface.ip is required");
  auto cidr = ParseIPPrefix(i.IP);
  if (v3) {
    if (!cidr || !IsIPv6(cidr->Address)) {
      return Refuse(fmt::format("ospf.interface.ip: {} must be IPv6 for OSPFv3 (e.g. fe80::1/64)", QuoteText(i.IP)));
    }
  } else if (!cidr) {
    return Refuse(fmt::format("ospf.interface.ip: {} is not a CIDR address (e.g. 10.254.0.1/30)", QuoteText(i.IP)));
  } else if (!IsIPv4(cidr->Address)) {
    return Refuse(fmt::format("ospf.interface.ip: {} must be IPv4 for OSPFv2", QuoteText(i.IP)));
  }
  if (!i.Peer.empty()) {
    auto peer = net::ParseIP(i.Peer);
    if (v3 && !IsIPv6(peer)) {
      return Refuse(fmt::format("ospf.interface.peer: {} must be IPv6 for OSPFv3", QuoteText(i.Peer)));
    }
    if (!v3 && !IsIPv4(peer)) {
      return Refuse(fmt::format("ospf.interface.peer: {} is not an IPv4 address", QuoteText(i.Peer)));
    }
  }
  if (i.HelloInterval < 1 || i.HelloInterval > 65535) {
    return Refuse("ospf.interface.hello_interval must be between 1 and 65535");
  }
  if (i.DeadInterval <= i.HelloInterval) {
    return Refuse("ospf.interface.dead_interval must be greater than ospf.interface.hello_interval");
  }
  if (i.RetransmitInterval < 1 || i.RetransmitInterval > 65535) {
    return Refuse("ospf.interface.retransmit_interval must be between 1 and 65535");
  }
  if (i.Priority < 0 || i.Priority > 255) return Refuse("ospf.interface.priority must be between 0 and 255");
  if (i.MTU < 1 || i.MTU > 65535) return Refuse("ospf.interface.mtu must be between 1 and 65535");

  const OSPFAuthConfig& a = o.Authentication;
  if (v3 && a.Type != "none") {
    return Refuse(fmt::format("ospf.authentication.type: {} is not supported for OSPFv3; use \"none\"",
                              QuoteText(a.Type)));
  }
  if (!OneOf(a.Type, {"none", "simple", "md5"})) {
    return Refuse(fmt::format("ospf.authentication.type: {} is not one of none, simple, md5", QuoteText(a.Type)));
  }
  if (a.Type == "simple" && a.Password.empty()) {
    return Refuse("ospf.authentication.password is required for simple authentication");
  }
  if (a.Type == "md5") {
    if (a.Key.empty()) return Refuse("ospf.authentication.key is required for md5 authentication");
    if (a.KeyID < 0 || a.KeyID > 255) return Refuse("ospf.authentication.key_id must be between 0 and 255");
    if (!OneOf(a.Algorithm, {"", "md5", "sha256", "sha384", "sha512"})) {
      return Refuse(fmt::format("ospf.authentication.algorithm: {} is not one of md5, sha256, sha384, sha512",
                                QuoteText(a.Algorithm)));
    }
  }
  return validateGRE();
}

Status CollectorConfig::validateISIS() const {
  const ISISConfig& s = ISIS;
  if (s.NET.empty()) return Refuse("isis.net is required");
  if (auto why = NETProblem(s.NET)) {
    return Refuse(fmt::format("isis.net: {} is not a valid NET: {}", QuoteText(s.NET), *why));
  }
  if (!OneOf(s.Level, {"level-1", "level-2", "level-1-2"})) {
    return Refuse(fmt::format("isis.level: {} is not one of level-1, level-2, level-1-2", QuoteText(s.Level)));
  }
  if (auto st = CheckInterfaceName("isis.interface.name", s.Interface.Name); !st) return st;
  if (s.Interface.IP.empty()) return Refuse("isis.interface.ip is required");
  if (!ParseIPPrefix(s.Interface.IP)) {
    return Refuse(fmt::format("isis.interface.ip: {} is not a CIDR address (e.g. 10.254.0.1/30)",
                              QuoteText(s.Interface.IP)));
  }
  if (s.Interface.HelloInterval < 1 || s.Interface.HelloInterval > 65535) {
    return Refuse("isis.interface.hello_interval must be between 1 and 65535");
  }
  if (s.Interface.HoldMultiplier < 1) return Refuse("isis.interface.hold_multiplier must be at least 1");
  if (int64_t{s.Interface.HelloInterval} * s.Interface.HoldMultiplier > 65535) {
    return Refuse(
        "the hold time (isis.interface.hello_interval times isis.interface.hold_multiplier) must not exceed "
        "65535 seconds");
  }
  const ISISAuthConfig& a = s.Authentication;
  if (!OneOf(a.Type, {"none", "md5", "hmac-sha-256"})) {
    return Refuse(fmt::format("isis.authentication.type: {} is not one of none, md5, hmac-sha-256",
                              QuoteText(a.Type)));
  }
  if (a.Type != "none" && a.Key.empty()) {
    return Refuse(fmt::format("isis.authentication.key is required for {} authentication", a.Type));
  }
  if (a.KeyID < 0 || a.KeyID > 65535) return Refuse("isis.authentication.key_id must be between 0 and 65535");
  return validateGRE();
}

uint32_t CollectorConfig::RouterIDAsUint32() const {
  auto ip = net::ParseIP(OSPF.RouterID);
  return ip ? IPv4Number(*ip).value_or(0) : 0;
}

uint32_t CollectorConfig::AreaIDAsUint32() const {
  auto ip = net::ParseIP(OSPF.Area);
  return ip ? IPv4Number(*ip).value_or(0) : 0;
}

std::vector<uint8_t> CollectorConfig::NetworkMask() const {
  auto cidr = ParseIPPrefix(OSPF.Interface.IP);
  if (!cidr) return {255, 255, 255, 252};
  std::vector<uint8_t> mask(cidr->Address.Family == 6 ? 16 : 4, 0);
  for (int bit = 0; bit < cidr->Bits; ++bit) mask[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  return mask;
}

bool CollectorConfig::IsStubArea() const {
  return OSPF.AreaType.starts_with("stub") || OSPF.AreaType.starts_with("totally_stub");
}

bool CollectorConfig::IsNSSA() const {
  return OSPF.AreaType.starts_with("nssa") || OSPF.AreaType.starts_with("totally_nssa");
}

uint8_t CollectorConfig::InstanceID() const {
  return Collector.ProtocolInstance.AddressFamily == "ipv4" ? 64 : 0;
}

bool CollectorConfig::IsOSPFv3() const { return Collector.ProtocolInstance.Protocol == "ospfv3"; }

Result<CollectorConfig> LoadCollectorConfigText(std::string_view text, const EnvLookup& env,
                                                std::vector<std::string>* unset) {
  std::vector<Expansion> used;
  auto expanded = ExpandEnv(text, env, &used);
  if (!expanded) return FailWrap(expanded.error(), "expand environment");
  auto root = yaml::ParseDocument(*expanded);
  if (!root) return Fail(HideExpandedValues(root.error(), used));
  CollectorConfig cfg;
  yaml::Problems problems;
  try {
    Decode(*root, &cfg, &problems);
  } catch (const std::exception&) {
    return Fail(Code::kInvalid, "read collector configuration: unexpected YAML structure");
  }
  if (unset != nullptr) *unset = UnsetVariables(used);
  if (auto st = problems.status(); !st) return Fail(HideExpandedValues(st.error(), used));
  cfg.ApplyDefaults();
  if (cfg.Collector.ProtocolInstance.Protocol == "isis") cfg.ApplyISISDefaults();
  if (auto st = cfg.Validate(); !st) {
    return Fail(yaml::NoteUnsetReferences(HideExpandedValues(st.error(), used), problems, used));
  }
  return cfg;
}

Result<CollectorConfig> LoadCollectorConfig(const std::string& path, std::vector<std::string>* unset) {
  auto text = ReadConfigFile(path);
  if (!text) return Fail(text.error());
  auto cfg = LoadCollectorConfigText(*text, ProcessEnv(), unset);
  if (!cfg) return FailWrap(cfg.error(), "config file " + QuoteText(path));
  return cfg;
}

}  // namespace lantix::config
