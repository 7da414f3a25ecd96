#include "internal/snmppoller/inventory.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <chrono>

namespace lantix::snmppoller {

namespace {

using snmp::client::Varbind;

constexpr std::string_view kIpAdEntIfIndex = ".1.3.6.1.2.1.4.20.1.2";
constexpr std::string_view kIfName = ".1.3.6.1.2.1.31.1.1.1.1";
constexpr std::string_view kBgpLocalAs = ".1.3.6.1.2.1.15.2.0";
constexpr std::string_view kBgpPeerState = ".1.3.6.1.2.1.15.3.1.2";
constexpr std::string_view kBgpPeerRemoteAs = ".1.3.6.1.2.1.15.3.1.9";
constexpr std::string_view kBgpPeerLocalAddr = ".1.3.6.1.2.1.15.3.1.5";
constexpr std::string_view kCbgpAcceptedPrefixes = ".1.3.6.1.4.1.9.9.187.1.2.4.1.1";

std::optional<int64_t> asInt(const Varbind& v) {
  if (const auto* i = std::get_if<int64_t>(&v.Val)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&v.Val)) return static_cast<int64_t>(*u);
  return std::nullopt;
}

const std::string* asText(const Varbind& v) { return std::get_if<std::string>(&v.Val); }

bool parseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The index after `root.` in `name`, both with or without their leading dot.
std::optional<std::string_view> indexAfter(std::string_view name, std::string_view root) {
  if (name.starts_with('.')) name.remove_prefix(1);
  if (root.starts_with('.')) root.remove_prefix(1);
  if (name.size() <= root.size() + 1 || !name.starts_with(root) || name[root.size()] != '.') return std::nullopt;
  return name.substr(root.size() + 1);
}

// A usable IPv4 address in canonical text: not loopback, not unspecified.
std::optional<std::string> usableIPv4(std::string_view text) {
  in_addr a{};
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  uint32_t h = ntohl(a.s_addr);
  if (h == 0 || (h >> 24) == 127) return std::nullopt;
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return std::string(buf);
}

}  // namespace

Result<std::map<std::string, int>> walkDeviceIPv4s(const Context& ctx, snmp::client::SNMPClient& c) {
  std::map<std::string, int> out;
  auto st = c.BulkWalk(ctx, std::string(kIpAdEntIfIndex), [&](const Varbind& v) -> Status {
    std::string_view name = v.Name;
    std::string_view addr = name;
    if (auto idx = indexAfter(name, kIpAdEntIfIndex)) addr = *idx;
    auto canon = usableIPv4(addr);
    auto ifx = asInt(v);
    if (!canon || !ifx || *ifx <= 0 || *ifx > INT32_MAX) return Ok();
    out[*canon] = static_cast<int>(*ifx);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::map<int, std::string>> walkIfNamesFor(const Context& ctx, snmp::client::SNMPClient& c,
                                                  const std::set<int>& wanted) {
  std::map<int, std::string> out;
  auto st = c.BulkWalk(ctx, std::string(kIfName), [&](const Varbind& v) -> Status {
    std::string_view idx = v.Name;
    if (auto rest = indexAfter(v.Name, kIfName)) idx = *rest;
    uint64_t n = 0;
    if (!parseUint(idx, n) || n > INT32_MAX || !wanted.count(static_cast<int>(n))) return Ok();
    if (const auto* s = asText(v)) out[static_cast<int>(n)] = *s;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

int Inventory::pollDeviceIPs(const Context& ctx, snmp::client::SNMPClient& c, const targetState& st) {
  const auto& t = st.target;
  if (t.DeviceID.empty()) return 0;
  auto start = std::chrono::steady_clock::now();
  auto addrs = walkDeviceIPv4s(ctx, c);
  if (!addrs) {
    log_.Warn("device ips: ipAdEntTable walk failed; keeping last-known bindings",
              {logging::Err(addrs.error()), logging::String("target", t.Hostname)});
    return 0;
  }
  if (addrs->empty()) return 0;
  std::set<int> wanted;
  for (const auto& [_, ifx] : *addrs) wanted.insert(ifx);
  std::map<int, std::string> names;
  if (auto n = walkIfNamesFor(ctx, c, wanted); n) {
    names = std::move(*n);
  } else {
    log_.Debug("device ips: ifName walk failed", {logging::Err(n.error()), logging::String("target", t.Hostname)});
  }
  std::vector<store::DeviceIP> ips;
  for (const auto& [addr, ifx] : *addrs) {
    store::DeviceIP ip;
    ip.DeviceID = t.DeviceID;
    ip.Address = addr;
    ip.IfIndex = ifx;
    if (auto it = names.find(ifx); it != names.end()) ip.IfName = it->second;
    ips.push_back(std::move(ip));
  }
  if (auto w = store_.ReplaceDeviceIPs(ctx, t.DeviceID, ips); !w) {
    log_.Warn("device ips: persist failed", {logging::Err(w.error()), logging::String("target", t.Hostname)});
    return 0;
  }
  log_.Debug("device ips: bindings refreshed",
             {logging::Int("bindings", ips.size()),
              logging::Duration("took", std::chrono::steady_clock::now() - start),
              logging::String("target", t.Hostname)});
  return static_cast<int>(ips.size());
}

// ---- BGP peers ----

std::optional<uint32_t> snmpAS32(const Varbind& v) {
  if (const auto* i = std::get_if<int64_t>(&v.Val)) return static_cast<uint32_t>(static_cast<uint64_t>(*i));
  if (const auto* u = std::get_if<uint64_t>(&v.Val)) return static_cast<uint32_t>(*u);
  return std::nullopt;
}

std::optional<uint32_t> probeBGPLocalAS(const Context& ctx, snmp::client::SNMPClient& c) {
  auto pkt = c.Get(ctx, {std::string(kBgpLocalAs)});
  if (!pkt || pkt->ErrorStatus != 0) return std::nullopt;
  for (const auto& v : pkt->Variables) {
    namespace ber = snmp::client::ber;
    if (v.Type == ber::kNull || v.Type == ber::kNoSuchObject || v.Type == ber::kNoSuchInstance ||
        v.Type == ber::kEndOfMibView)
      continue;
    return snmpAS32(v);
  }
  return std::nullopt;
}

Result<std::map<std::string, bgpPeerRow>> walkBGPPeerRows(const Context& ctx, snmp::client::SNMPClient& c) {
  std::map<std::string, bgpPeerRow> rows;
  auto walk = [&](std::string_view column, auto set) -> Status {
    return c.BulkWalk(ctx, std::string(column), [&](const Varbind& v) -> Status {
      auto idx = indexAfter(v.Name, column);
      if (!idx) return Ok();
      auto& r = rows[std::string(*idx)];
      r.remoteIP = std::string(*idx);
      set(r, v);
      return Ok();
    });
  };
  if (auto st = walk(kBgpPeerState, [](bgpPeerRow& r, const Varbind& v) {
        if (auto n = asInt(v)) r.state = *n;
        r.hasState = true;
      });
      !st)
    return Fail(st.error());
  if (auto st = walk(kBgpPeerRemoteAs, [](bgpPeerRow& r, const Varbind& v) {
        if (auto as = snmpAS32(v)) {
          r.remoteAS = *as;
          r.hasAS = true;
        }
      });
      !st)
    return Fail(st.error());
  if (auto st = walk(kBgpPeerLocalAddr, [](bgpPeerRow& r, const Varbind& v) {
        if (const auto* s = asText(v)) {
          // An IpAddress cell arrives as four raw bytes; text cells are kept as sent.
          if (v.Type == snmp::client::ber::kIpAddress && s->size() == 4) {
            char buf[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, s->data(), buf, sizeof buf);
            r.localAddr = buf;
          } else {
            r.localAddr = *s;
          }
        }
      });
      !st)
    return Fail(st.error());
  return rows;
}

Result<AcceptedPrefixes> walkCbgpAcceptedPrefixes(const Context& ctx, snmp::client::SNMPClient& c) {
  AcceptedPrefixes out;
  auto st = c.BulkWalk(ctx, std::string(kCbgpAcceptedPrefixes), [&](const Varbind& v) -> Status {
    auto idx = indexAfter(v.Name, kCbgpAcceptedPrefixes);
    if (!idx) return Ok();
    std::vector<std::string_view> parts;
    std::string_view rest = *idx;
    while (true) {
      auto dot = rest.find('.');
      parts.push_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    if (parts.size() != 6) return Ok();
    uint64_t afi = 0, safi = 0;
    if (!parseUint(parts[4], afi) || !parseUint(parts[5], safi)) return Ok();
    std::string family;
    if (afi == 1 && safi == 1) family = "ipv4";
    if (afi == 2 && safi == 1) family = "ipv6";
    if (afi == 1 && safi == 128) family = "vpnv4";
    if (afi == 2 && safi == 128) family = "vpnv6";
    auto n = asInt(v);
    if (family.empty() || !n) return Ok();
    out[fmt::format("{}.{}.{}.{}", parts[0], parts[1], parts[2], parts[3])][family] = *n;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

std::vector<store::BGPPeer> assembleSNMPBGPPeers(const std::map<std::string, bgpPeerRow>& rows,
                                                 const AcceptedPrefixes* accepted, uint32_t local_as,
                                                 const std::string& device_id, const std::string& as_id) {
  std::vector<store::BGPPeer> out;
  for (const auto& [ip, r] : rows) {
    if (!r.hasState || !r.hasAS || r.remoteAS == 0) continue;
    store::BGPPeer p;
    p.DeviceID = device_id;
    p.ASID = as_id;
    p.PeerIP = r.remoteIP;
    p.PeerAS = r.remoteAS;
    p.LocalIP = r.localAddr;
    p.LocalAS = local_as;
    p.PeerType = (local_as > 0 && local_as == r.remoteAS) ? "ibgp" : "ebgp";
    p.AddressFamily = "ipv4";
    p.State = r.state == 6 ? "up" : "down";
    const std::map<std::string, int64_t>* counts = nullptr;
    if (accepted)
      if (auto it = accepted->find(r.remoteIP); it != accepted->end()) counts = &it->second;
    auto count = [&](const std::string& fam) -> std::optional<int32_t> {
      if (!counts) return std::nullopt;
      auto it = counts->find(fam);
      if (it == counts->end()) return std::nullopt;
      return static_cast<int32_t>(std::clamp<int64_t>(it->second, 0, INT32_MAX));
    };
    p.PrefixesReceived = count("ipv4");
    out.push_back(p);
    for (const char* fam : {"ipv6", "vpnv4", "vpnv6"}) {
      if (auto n = count(fam)) {
        auto extra = p;
        extra.AddressFamily = fam;
        extra.PrefixesReceived = n;
        out.push_back(std::move(extra));
      }
    }
  }
  return out;
}

int Inventory::pollBGPPeers(const Context& ctx, snmp::client::SNMPClient& c, const targetState& st) {
  const auto& t = st.target;
  if (t.DeviceID.empty()) return 0;
  auto local_as = probeBGPLocalAS(ctx, c);
  if (!local_as) return 0;
  auto areas = store_.ListAreaIDsForDevice(ctx, t.DeviceID);
  if (!areas || areas->empty()) return 0;
  auto hier = store_.GetAreaHierarchy(ctx, *areas);
  if (!hier) {
    log_.Warn("bgp peers: hierarchy lookup failed", {logging::Err(hier.error()), logging::String("target", t.Hostname)});
    return 0;
  }
  std::string as_id;
  for (const auto& a : *areas) {
    auto it = hier->find(a);
    if (it != hier->end() && !it->second.ASID.empty()) {
      as_id = it->second.ASID;
      break;
    }
  }
  if (as_id.empty()) return 0;
  // The cut-off is read from the database, whose NOW() stamps the rows the walk
  // refreshes: the poller's own clock may run ahead of it.
  auto cutoff = store_.DatabaseTime(ctx);
  if (!cutoff) {
    log_.Warn("bgp peers: database time unavailable; skipping", {logging::Err(cutoff.error()),
                                                                   logging::String("target", t.Hostname)});
    return 0;
  }
  auto rows = walkBGPPeerRows(ctx, c);
  if (!rows) {
    log_.Warn("bgp peers: bgpPeerTable walk failed; keeping last-known state",
              {logging::Err(rows.error()), logging::String("target", t.Hostname)});
    return 0;
  }
  auto accepted = walkCbgpAcceptedPrefixes(ctx, c);
  if (!accepted)
    log_.Debug("bgp peers: CISCO-BGP4-MIB walk unavailable; prefix counts stay unmeasured",
               {logging::Err(accepted.error()), logging::String("target", t.Hostname)});
  auto peers = assembleSNMPBGPPeers(*rows, accepted ? &*accepted : nullptr, *local_as, t.DeviceID, as_id);
  int written = 0;
  for (const auto& p : peers) {
    if (auto w = store_.UpsertBGPPeerFromSNMP(ctx, p); !w) {
      log_.Warn("bgp peers: persist failed", {logging::Err(w.error()), logging::String("target", t.Hostname),
                                              logging::String("peer", p.PeerIP)});
      continue;
    }
    ++written;
  }
  auto removed = store_.RemoveStaleSNMPBGPPeers(ctx, t.DeviceID, *cutoff);
  if (!removed) {
    log_.Warn("bgp peers: stale sweep failed", {logging::Err(removed.error()), logging::String("target", t.Hostname)});
  } else if (*removed > 0) {
    log_.Info("bgp peers: swept stale snmp-discovered sessions",
              {logging::Int("removed", *removed), logging::String("target", t.Hostname)});
  }
  if (written > 0)
    log_.Debug("bgp peers: discovered via BGP4-MIB", {logging::Int("sessions", written),
                                                      logging::Int("local_as", *local_as),
                                                      logging::String("target", t.Hostname)});
  return written;
}

namespace {

class InventoryPasses final : public PollPasses {
 public:
  InventoryPasses(std::shared_ptr<PollPasses> base, std::shared_ptr<Inventory> inv)
      : base_(std::move(base)), inv_(std::move(inv)) {}
  PassResult Discovery(const Context& ctx, targetState& st, snmp::client::SNMPClient& c) override {
    PassResult r = base_->Discovery(ctx, st, c);
    inv_->pollBGPPeers(ctx, c, st);
    inv_->pollDeviceIPs(ctx, c, st);
    return r;
  }
  PassResult Counters(const Context& ctx, targetState& st, snmp::client::SNMPClient& c) override {
    return base_->Counters(ctx, st, c);
  }
  void L2Enrichment(const Context& ctx, targetState& st) override { base_->L2Enrichment(ctx, st); }

 private:
  std::shared_ptr<PollPasses> base_;
  std::shared_ptr<Inventory> inv_;
};

}  // namespace

std::unique_ptr<PollPasses> WithInventory(std::shared_ptr<PollPasses> base, std::shared_ptr<Inventory> inv) {
  return std::make_unique<InventoryPasses>(std::move(base), std::move(inv));
}

}  // namespace lantix::snmppoller
