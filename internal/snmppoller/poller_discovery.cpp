/*
 * Reads a device's identity, address tables and interface columns over SNMP and reconciles them
 * with the interfaces held in the store. The walks fill maps keyed by address or by ifIndex, and
 * later steps read those maps while they write to the store and to one working list. Order
 * matters: rows matched by address are remembered so that the ifIndex match passes them over, and
 * address changes are collected first and applied together afterwards. A failed walk or update is
 * logged and the pass goes on with what it has, whereas a failed interface listing during matching
 * ends it early. The caches in the target state are refreshed last, from the results of the same
 * pass.
 */
#include "internal/snmppoller/poller_discovery.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <bitset>
#include <cctype>
#include <charconv>
#include <set>
#include <unordered_map>
#include <vector>

#include "internal/snmp/abbreviate.h"
#include "internal/snmp/oid.h"
#include "internal/snmp/parallel.h"
#include "internal/snmp/sysinfo.h"

namespace lantix::snmppoller {

using logging::Int;
using logging::String;

namespace {

// The roots keep their leading dot because After compares them as plain text with the start of a
// varbind name.
constexpr std::string_view kIpAdEntIfIndex = ".1.3.6.1.2.1.4.20.1.2";
constexpr std::string_view kIpAdEntNetMask = ".1.3.6.1.2.1.4.20.1.3";
constexpr std::string_view kIpAddressIfIndex = ".1.3.6.1.2.1.4.34.1.3";
constexpr std::string_view kIpAddressPrefix = ".1.3.6.1.2.1.4.34.1.5";
constexpr std::string_view kIfName = ".1.3.6.1.2.1.31.1.1.1.1";
constexpr std::string_view kIfDescr = ".1.3.6.1.2.1.2.2.1.2";
constexpr std::string_view kIfAlias = ".1.3.6.1.2.1.31.1.1.1.18";
constexpr std::string_view kIfHighSpeed = ".1.3.6.1.2.1.31.1.1.1.15";
constexpr std::string_view kIfMtu = ".1.3.6.1.2.1.2.2.1.4";

// The part of `name` after "<column>.", or nullopt.
std::optional<std::string_view> After(std::string_view name, std::string_view column) {
  // The dot test keeps one column from matching another whose number merely begins the same:
  // kIfName ends in .1.1 and is a text prefix of kIfHighSpeed, which ends in .1.15. A bare column
  // with nothing after the dot is refused too, so the returned index is never empty.
  if (name.size() <= column.size() + 1 || !name.starts_with(column) || name[column.size()] != '.') return std::nullopt;
  return name.substr(column.size() + 1);
}

// Agents' integers arrive as either the signed or the unsigned alternative of the value. Text and
// other kinds give nullopt, which the callers treat as a row to skip.
std::optional<int64_t> IntOf(const snmp::client::Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*u);
  return std::nullopt;
}

// The whole text must be a number: "12" gives 12, while "", "12x" and "3.4" give nullopt. A minus
// sign is accepted, so callers check the range themselves.
std::optional<int64_t> Number(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The parts are views into the argument, whose text must outlive them. "1.4.10.0.0.1" gives six
// parts, and an empty text gives one empty part rather than none.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// "2.16.<16 bytes>" as the canonical compressed text, or nullopt.
std::optional<std::string> IPv6FromIndex(const std::vector<std::string_view>& parts, size_t from) {
  // The exact count covers the type arc, the length arc and 16 bytes, so an index with extra arcs
  // is refused. 2.16.32.1.13.184 followed by eleven zeros and a 1 becomes 2001:db8::1.
  if (parts.size() != from + 18 || parts[from] != "2" || parts[from + 1] != "16") return std::nullopt;
  std::array<unsigned char, 16> b{};
  for (int k = 0; k < 16; ++k) {
    auto n = Number(parts[from + 2 + k]);
    // Checked before the cast, because 256 would otherwise narrow to 0 and produce a different,
    // valid-looking address.
    if (!n || *n < 0 || *n > 255) return std::nullopt;
    b[k] = static_cast<unsigned char>(*n);
  }
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, b.data(), buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

std::optional<std::array<int, 4>> V4Octets(std::string_view s) {
  if (s.starts_with("::ffff:")) s.remove_prefix(7);
  in_addr a{};
  if (inet_pton(AF_INET, std::string(s).c_str(), &a) != 1) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(&a);
  return std::array<int, 4>{p[0], p[1], p[2], p[3]};
}

// An address change planned for one stored row and applied later. newIP equals oldIP when the mask
// alone has to be filled in.
struct ipCorrection {
  std::string ifaceID, oldIP, newIP, mask;
};

}  // namespace

std::optional<std::string> ifIndexHostIP(std::string_view source, std::string_view stored_ip, int if_index,
                                         const std::map<int, std::string>& v4_by_index,
                                         const std::map<int, std::string>& v6_by_index) {
  auto v4 = v4_by_index.find(if_index);
  if (v4 != v4_by_index.end()) {
    if (source == "eigrp" && v4->second != stored_ip) return v4->second;
    if (stored_ip.empty()) return v4->second;
  }
  auto v6 = v6_by_index.find(if_index);
  if (v6 != v6_by_index.end() && v6->second != stored_ip &&
      (stored_ip.empty() || stored_ip.find(':') != std::string_view::npos))
    return v6->second;
  return std::nullopt;
}

bool ipv4Less(std::string_view a, std::string_view b) {
  auto x = V4Octets(a), y = V4Octets(b);
  if (x && y) return *x < *y;
  return a < b;
}

// Both forms are reduced to text and cut after the last dot, so a pointer ending in ".64" gives
// 64. Text with no dot is parsed whole, so "64" works as well.
std::optional<int> prefixLengthOf(const snmp::client::Varbind& vb) {
  std::string text;
  if (const auto* o = std::get_if<snmp::client::ObjectIdentifier>(&vb.Val)) text = o->Dotted;
  else if (const auto* s = std::get_if<std::string>(&vb.Val)) text = *s;
  else return std::nullopt;
  std::string_view t = text;
  if (t.starts_with('.')) t.remove_prefix(1);
  const size_t dot = t.rfind('.');
  auto n = Number(dot == std::string_view::npos ? t : t.substr(dot + 1));
  if (!n || *n < 0 || *n > 128) return std::nullopt;
  return static_cast<int>(*n);
}

// "vlan" has to be tried before "vl", because "Vlan100" starts with both and the shorter one would
// leave "an100". The remainder must be a number throughout, so "Vlan100.1" is refused, and it must
// lie within 1 to 4094.
std::optional<int> isCiscoSVI(std::string_view name) {
  std::string lower(name);
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string_view rest;
  if (lower.starts_with("vlan")) rest = std::string_view(lower).substr(4);
  else if (lower.starts_with("vl")) rest = std::string_view(lower).substr(2);
  else return std::nullopt;
  if (rest.empty() || !std::isdigit(static_cast<unsigned char>(rest[0]))) return std::nullopt;
  auto v = Number(rest);
  if (!v || *v < 1 || *v > 4094) return std::nullopt;
  return static_cast<int>(*v);
}

// Reads ts.cachedIfaces, which the caller has to refresh beforehand. The trunks' VLAN bitmaps come
// from a single walk, and every SVI then picks its port from that list without further queries.
std::optional<std::map<int, int>> discoverSVIPhysicalPorts(const Context& ctx, const logging::Logger& log,
                                                           snmp::client::SNMPClient& c, const targetState& ts,
                                                           const std::map<int, std::string>& if_name,
                                                           const std::map<int, std::string>& if_alias,
                                                           const std::map<int, int64_t>& if_speed) {
  auto text_at = [](const std::map<int, std::string>& m, int k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  auto trim = [](std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  };
  std::map<int, int> svis;  // ifIndex -> VLAN
  for (const auto& i : ts.cachedIfaces) {
    if (!i.IfIndex) continue;
    // The stored name comes first; the walked ifName fills in for rows that have none yet.
    const std::string name = i.IfName.empty() ? text_at(if_name, *i.IfIndex) : i.IfName;
    if (auto v = isCiscoSVI(name)) svis[*i.IfIndex] = *v;
  }
  // Leaves before the walk, so a device without SVIs is not asked for its trunk table.
  if (svis.empty()) return std::nullopt;

  constexpr std::string_view kVlansEnabled = ".1.3.6.1.4.1.9.9.46.1.6.1.1.4";
  struct trunkInfo {
    // Indexes 0 to 4095 cover every VLAN that isCiscoSVI lets through, so the later test() call
    // cannot go out of range.
    std::bitset<4096> vlans;
    int vlanCount = 0;
  };
  std::vector<std::pair<int, trunkInfo>> trunks;
  auto st = c.BulkWalk(ctx, std::string(kVlansEnabled), [&](const snmp::client::Varbind& vb) -> Status {
    auto rest = After(vb.Name, kVlansEnabled);
    const size_t dot = rest ? rest->rfind('.') : std::string_view::npos;
    auto idx = rest ? Number(dot == std::string_view::npos ? *rest : rest->substr(dot + 1)) : std::nullopt;
    const auto* bytes = std::get_if<std::string>(&vb.Val);
    if (!idx || *idx <= 0 || !bytes) return Ok();
    trunkInfo t;
    for (size_t o = 0; o < bytes->size(); ++o)
      for (int n = 7; n >= 0; --n) {
        if (!((static_cast<unsigned char>((*bytes)[o]) >> n) & 1)) continue;
        // The highest bit of the first octet stands for VLAN 0. In octet 12, bit 3 gives 8 * 12 +
        // 7 - 3 = 100.
        const size_t vlan = 8 * o + 7 - n;
        // Besides dropping numbers that are not usable VLANs, this keeps an overlong octet string
        // from setting a bit beyond the bitset.
        if (vlan < 1 || vlan > 4094) continue;
        t.vlans.set(vlan);
        ++t.vlanCount;
      }
    trunks.emplace_back(static_cast<int>(*idx), t);
    return Ok();
  });
  // Trunks gathered before a walk broke off are dropped as well, so no choice is made from a
  // partial list.
  if (!st || trunks.empty()) {
    log.Debug("CISCO-VTP-MIB walk failed or empty — no SVI physical port mapping",
              {st ? logging::String("error", "") : logging::Err(st.error()), String("target", ts.target.Hostname)});
    return std::nullopt;
  }
  std::map<int, int> out;
  for (const auto& [svi, vlan] : svis) {
    const std::string alias = trim(text_at(if_alias, svi));
    std::optional<std::pair<int, std::pair<bool, int>>> choice;  // ifIndex, (alias match, VLANs)
    for (const auto& [port, t] : trunks) {
      auto sp = if_speed.find(port);
      // A port qualifies only if it carries the VLAN and reported a speed other than 0.
      if (!t.vlans.test(vlan) || sp == if_speed.end() || sp->second == 0) continue;
      const bool match = !alias.empty() && alias == trim(text_at(if_alias, port));
      // An alias match beats any port without one, whatever the VLAN counts. Between equals the
      // smaller count wins: of two unmatched trunks with 40 and 3 VLANs the second is taken. A tie
      // keeps the port walked first.
      if (!choice || (match && !choice->second.first) ||
          (match == choice->second.first && t.vlanCount < choice->second.second))
        choice = std::make_pair(port, std::make_pair(match, t.vlanCount));
    }
    // An SVI that no trunk carries is left out, so the returned map can be present and still
    // empty.
    if (!choice) continue;
    out[svi] = choice->first;
    log.Debug("SVI → physical port mapped",
              {String("target", ts.target.Hostname), String("svi", text_at(if_name, svi)), Int("vlan", vlan),
               String("physical", text_at(if_name, choice->first)), logging::Bool("alias_match", choice->second.first),
               Int("trunk_vlans", choice->second.second)});
  }
  if (!out.empty())
    log.Info("Cisco SVI → physical port mapping complete",
             {String("target", ts.target.Hostname), Int("mapped", out.size())});
  return out;
}

int discoverInterfaces(const Context& ctx, store::Store& st, const logging::Logger& log,
                       snmp::client::SNMPClient& c, targetState& ts, LayerTwoDiscovery* l2, bool* answered,
                       ISISReader* isis) {
  const auto& tgt = ts.target;
  bool any = false;
  const std::string& dev = tgt.DeviceID;

  // 1. Device identity.
  std::string vendor;
  if (auto pkt = c.Get(ctx, {".1.3.6.1.2.1.1.5.0", ".1.3.6.1.2.1.1.1.0", ".1.3.6.1.2.1.1.2.0"});
      pkt && pkt->ErrorStatus == 0 && !pkt->Variables.empty()) {
    any = true;
    std::string hostname, descr, object_id;
    for (const auto& vb : pkt->Variables) {
      // In SNMPv2c and v3 a missing scalar is answered with an exception type on its own varbind.
      // Skipping it leaves that text empty and keeps the other answers usable.
      if (vb.Type == snmp::client::ber::kNoSuchObject || vb.Type == snmp::client::ber::kNoSuchInstance) continue;
      const std::string v = snmp::snmpString(vb.Val);
      if (vb.Name.ends_with(".1.5.0")) hostname = v;
      else if (vb.Name.ends_with(".1.1.0")) descr = v;
      else if (vb.Name.ends_with(".1.2.0")) object_id = v;
    }
    // Cuts the domain, so "core1.lab" becomes "core1". A name that begins with a dot is kept
    // whole, since cutting it would leave nothing.
    if (auto dot = hostname.find('.'); dot != std::string::npos && dot > 0) hostname.resize(dot);
    // Without a description no vendor is derived, so only the hostname can be stored and the
    // Cisco-only step further down is skipped.
    if (descr.empty()) {
      if (!hostname.empty())
        if (auto s = st.UpdateDeviceHostname(ctx, dev, hostname); !s)
          log.Warn("failed to update device hostname", {logging::Err(s.error()), String("device", tgt.RouterID)});
    } else {
      const auto info = snmp::ParseSysDescr(descr);
      const auto ent = snmp::FetchEntityInfo(ctx, c);
      vendor = info.Vendor;
      std::string model = ent.Model;
      // The revision from the entity data is preferred; the version parsed from the description is
      // the fallback.
      const std::string version =
          ent.SoftwareRevision.empty() ? info.Version : snmp::cleanSoftwareVersion(ent.SoftwareRevision);
      if (model.empty() && vendor == "Cisco") model = snmp::ExtractCiscoModel(descr);
      if (!hostname.empty() || !vendor.empty()) {
        // Both updates go through one transaction, and a failed hostname update returns before the
        // second is tried.
        auto s = st.WithTx(ctx, [&](store::Store& tx) -> Status {
          if (!hostname.empty())
            if (auto r = tx.UpdateDeviceHostname(ctx, dev, hostname); !r) return r;
          if (!vendor.empty()) return tx.UpdateDeviceSNMPInfo(ctx, dev, vendor, model, info.OSFamily, version, object_id);
          return Ok();
        });
        if (!s) log.Warn("failed to update device identity", {logging::Err(s.error()), String("device", tgt.RouterID)});
      }
    }
  }

  // 2. Address tables, one after another.
  std::unordered_map<std::string, int> addr_index;
  // netmask is keyed by dotted IPv4 text and prefix by the compressed IPv6 text from
  // IPv6FromIndex. addr_index uses the same two forms, so an address found there can be looked up
  // here directly.
  std::map<std::string, std::string> netmask;
  std::map<std::string, int> prefix;
  // The first varbind counts as an answer even if its row is then skipped. Rows read before a walk
  // fails stay in the maps.
  auto walk = [&](std::string_view root, std::string_view what, const snmp::client::WalkFunc& fn) {
    auto counted = [&](const snmp::client::Varbind& vb) {
      any = true;
      return fn(vb);
    };
    if (auto s = c.BulkWalk(ctx, std::string(root), counted); !s)
      log.Debug(fmt::format("{} walk failed", what), {logging::Err(s.error()), String("target", tgt.Hostname)});
  };
  walk(kIpAdEntIfIndex, "ipAdEntIfIndex", [&](const snmp::client::Varbind& vb) -> Status {
    auto rest = After(vb.Name, kIpAdEntIfIndex);
    auto v = IntOf(vb.Val);
    if (rest && v) addr_index[std::string(*rest)] = static_cast<int>(*v);
    return Ok();
  });
  walk(kIpAdEntNetMask, "ipAdEntNetMask", [&](const snmp::client::Varbind& vb) -> Status {
    auto rest = After(vb.Name, kIpAdEntNetMask);
    if (!rest) return Ok();
    if (const auto* s = std::get_if<std::string>(&vb.Val)) {
      // Four raw bytes are turned into dotted text, and an IpAddress of another length is ignored.
      // Any other string is taken as a mask already in text form.
      if (vb.Type == snmp::client::ber::kIpAddress || s->size() == 4) {
        if (s->size() == 4) {
          const auto* b = reinterpret_cast<const unsigned char*>(s->data());
          netmask[std::string(*rest)] = fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
        }
      } else {
        netmask[std::string(*rest)] = *s;
      }
    }
    return Ok();
  });
  walk(kIpAddressIfIndex, "ipAddressIfIndex", [&](const snmp::client::Varbind& vb) -> Status {
    auto rest = After(vb.Name, kIpAddressIfIndex);
    auto v = IntOf(vb.Val);
    if (!rest || !v) return Ok();
    const auto parts = Split(*rest);
    // The index is type 1, length 4 and four octets, so 1.4.10.0.0.1 stands for 10.0.0.1.
    if (parts.size() == 6 && parts[0] == "1" && parts[1] == "4") {
      const std::string a = fmt::format("{}.{}.{}.{}", parts[2], parts[3], parts[4], parts[5]);
      // The older address table was walked before, and its ifIndex stands if both list the same
      // address.
      addr_index.try_emplace(a, static_cast<int>(*v));
    } else if (auto a6 = IPv6FromIndex(parts, 0)) {
      addr_index[*a6] = static_cast<int>(*v);
    }
    return Ok();
  });
  walk(kIpAddressPrefix, "ipAddressPrefix", [&](const snmp::client::Varbind& vb) -> Status {
    auto rest = After(vb.Name, kIpAddressPrefix);
    if (!rest) return Ok();
    auto a6 = IPv6FromIndex(Split(*rest), 0);
    // Agents answer with the row pointer as an OBJECT IDENTIFIER whose last arc is
    // the length; a text form of it is taken the same way.
    if (auto len = a6 ? prefixLengthOf(vb) : std::nullopt) prefix[*a6] = *len;
    return Ok();
  });

  // 3. Derived maps.
  std::map<int, std::string> v6_by_index, v4_by_index;
  for (const auto& [a, idx] : addr_index) {
    if (a.find(':') != std::string::npos && !a.starts_with("::ffff:")) {
      auto it = v6_by_index.find(idx);
      // A link-local address serves only until another kind turns up for the same ifIndex: fe80::1
      // gives way to 2001:db8::1, never the reverse.
      if (it == v6_by_index.end() || (it->second.starts_with("fe80:") && !a.starts_with("fe80:")))
        v6_by_index[idx] = a;
      continue;
    }
    auto o = V4Octets(a);
    if (!o || (*o)[0] == 127) continue;
    auto it = v4_by_index.find(idx);
    // The numerically lowest address represents the ifIndex. addr_index has no fixed order, so
    // without such a rule the choice could change between passes.
    if (it == v4_by_index.end() || ipv4Less(a, it->second)) v4_by_index[idx] = a;
  }

  // 4. Interface columns, all at once.
  std::map<int, std::string> if_name, if_descr, if_alias;
  std::map<int, int64_t> if_speed, if_mtu;
  // The task holds a reference to its map, which must therefore outlive the walk. Each column has
  // a map of its own, so tasks running side by side do not write to the same one.
  auto text_col = [](std::string_view col, std::map<int, std::string>& out) {
    return snmp::walkTask{std::string(col), [col, &out](const snmp::client::Varbind& vb) -> Status {
                            auto rest = After(vb.Name, col);
                            auto idx = rest ? Number(*rest) : std::nullopt;
                            if (idx && *idx > 0)
                              if (const auto* s = std::get_if<std::string>(&vb.Val)) out[static_cast<int>(*idx)] = *s;
                            return Ok();
                          }};
  };
  auto int_col = [](std::string_view col, std::map<int, int64_t>& out) {
    return snmp::walkTask{std::string(col), [col, &out](const snmp::client::Varbind& vb) -> Status {
                            auto rest = After(vb.Name, col);
                            if (!rest) return Ok();
                            auto idx = Number(*rest);
                            auto v = IntOf(vb.Val);
                            if (idx && *idx > 0 && v) out[static_cast<int>(*idx)] = *v;
                            return Ok();
                          }};
  };
  (void)snmp::doParallelWalk(ctx, c,
                             {text_col(kIfName, if_name), text_col(kIfDescr, if_descr), text_col(kIfAlias, if_alias),
                              int_col(kIfHighSpeed, if_speed), int_col(kIfMtu, if_mtu)});

  any = any || !if_name.empty() || !if_descr.empty() || !if_speed.empty() || !if_mtu.empty();
  // Set before the store is read, so the caller learns that the device answered even when the
  // listing below fails and 0 is returned.
  if (answered) *answered = any;

  // 5.
  log.Debug("SNMP interface discovery tables",
            {String("target", tgt.Hostname), Int("ip_mappings", addr_index.size()), Int("if_names", if_name.size()),
             Int("if_speeds", if_speed.size())});

  auto text_at = [](const std::map<int, std::string>& m, int k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  auto int_at = [](const std::map<int, int64_t>& m, int k) {
    auto it = m.find(k);
    return it == m.end() ? int64_t{0} : it->second;
  };
  // The store finds the row by device and ifIndex, so a row must have its ifIndex set before this
  // is called. Columns the device did not report are passed as empty text or 0.
  auto update_snmp = [&](int idx) {
    return st.UpdateInterfaceSNMP(ctx, dev, idx, snmp::AbbreviateInterfaceName(text_at(if_name, idx)),
                                  text_at(if_descr, idx), text_at(if_alias, idx), int_at(if_speed, idx),
                                  static_cast<int>(int_at(if_mtu, idx)));
  };

  // 6-7. Address match.
  auto first = st.ListInterfacesByDevice(ctx, dev);
  if (!first) {
    log.Error("failed to list interfaces for enrichment", {logging::Err(first.error()), String("device", tgt.RouterID)});
    return 0;
  }
  // IDs of rows settled by address. The OSPFv3 correction may add to or remove from this set
  // before the ifIndex match reads it.
  std::set<std::string> enriched;
  int enriched_count = 0;
  for (const auto& i : *first) {
    // eigrp rows wait for the ifIndex match, which may replace their address instead of relying on
    // it.
    if (i.Source == "eigrp" || i.IPAddress.empty()) continue;
    auto it = addr_index.find(i.IPAddress);
    if (it == addr_index.end()) continue;
    const int x = it->second;
    // An unset ifIndex compares unequal to any number, so rows that were never bound are bound
    // here too.
    if (i.IfIndex != x) {
      if (auto s = st.SetInterfaceIfIndex(ctx, dev, i.IPAddress, x); !s) {
        log.Debug("Strategy 1: skipping stale IP→ifIndex mapping",
                  {logging::Err(s.error()), String("ip", i.IPAddress), Int("db_ifindex", i.IfIndex.value_or(-1)),
                   Int("ip_ifindex", x)});
        // The row is not marked as enriched, which leaves it open to the ifIndex match.
        continue;
      }
    }
    if (auto s = update_snmp(x); !s)
      log.Warn("failed to update interface SNMP data", {logging::Err(s.error()), Int("if_index", x)});
    enriched.insert(i.ID);
    ++enriched_count;
  }

  // 8. The working list.
  auto listed = st.ListInterfacesByDevice(ctx, dev);
  if (!listed) {
    log.Error("failed to reload interfaces after Strategy 1",
              {logging::Err(listed.error()), String("device", tgt.RouterID)});
    return enriched_count;
  }
  // The first listing still has the ifIndexes from before the address match, hence the fresh read.
  // Later steps change this copy along with the store.
  std::vector<store::Interface> work = std::move(*listed);
  // The initialisers are positional and several maps share a type, so two of them swapped would
  // still compile.
  const discoveryTables tables{addr_index, netmask, prefix,  v4_by_index, v6_by_index,
                               if_name,    if_descr, if_alias, if_speed,   if_mtu};

  // 9. OSPFv3 interfaces advertise interface IDs that need not be ifIndexes.
  std::set<std::string> rebind;
  // Has to come before the ifIndex match, because it can change ifIndexes in work and take rows
  // out of enriched so that they are matched again. rebind collects the areas for step 16.
  correctOSPFv3Interfaces(ctx, st, log, c, tgt, work, enriched, tables, rebind);

  // 10. ifIndex match.
  std::vector<ipCorrection> corrections;
  if (!if_name.empty()) {
    for (const auto& i : work) {
      if (enriched.contains(i.ID) || !i.IfIndex) continue;
      const int x = *i.IfIndex;
      const std::string name = snmp::AbbreviateInterfaceName(text_at(if_name, x));
      if (name.empty()) continue;
      // A row that knows its peer but has no name yet is exempt from the bogus-name filter below.
      const bool unnamed_peer = (!i.PeerID.empty() || !i.PeerSystemID.empty()) && i.IfName.empty();
      if (snmp::isBogusLinkInterface(name) && i.Source != "eigrp" && !unnamed_peer) {
        log.Debug("skipping bogus link interface in ifIndex enrichment",
                  {String("target", tgt.Hostname), String("if_name", name), Int("if_index", x)});
        continue;
      }
      if (auto s = update_snmp(x); !s)
        log.Warn("failed to update interface SNMP data (ifIndex match)", {logging::Err(s.error()), Int("if_index", x)});
      // Rows with a peer system ID, as the IS-IS step writes them, get the columns but no address
      // change from this step.
      if (i.PeerSystemID.empty()) {
        if (auto ip = ifIndexHostIP(i.Source, i.IPAddress, x, v4_by_index, v6_by_index)) {
          // Queued rather than written, since another row may still hold the new address. The mask
          // stays empty when the device gave none.
          corrections.push_back({i.ID, i.IPAddress, *ip, netmask.contains(*ip) ? netmask[*ip] : ""});
        } else if (i.Source == "eigrp" && !i.IPAddress.empty() && i.Mask.empty() && netmask.contains(i.IPAddress)) {
          // The address is already right and only its mask is missing, so old and new address are
          // the same.
          corrections.push_back({i.ID, i.IPAddress, i.IPAddress, netmask[i.IPAddress]});
        }
        if (i.Source == "eigrp" && i.IPv6Address.empty()) {
          const std::string v6 = text_at(v6_by_index, x);
          // A link-local address is not worth storing as the IPv6 side of the row, as it is not
          // unique to one link.
          if (!v6.empty() && !v6.starts_with("fe80")) {
            std::optional<int> len;
            if (auto p = prefix.find(v6); p != prefix.end()) len = p->second;
            if (auto s = st.UpdateInterfaceIPv6ByID(ctx, i.ID, v6, len); !s)
              log.Warn("failed to fill eigrp dual-stack ipv6",
                       {logging::Err(s.error()), String("id", i.ID), String("ipv6", v6)});
          }
        }
      }
      ++enriched_count;
    }
  }

  // 11. Host-IP corrections; a swap is untied by clearing one blocking address.
  if (!corrections.empty()) {
    std::set<std::string> taken;
    for (const auto& i : work)
      if (!i.IPAddress.empty()) taken.insert(i.IPAddress);
    std::vector<ipCorrection> pending = corrections;
    // Two rows that want each other's address, A from .1 to .2 and B from .2 to .1, both wait in
    // round one. B's address is then cleared, and in round two A takes .2 and B takes the freed
    // .1. The bound ends the loop if updates keep failing.
    for (size_t iter = 0; iter < corrections.size() + 1 && !pending.empty(); ++iter) {
      bool applied = false;
      std::vector<ipCorrection> still;
      for (const auto& k : pending) {
        // A mask-only correction finds its own address in taken and must not be held up by it.
        if (taken.contains(k.newIP) && k.newIP != k.oldIP) {
          still.push_back(k);
          continue;
        }
        if (auto s = st.UpdateInterfaceIPByID(ctx, k.ifaceID, k.newIP, k.mask); !s) {
          log.Warn("failed to update v3 interface host IP",
                   {logging::Err(s.error()), String("id", k.ifaceID), String("new_ip", k.newIP)});
          still.push_back(k);
          continue;
        }
        taken.erase(k.oldIP);
        taken.insert(k.newIP);
        applied = true;
      }
      pending = std::move(still);
      // As long as a round applied something, the freed addresses may unblock the rest, so nothing
      // is cleared yet.
      if (applied || pending.empty()) continue;
      const ipCorrection& k = pending.front();
      for (auto& i : work) {
        if (i.IPAddress != k.newIP || i.ID == k.ifaceID) continue;
        log.Info("Strategy 2: clearing blocking IP to resolve cross-swap",
                 {String("target", tgt.Hostname), String("blocking_ip", k.newIP), String("blocking_iface", i.ID)});
        if (auto s = st.ClearInterfaceIPByID(ctx, i.ID); !s) {
          log.Warn("failed to clear blocking IP", {logging::Err(s.error()), String("id", i.ID)});
        } else {
          taken.erase(i.IPAddress);
          // Keeps the working copy in step with the store, so a later round does not pick this row
          // as the blocker again.
          i.IPAddress.clear();
        }
        break;
      }
    }
  }

  // 12. OSPF timers.
  if (const int timed = enrichOSPFv2Timers(ctx, st, log, c, tgt, work) + enrichOSPFv3Timers(ctx, st, log, c, tgt, work);
      timed > 0)
    log.Debug("OSPF timer enrichment complete", {String("target", tgt.Hostname), Int("ospf_timers", timed)});

  // 13. The counter pass's interface list.
  if (auto again = st.ListInterfacesByDevice(ctx, dev)) ts.cachedIfaces = cacheIfaces(std::move(*again));
  // 14. SVIs of Cisco switches borrow the counters of their trunk port.
  ts.sviPhysicalMap.clear();
  // discoverSVIPhysicalPorts reads the interface cache refreshed just above. The old map is
  // already cleared, so a failed lookup leaves no mapping from an earlier pass.
  if (vendor == "Cisco") {
    if (auto m = discoverSVIPhysicalPorts(ctx, log, c, ts, if_name, if_alias, if_speed)) {
      ts.sviPhysicalMap = std::move(*m);
      if (!ts.sviPhysicalMap.empty())
        log.Info("SVI→physical port mappings discovered",
                 {String("target", tgt.Hostname), Int("mappings", ts.sviPhysicalMap.size())});
    }
  }

  // 15. IS-IS interfaces from the circuit and adjacency tables.
  if (!dev.empty())
    if (const int n = enrichISISInterfaces(ctx, st, log, c, ts, isis, tables); n > 0)
      log.Debug("IS-IS interface enrichment complete", {String("target", tgt.Hostname), Int("isis_interfaces", n)});
  // 16. Links of the areas that gained OSPFv3 interfaces.
  rebindV3Areas(ctx, st, log, tgt, rebind);
  // 17. BGP session addresses no interface carries.
  const int bgp = discoverBGPInterfaces(ctx, st, log, tgt, tables);

  // 18-19.
  log.Debug("interface discovery complete",
            {String("target", tgt.Hostname), Int("ips_mapped", addr_index.size()), Int("ospf_interfaces", work.size()),
             Int("enriched", enriched_count), Int("bgp_interfaces", bgp)});
  // The caches use 64-bit keys, so the maps are rebuilt from ranges instead of being assigned.
  ts.cachedIfNames = std::map<int64_t, std::string>(if_name.begin(), if_name.end());
  ts.cachedIfDescrs = std::map<int64_t, std::string>(if_descr.begin(), if_descr.end());
  if (l2) {
    const auto lags = l2->WalkIfStack(ctx, c, if_name);
    ts.cachedLagByIfIndex = std::map<int64_t, std::string>(lags.begin(), lags.end());
    if (!lags.empty())
      log.Info("ifStackTable LAG membership discovered",
               {String("target", tgt.Hostname), Int("lag_members", lags.size())});
    if (!dev.empty()) l2->collectLocalChassisID(ctx, c, ts);
  }
  // A device with no stored interfaces reports its number of ifNames. Rows created by the OSPFv3,
  // IS-IS and BGP steps are not counted, because work was listed before them.
  return work.empty() ? static_cast<int>(if_name.size()) : static_cast<int>(work.size());
}

}  // namespace lantix::snmppoller
