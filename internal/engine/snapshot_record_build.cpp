// The snapshot record built from what the two phases read and wrote, instead of
// reading the area's whole stored graph back: phase 1's rows with the times its
// renewals returned, and the rows a phase wrote otherwise (or may have changed, or
// deleted) read again by ID. Lists come in the order the read-back gives them, rows
// that its ORDER BY leaves tied in ID order. A check (on with LANTIX_CHECK_SNAPSHOT_RECORDS
// set, as the test command sets it) compares each built record with the read-back.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "internal/base/ipaddr.h"
#include "internal/engine/engine.h"
#include "internal/engine/snapshot_records.h"
#include "internal/store/graph_json.h"

namespace lantix::engine {

namespace {

// An address or prefix as PostgreSQL orders inet and cidr values: by family (IPv4
// first), then the bits both prefixes cover, then the prefix length, then all bits.
struct inetKey {
  bool valid = false;
  int family = 0;
  int bits = 0;
  std::array<uint8_t, 16> bytes{};
};

inetKey parseInet(std::string_view text) {
  inetKey k;
  std::string_view addr = text;
  std::optional<int> len;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    int n = 0;
    for (char c : text.substr(slash + 1)) {
      if (c < '0' || c > '9') return k;
      n = n * 10 + (c - '0');
    }
    len = n;
  }
  auto ip = ParseIPAddr(addr);
  if (!ip) return k;
  k.valid = true;
  k.family = ip->Family;
  const int size = ip->Family == 4 ? 4 : 16;
  for (int i = 0; i < size && i < static_cast<int>(ip->Bytes.size()); ++i) k.bytes[i] = ip->Bytes[i];
  k.bits = len.value_or(size * 8);
  return k;
}

int bitCompare(const inetKey& a, const inetKey& b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t x = a.bytes[i], y = b.bytes[i];
    if (bits < 8) {
      const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - bits));
      x &= mask;
      y &= mask;
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// <0, 0 or >0; an empty or unreadable text (a NULL) sorts after every address.
int inetCompare(const inetKey& x, const inetKey& y) {
  if (!x.valid || !y.valid) return x.valid == y.valid ? 0 : (x.valid ? -1 : 1);
  if (x.family != y.family) return x.family < y.family ? -1 : 1;
  if (int c = bitCompare(x, y, std::min(x.bits, y.bits))) return c;
  if (x.bits != y.bits) return x.bits < y.bits ? -1 : 1;
  return bitCompare(x, y, x.family == 4 ? 32 : 128);
}

int inetCompare(std::string_view a, std::string_view b) { return inetCompare(parseInet(a), parseInet(b)); }

// A NULL destination sorts after every device.
int destCompare(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  return a.compare(b);
}

// The read-back's ORDER BY of each list (`tied` true when only the ID tells them apart).
int deviceOrder(const store::Device& a, const store::Device& b) { return inetCompare(a.RouterID, b.RouterID); }
int linkOrder(const store::Link& a, const store::Link& b) {
  if (int c = a.SourceDeviceID.compare(b.SourceDeviceID)) return c;
  if (int c = destCompare(a.DestDeviceID, b.DestDeviceID)) return c;
  return a.ID.compare(b.ID);
}
// ListStubNetworksByArea orders by its output column, the network's text.
int stubOrder(const store::StubNetwork& a, const store::StubNetwork& b) { return a.Network.compare(b.Network); }
int membershipOrder(const store::DeviceAreaMembership& a, const store::DeviceAreaMembership& b) {
  return a.DeviceID.compare(b.DeviceID);
}
int interfaceOrder(const store::Interface& a, const store::Interface& b) {
  return inetCompare(a.IPAddress, b.IPAddress);
}

// Rows ordered by an address column (each parsed once), then by ID.
template <typename T, typename Address>
void sortByAddress(std::vector<T>& rows, Address address) {
  std::vector<std::pair<inetKey, size_t>> keys;
  keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) keys.emplace_back(parseInet(address(rows[i])), i);
  auto less = [&](const auto& a, const auto& b) {
    if (int c = inetCompare(a.first, b.first)) return c < 0;
    return rows[a.second].ID < rows[b.second].ID;
  };
  // Rows mostly come in this order already (as read, a few appended): then nothing moves.
  if (std::is_sorted(keys.begin(), keys.end(), less)) return;
  std::sort(keys.begin(), keys.end(), less);
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& k : keys) out.push_back(std::move(rows[k.second]));
  rows = std::move(out);
}

template <typename T, typename Order>
void sortRows(std::vector<T>& rows, Order order) {
  auto less = [&](const T& a, const T& b) {
    if (int c = order(a, b)) return c < 0;
    return a.ID < b.ID;
  };
  if (!std::is_sorted(rows.begin(), rows.end(), less)) std::sort(rows.begin(), rows.end(), less);
}

template <typename T, typename Order>
bool inOrder(const std::vector<T>& rows, Order order) {
  for (size_t i = 1; i < rows.size(); ++i) {
    if (order(rows[i - 1], rows[i]) > 0) return false;
  }
  return true;
}

std::string recordText(const store::TopologyGraph& g) {
  nlohmann::ordered_json j = g;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// This process's command line (a test binary and its filter, or a role), so that a
// line of the shared check file says which run wrote it.
std::string processCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(raw.begin(), raw.end(), '\0', ' ');
  while (!raw.empty() && raw.back() == ' ') raw.pop_back();
  if (raw.size() > 300) raw.resize(300);
  return raw;
}

}  // namespace

void sortLikeReadBack(store::TopologyGraph& g) {
  sortByAddress(g.Devices, [](const store::Device& d) -> const std::string& { return d.RouterID; });
  sortRows(g.Links, linkOrder);
  sortRows(g.StubNetworks, stubOrder);
  sortRows(g.Memberships, membershipOrder);
  sortByAddress(g.Interfaces, [](const store::Interface& i) -> const std::string& { return i.IPAddress; });
}

std::string_view outOfReadBackOrder(const store::TopologyGraph& g) {
  if (!inOrder(g.Devices, deviceOrder)) return "devices";
  if (!inOrder(g.Links, linkOrder)) return "links";
  if (!inOrder(g.StubNetworks, stubOrder)) return "stub networks";
  if (!inOrder(g.Memberships, membershipOrder)) return "memberships";
  if (!inOrder(g.Interfaces, interfaceOrder)) return "interfaces";
  return {};
}

Result<store::TopologyGraph> SnapshotPipeline::buildSnapshotRecord(const Context& ctx, snapshotState& st) {
  recordNotes& n = st.record;
  if (!n.complete) return Fail(Code::kInternal, "the area's stored state is not known in full");
  // Rows of the area that this snapshot did not renew may have been marked down or
  // swept by phase 2: they are read again as well.
  for (const auto& l : n.links) {
    if (!n.linksRenewed.contains(l.ID) && !n.linksRefreshed.contains(l.ID)) n.linksWritten.insert(l.ID);
  }
  for (const auto& s : n.stubs) {
    if (!n.stubsRenewed.contains(s.ID)) n.stubsWritten.insert(s.ID);
  }
  for (const auto& i : n.interfaces) {
    if (!n.interfacesRenewed.contains(i.ID)) n.interfacesWritten.insert(i.ID);
  }
  store::TopologyRowIDs ids;
  auto listed = [](const std::unordered_set<std::string>& set) {
    std::vector<std::string> out;
    out.reserve(set.size());
    for (const auto& id : set) {
      if (!id.empty()) out.push_back(id);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  ids.Devices = listed(n.devicesWritten);
  ids.Links = listed(n.linksWritten);
  ids.StubNetworks = listed(n.stubsWritten);
  ids.Memberships = listed(n.membershipsWritten);
  ids.Interfaces = listed(n.interfacesWritten);
  auto again = store_.GetTopologyRowsByIDs(ctx, st.areaUUID, ids);
  if (!again) return Fail(again.error());
  store::TopologyGraph& fresh = again->Rows;

  store::TopologyGraph g;
  g.Devices.reserve(n.devices.size() + fresh.Devices.size());
  for (auto& d : n.devices) {
    if (n.devicesWritten.contains(d.ID)) continue;
    if (auto it = n.devicesRenewed.find(d.ID); it != n.devicesRenewed.end()) {
      d.LastSeen = it->second.first;
      d.UpdatedAt = it->second.second;
    }
    g.Devices.push_back(std::move(d));
  }
  for (auto& d : fresh.Devices) g.Devices.push_back(std::move(d));

  g.Links.reserve(n.links.size() + fresh.Links.size());
  for (auto& l : n.links) {
    if (n.linksWritten.contains(l.ID)) continue;
    if (auto it = n.linksRefreshed.find(l.ID); it != n.linksRefreshed.end()) {
      g.Links.push_back(std::move(it->second));
      continue;
    }
    const auto& renewed = n.linksRenewed.at(l.ID);
    l.LastSeen = renewed.first;
    l.UpdatedAt = renewed.second;
    g.Links.push_back(std::move(l));
  }
  for (auto& l : fresh.Links) g.Links.push_back(std::move(l));

  g.StubNetworks.reserve(n.stubs.size() + fresh.StubNetworks.size());
  for (auto& s : n.stubs) {
    if (n.stubsWritten.contains(s.ID)) continue;
    s.LastSeen = n.stubsRenewed.at(s.ID);
    g.StubNetworks.push_back(std::move(s));
  }
  for (auto& s : fresh.StubNetworks) g.StubNetworks.push_back(std::move(s));

  const store::DeviceAreaMembership& area = again->AreaColumns;
  g.Memberships.reserve(n.memberships.size() + fresh.Memberships.size());
  for (auto& m : n.memberships) {
    if (n.membershipsWritten.contains(m.ID)) continue;
    m.AreaLabel = area.AreaLabel;
    m.AreaType = area.AreaType;
    m.Protocol = area.Protocol;
    m.ProcessID = area.ProcessID;
    m.ProtocolInstanceID = area.ProtocolInstanceID;
    m.AddressFamily = area.AddressFamily;
    g.Memberships.push_back(std::move(m));
  }
  for (auto& m : fresh.Memberships) g.Memberships.push_back(std::move(m));

  g.Interfaces.reserve(n.interfaces.size() + fresh.Interfaces.size());
  for (auto& i : n.interfaces) {
    if (n.interfacesWritten.contains(i.ID)) continue;
    const auto& renewed = n.interfacesRenewed.at(i.ID);
    i.FirstSeen = renewed.first;
    i.LastSeen = renewed.second;
    g.Interfaces.push_back(std::move(i));
  }
  for (auto& i : fresh.Interfaces) g.Interfaces.push_back(std::move(i));

  n.reset();  // moved from
  sortLikeReadBack(g);
  return g;
}

bool recordCheckEnabled() {
  const char* v = std::getenv("LANTIX_CHECK_SNAPSHOT_RECORDS");
  return v && *v;
}

void SnapshotPipeline::checkSnapshotRecord(const Context& ctx, const std::string& area_uuid,
                                           const store::TopologyGraph& built) {
  // Either read failing (the engine stopping cancels the context between the two)
  // leaves nothing whole to compare with.
  auto graph = store_.GetTopologyGraph(ctx, area_uuid);
  if (!graph) return;
  auto ifaces = store_.ListInterfacesByAreas(ctx, {area_uuid});
  if (!ifaces) return;
  graph->Interfaces = std::move(*ifaces);
  std::string verdict;
  if (auto list = outOfReadBackOrder(*graph); !list.empty()) {
    verdict = fmt::format("the read-back's order of its {} differs from the built record's", list);
  }
  sortLikeReadBack(*graph);
  // A shared router's management address and DNS name are also written outside this
  // area's phases (another area's snapshot, reverse DNS) and may have moved by the time
  // of the read-back: the built record keeps what these phases saw, so they are not
  // compared. Another area's snapshot also renews a shared router after this one
  // committed: a later last_seen/updated_at in the read-back is that renewal, an
  // earlier one would still be a difference.
  store::TopologyGraph compared = built;
  std::unordered_map<std::string, const store::Device*> readBack;
  for (const auto& d : graph->Devices) readBack.emplace(d.ID, &d);
  for (auto& d : compared.Devices) {
    auto it = readBack.find(d.ID);
    if (it == readBack.end()) continue;
    d.ManagementIP = it->second->ManagementIP;
    d.ManagementIPSource = it->second->ManagementIPSource;
    d.DNSName = it->second->DNSName;
    if (it->second->LastSeen > d.LastSeen) d.LastSeen = it->second->LastSeen;
    if (it->second->UpdatedAt > d.UpdatedAt) d.UpdatedAt = it->second->UpdatedAt;
  }
  const std::string want = recordText(*graph), got = recordText(built), seen = recordText(compared);
  if (want != seen) {
    size_t at = 0;
    while (at < want.size() && at < seen.size() && want[at] == seen[at]) ++at;
    const size_t from = at > 120 ? at - 120 : 0;
    verdict = fmt::format("differs at byte {} (read back: devices={} links={} stubs={} interfaces={}): read back "
                          "...{}... built ...{}...",
                          at, graph->Devices.size(), graph->Links.size(), graph->StubNetworks.size(),
                          graph->Interfaces.size(), want.substr(from, 600), seen.substr(from, 600));
  }
  // The record is written through the direct encoder: it must give the document
  // form's bytes for both the built record and the read-back.
  for (const store::TopologyGraph* g : {&built, static_cast<const store::TopologyGraph*>(&*graph)}) {
    std::string direct;
    const std::string& document = g == &built ? got : want;
    if (!store::AppendGraphJSON(direct, *g) || direct != document) {
      size_t at = 0;
      while (at < direct.size() && at < document.size() && direct[at] == document[at]) ++at;
      verdict += fmt::format("{}the direct encoding of the {} differs from its document form at byte {}",
                             verdict.empty() ? "" : "; ", g == &built ? "built record" : "read-back", at);
    }
  }
  recordChecks_.fetch_add(1);
  if (!verdict.empty()) {
    recordMismatches_.fetch_add(1);
    log_.Error("snapshot record built from the phases differs from the stored graph",
               {logging::String("area", area_uuid), logging::String("difference", verdict)});
  }
  const char* path = std::getenv("LANTIX_CHECK_SNAPSHOT_RECORDS");
  if (path && *path && std::strcmp(path, "1") != 0) {
    std::lock_guard lock(recordCheckMu_);
    std::ofstream out(path, std::ios::app);
    out << (verdict.empty() ? "same " : "DIFFERS ") << area_uuid << " devices=" << built.Devices.size()
        << " links=" << built.Links.size() << " stubs=" << built.StubNetworks.size()
        << " interfaces=" << built.Interfaces.size() << " process=" << processCommandLine()
        << (verdict.empty() ? "" : " " + verdict) << "\n";
  }
}

}  // namespace lantix::engine
