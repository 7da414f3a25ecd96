// The OSPF link-state database of a scope of areas, rebuilt from what the store holds
// (devices, interfaces and stub networks for router and network LSAs, the route
// tables for summary, ASBR-summary and external LSAs), live or as it stood at a past
// time, each LSA with the header the collector stored for it when exactly one
// matches. The rebuilt entries point into the rows read, so a large area costs little
// more than the rows themselves.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>

#include "internal/api/handlers/graph_elements.h"
#include "internal/api/handlers/snapshot_merge.h"
#include "internal/api/handlers/views_handler.h"
#include "internal/store/collector.h"
#include "internal/store/helper_connections.h"
#include "internal/store/interfaces.h"
#include "internal/store/lsdb.h"
#include "internal/store/routes.h"
#include "internal/store/search.h"
#include "internal/store/snapshots.h"
#include "internal/store/stubs.h"

namespace lantix::api::handlers {

namespace {

// Used when the request gives no usable lsa_limit, and again in buildLSDB when a caller passes a
// limit below 1. The cap below applies to each LSA type separately, so one answer can hold up to
// six times the limit.
constexpr int64_t kDefaultLSALimit = 500;
// Enforced in GetLSDB only; buildLSDB takes any limit of 1 or more as given.
constexpr int64_t kMaxLSALimit = 5000;
// Seconds. HeaderJSON clamps the computed age to this, and the schema's maximum for ls_age repeats
// the number, so the two have to change together.
constexpr int kMaxAge = 3600;

// Goes out with answers for a past time: GetLSDB reads the headers with ListLSDBHeaders, which
// takes no time, while the other reads use their point-in-time forms.
constexpr std::string_view kAtNotice =
    "Topology and route LSAs reflect the selected time; LSA header metadata (age/seq/checksum) is not "
    "historized and shows live values.";

std::string_view CutPrefix(std::string_view ls_id) {
  size_t slash = ls_id.find('/');
  return slash == std::string_view::npos ? ls_id : ls_id.substr(0, slash);
}

}  // namespace

std::string lsdbHeaderKey(int type, std::string_view ls_id, std::string_view adv_router) {
  return fmt::format("{}:{}:{}", type, CutPrefix(ls_id), adv_router);
}

std::string appendixELSID(std::string_view prefix) {
  size_t slash = prefix.find('/');
  if (slash == std::string_view::npos) return {};
  std::string addr(prefix.substr(0, slash));
  std::string_view len_text = prefix.substr(slash + 1);
  // Two digits are enough for 0 to 32, and the bound also keeps the sum below from overflowing.
  if (len_text.empty() || len_text.size() > 2) return {};
  int len = 0;
  for (char c : len_text) {
    if (c < '0' || c > '9') return {};
    len = len * 10 + (c - '0');
  }
  if (len > 32) return {};
  in_addr a{};
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1) return {};
  // The host-bit mask in host byte order: /24 gives 0xffffffff >> 24 = 0xff. Length 32 needs its
  // own case because shifting a 32-bit value by 32 is undefined; it has no host bits, so the
  // address stays as it is.
  uint32_t host = len == 0 ? 0xffffffffu : (len == 32 ? 0u : (0xffffffffu >> len));
  // The address arrives in network byte order, so it is turned to host order before the mask is
  // applied and turned back for inet_ntop.
  uint32_t v = ntohl(a.s_addr) | host;
  a.s_addr = htonl(v);
  char out[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &a, out, sizeof out)) return {};
  return out;
}

std::string transitSegmentKey(std::string_view address, std::string_view mask) {
  std::string a(address), m(mask);
  in_addr a4{}, m4{};
  if (inet_pton(AF_INET, a.c_str(), &a4) == 1 && inet_pton(AF_INET, m.c_str(), &m4) == 1) {
    in_addr net{};
    // Both sides are in network byte order, and a bitwise AND works the same in either order, so
    // no conversion is needed.
    net.s_addr = a4.s_addr & m4.s_addr;
    char out[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &net, out, sizeof out);
    return std::string(out) + "/" + m;
  }
  // An IPv6 side: both in their 16-byte forms (an IPv4 text as the mapped address).
  auto sixteen = [](const std::string& s, in6_addr& out) {
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
      std::memset(&out, 0, sizeof out);
      // Bytes 10 and 11 set to 0xff after ten zero bytes make the ::ffff:a.b.c.d form; the IPv4
      // bytes follow from byte 12.
      out.s6_addr[10] = 0xff;
      out.s6_addr[11] = 0xff;
      std::memcpy(&out.s6_addr[12], &v4, 4);
      return true;
    }
    return inet_pton(AF_INET6, s.c_str(), &out) == 1;
  };
  in6_addr a6{}, m6{};
  if (!sixteen(a, a6) || !sixteen(m, m6)) return m;
  for (int i = 0; i < 16; ++i) a6.s6_addr[i] &= m6.s6_addr[i];
  char out[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a6, out, sizeof out);
  return std::string(out) + "/" + m;
}

// ---- the header lookup ----

namespace {

// Expects ls_id with its prefix length already cut, as SameKey does; an uncut id would hash to
// another slot and not be found. The mixing is deliberately uneven between the two strings: a
// router LSA has the same text in both, and a plain XOR of their hashes would cancel to zero for
// every router.
uint64_t KeyHash(int type, std::string_view ls_id, std::string_view adv_router) {
  std::hash<std::string_view> h;
  uint64_t v = h(ls_id);
  v = (v ^ (h(adv_router) + 0x9e3779b97f4a7c15ULL + (v << 6) + (v >> 2))) * 1099511628211ULL;
  return v ^ static_cast<uint64_t>(type) * 0xff51afd7ed558ccdULL;
}

// Only the stored header's id is cut here; the ls_id passed in must be cut already. The area is
// left out, because one slot gathers the headers of a key from all areas.
bool SameKey(const store::LSDBHeader& h, int type, std::string_view ls_id, std::string_view adv_router) {
  return h.LSAType == type && h.AdvRouter == adv_router && CutPrefix(h.LSID) == ls_id;
}

// Returns a power of two, so that hash & mask can stand in for a modulo, with room for n keys
// below the 4/5 fill limit of addArea. For n = 100 the loop looks for at least 126 and returns
// 128; the hundredth key checks 500 > 512 and does not grow the table.
size_t Capacity(size_t n) {
  size_t c = 16;
  while (c < n + n / 4 + 1) c <<= 1;
  return c;
}

}  // namespace

// A good estimate avoids rehashing. A low one only costs time, since addArea grows the table when
// it fills.
lsdbHeaderLookup::lsdbHeaderLookup(size_t expected) : slots_(Capacity(expected)) {}

// Doubles the table and places each used slot again. The stored hashes are reused and no keys are
// compared, since the slots already hold distinct keys. Slots are copied whole: their `more`
// values are indexes into more_, which is untouched here, so the chains stay valid.
void lsdbHeaderLookup::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.size() * 2, Slot{});
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (!s.first) continue;
    size_t i = s.hash & mask;
    while (slots_[i].first) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

// Linear probing from the hash's home slot. An empty slot ends the search, which works because
// entries are not removed one by one. The loop has no other bound: it relies on addArea keeping at
// least a fifth of the slots empty.
const lsdbHeaderLookup::Slot* lsdbHeaderLookup::find(uint64_t hash, int type, std::string_view ls_id,
                                                     std::string_view adv_router) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (!s.first) return nullptr;
    // The stored hash is compared first, so the strings are read only for likely matches.
    if (s.hash == hash && SameKey(*s.first, type, ls_id, adv_router)) return &s;
  }
}

// Files each header under its key, keeping per key the first header seen, a count, and the latest
// header of each area. Only pointers are stored, so the vector passed in must outlive the lookup
// and must not be resized meanwhile. Example: one key arriving from area A, then B, then A again
// leaves A's second header in the slot, B's in more_, and a count of 3.
void lsdbHeaderLookup::addArea(const std::vector<store::LSDBHeader>& headers) {
  for (const auto& h : headers) {
    // Grows before the probe, because growing moves the slots and would make an index found
    // earlier wrong. With 16 slots the 13th key triggers it: 13 * 5 = 65 > 64.
    if ((used_ + 1) * 5 > slots_.size() * 4) grow();
    const std::string_view ls_id = CutPrefix(h.LSID);
    const uint64_t hash = KeyHash(h.LSAType, ls_id, h.AdvRouter);
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i].first && !(slots_[i].hash == hash && SameKey(*slots_[i].first, h.LSAType, ls_id, h.AdvRouter)))
      i = (i + 1) & mask;
    Slot& s = slots_[i];
    if (!s.first) {
      // `first` stays fixed from here on, while `latest` may be replaced; -1 marks an empty chain
      // of further areas.
      s = Slot{hash, &h, &h, 1, -1};
      ++used_;
      continue;
    }
    // Counts repeats within one area as well as those from other areas, so unique() refuses a key
    // in both cases.
    ++s.count;
    // Within one area a later header of the key replaces the earlier one.
    if (s.latest->AreaID == h.AreaID) {
      s.latest = &h;
      continue;
    }
    // Walks the chain by the address of the index that leads to each node. When the area is not
    // found, `link` is left at the -1 that ends the chain, whether that is in the slot or in the
    // last node, and a new node can be hooked on there.
    int32_t* link = &s.more;
    while (*link >= 0 && more_[*link].latest->AreaID != h.AreaID) link = &more_[*link].next;
    if (*link >= 0) {
      more_[*link].latest = &h;
    } else {
      *link = static_cast<int32_t>(more_.size());
      // The index was written through `link` before this call on purpose: push_back may move
      // more_, and `link` may point into it.
      more_.push_back(More{&h, -1});
    }
  }
}

const store::LSDBHeader* lsdbHeaderLookup::exact(std::string_view area_id, int type, std::string_view ls_id,
                                                 std::string_view adv_router) const {
  auto in_area = [&](std::string_view id) -> const store::LSDBHeader* {
    const Slot* s = find(KeyHash(type, id, adv_router), type, id, adv_router);
    if (!s) return nullptr;
    // The slot holds the area that brought the key first; any other areas are in the chain.
    if (s->latest->AreaID == area_id) return s->latest;
    for (int32_t m = s->more; m >= 0; m = more_[m].next)
      if (more_[m].latest->AreaID == area_id) return more_[m].latest;
    return nullptr;
  };
  if (const auto* h = in_area(CutPrefix(ls_id))) return h;
  const std::string e = appendixELSID(ls_id);
  return e.empty() ? nullptr : in_area(e);
}

// For LSAs rebuilt from rows without an area to go by. With more than one header under the key
// there is no telling which belongs to the row, so it returns null rather than pick one. With a
// count of 1, `first` and `latest` are the same header.
const store::LSDBHeader* lsdbHeaderLookup::unique(int type, std::string_view ls_id,
                                                  std::string_view adv_router) const {
  const std::string_view id = CutPrefix(ls_id);
  const Slot* s = find(KeyHash(type, id, adv_router), type, id, adv_router);
  return s && s->count == 1 ? s->first : nullptr;
}

// ---- the rebuild ----

namespace {

// Rows of one kind grouped by device, keeping their order: offsets into `rows`.
template <typename T>
struct ByDevice {
  std::vector<uint32_t> start;  // per device index, plus one
  std::vector<const T*> rows;
};

// A counting sort in two passes: count the rows per device, turn the counts into offsets, then
// drop each row into place. Rows whose device is not in `index` are left out. The result points
// into `rows`, which must stay in place as long as the result is used.
template <typename T>
ByDevice<T> Group(const std::vector<T>& rows, const std::unordered_map<std::string_view, uint32_t>& index,
                  size_t devices) {
  ByDevice<T> g;
  g.start.assign(devices + 1, 0);
  // Remembers each row's device so the second pass needs no hash lookup; UINT32_MAX marks a row to
  // leave out.
  std::vector<uint32_t> of(rows.size(), UINT32_MAX);
  for (size_t i = 0; i < rows.size(); ++i) {
    auto it = index.find(rows[i].DeviceID);
    if (it == index.end()) continue;
    of[i] = it->second;
    // Counted one place further on, so that the running sum below leaves in start[d] the number of
    // rows before device d.
    ++g.start[it->second + 1];
  }
  // Counts of 2, 0 and 3 turn start from 0,2,0,3 into 0,2,2,5: device 0 has rows 0 to 1, device 1
  // none, device 2 rows 2 to 4.
  for (size_t d = 0; d < devices; ++d) g.start[d + 1] += g.start[d];
  g.rows.resize(g.start[devices]);
  // Write positions, one per device. They are a copy because start itself must keep the
  // beginnings.
  std::vector<uint32_t> fill(g.start.begin(), g.start.end() - 1);
  for (size_t i = 0; i < rows.size(); ++i)
    if (of[i] != UINT32_MAX) g.rows[fill[of[i]]++] = &rows[i];
  return g;
}

template <typename T, typename Id>
void SortAndCap(std::vector<T>& v, int64_t& full, int64_t limit, Id id) {
  full = static_cast<int64_t>(v.size());
  if (static_cast<int64_t>(v.size()) > limit) {
    // Orders only the part that is kept, which is cheaper than a full sort when a large area is
    // cut to a few hundred entries.
    std::partial_sort(v.begin(), v.begin() + limit, v.end(), [&](const T& a, const T& b) { return id(a) < id(b); });
    v.resize(static_cast<size_t>(limit));
  } else {
    std::sort(v.begin(), v.end(), [&](const T& a, const T& b) { return id(a) < id(b); });
  }
}

}  // namespace

// Rebuilds the six LSA lists from the rows and attaches stored headers. The entries hold pointers
// and views into the vectors `in` points to, so those must stay unchanged until the result has
// been turned into JSON. Everything is built in full first and cut to the limit last, so that the
// full counts are right.
LSDBResult buildLSDB(const LSDBInputs& in) {
  static const std::vector<store::Device> kNoDevices;
  static const std::vector<store::Interface> kNoInterfaces;
  static const std::vector<store::StubNetwork> kNoStubs;
  static const std::vector<store::InterAreaRoute> kNoInterArea;
  static const std::vector<store::ASBREntry> kNoASBR;
  static const std::vector<store::ExternalRouteEvidence> kNoExternal;
  const auto& devices = in.devices ? *in.devices : kNoDevices;
  const auto& ifaces = in.interfaces ? *in.interfaces : kNoInterfaces;
  const auto& stubs = in.stubs ? *in.stubs : kNoStubs;
  const auto& inter_area = in.inter_area ? *in.inter_area : kNoInterArea;
  const auto& asbr = in.asbr ? *in.asbr : kNoASBR;
  const auto& external = in.external ? *in.external : kNoExternal;

  LSDBResult r;
  // The total over all areas is an upper bound on the number of distinct keys, so the lookup does
  // not have to grow while it is filled.
  size_t header_count = 0;
  for (const auto* h : in.headers) header_count += h ? h->size() : 0;
  lsdbHeaderLookup lookup(header_count);
  for (const auto* h : in.headers)
    if (h) lookup.addArea(*h);

  // Display names; the entries hold views into `names`, which never grows after this.
  r.names.reserve(devices.size());
  std::unordered_map<std::string_view, uint32_t> device_index;
  std::unordered_map<std::string_view, std::string_view> name_of_router;
  device_index.reserve(devices.size());
  name_of_router.reserve(devices.size());
  for (size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
    r.names.push_back(resolveDisplayName(d.Hostname, d.DNSName, d.RouterID, in.name_mode, d.SystemID));
    // Keeps the first device when an ID occurs twice. The index serves both `devices` and r.names,
    // which run in parallel.
    device_index.try_emplace(d.ID, static_cast<uint32_t>(i));
  }
  // Here the last device with a given router ID wins, unlike the index above. It runs after
  // r.names is complete, since the map holds views of its strings.
  for (size_t i = 0; i < devices.size(); ++i) name_of_router[devices[i].RouterID] = r.names[i];
  // Falls back to the router ID itself when no device has it. That returned view points at the
  // caller's text, so callers pass fields of the input rows and not temporaries.
  auto router_name = [&](std::string_view router_id) -> std::string_view {
    auto it = name_of_router.find(router_id);
    return it == name_of_router.end() ? router_id : it->second;
  };

  const auto if_by_device = Group(ifaces, device_index, devices.size());
  const auto stub_by_device = Group(stubs, device_index, devices.size());

  // Router LSAs.
  r.router_lsas.reserve(devices.size());
  // The exact number of links the loop below adds, one per stub row and one per interface with a
  // peer; rows of unknown devices were dropped by Group.
  size_t link_total = stub_by_device.rows.size();
  for (const auto* i : if_by_device.rows) link_total += i->PeerID.empty() ? 0 : 1;
  r.links.reserve(link_total);
  for (size_t d = 0; d < devices.size(); ++d) {
    RouterLSA lsa;
    lsa.device = &devices[d];
    lsa.hostname = r.names[d];
    // All routers share one link array, each owning a contiguous run of it: its interface links
    // first, then its stubs. A router with neither gets a run of length 0.
    lsa.first_link = static_cast<uint32_t>(r.links.size());
    for (uint32_t k = if_by_device.start[d]; k < if_by_device.start[d + 1]; ++k) {
      const auto& i = *if_by_device.rows[k];
      // An interface without a peer adds no link.
      if (i.PeerID.empty()) continue;
      r.links.push_back(RouterLSALink{&i, nullptr});
    }
    for (uint32_t k = stub_by_device.start[d]; k < stub_by_device.start[d + 1]; ++k)
      r.links.push_back(RouterLSALink{nullptr, stub_by_device.rows[k]});
    lsa.link_count = static_cast<uint32_t>(r.links.size()) - lsa.first_link;
    // Type 1 LSAs carry the originating router's ID as their link state ID, hence the same value
    // twice. No area is given, so a router with headers in two areas gets none.
    lsa.header = lookup.unique(1, devices[d].RouterID, devices[d].RouterID);
    r.router_lsas.push_back(lsa);
  }

  // Network LSAs: one per designated router and transit segment.
  {
    // Maps "peer|network/mask" to a position in r.network_lsas. A position is stored because a
    // pointer would go stale when that vector grows.
    std::unordered_map<std::string, size_t> segment_of;
    for (const auto& i : ifaces) {
      if (i.PeerID.empty() || i.LinkType != store::kLinkTypeTransit) continue;
      std::string key = i.PeerID;
      key.push_back('|');
      key += transitSegmentKey(i.IPAddress, i.Mask);
      auto [it, fresh] = segment_of.try_emplace(std::move(key), r.network_lsas.size());
      if (fresh) {
        NetworkLSA n;
        // Provisional: the address of whichever interface came first, kept only if the designated
        // router's own interface does not turn up.
        n.link_state_id = i.IPAddress;
        n.adv_router = i.PeerID;
        n.hostname = router_name(i.PeerID);
        n.network_mask = i.Mask;
        r.network_lsas.push_back(std::move(n));
      }
      // Taken after the push_back, which may have moved the entries.
      NetworkLSA& n = r.network_lsas[it->second];
      auto dev = device_index.find(i.DeviceID);
      // A row of an unknown device still creates its segment but has no router ID to attach.
      if (dev == device_index.end()) continue;
      std::string_view rid = devices[dev->second].RouterID;
      // Parallel interfaces of one router on the same segment list it once.
      if (std::find(n.attached_routers.begin(), n.attached_routers.end(), rid) == n.attached_routers.end())
        n.attached_routers.push_back(rid);
      // The designated router's own interface names the segment.
      if (rid == i.PeerID) n.link_state_id = i.IPAddress;
    }
    for (auto& n : r.network_lsas) {
      // The designated router belongs to its own segment even when no interface row of it was
      // read.
      if (std::find(n.attached_routers.begin(), n.attached_routers.end(), n.adv_router) == n.attached_routers.end())
        n.attached_routers.push_back(n.adv_router);
      std::sort(n.attached_routers.begin(), n.attached_routers.end());
      // Done after all interfaces have been seen, because link_state_id, part of the lookup key,
      // can change up to the last row.
      n.header = lookup.unique(2, n.link_state_id, n.adv_router);
    }
  }

  r.summary_lsas.reserve(inter_area.size());
  // Summary, ASBR-summary and external rows name their area, so exact() can be used even when
  // several areas hold the same key.
  for (const auto& ia : inter_area)
    r.summary_lsas.push_back(
        SummaryLSAEntry{&ia, router_name(ia.AdvRouter), lookup.exact(ia.AreaID, 3, ia.Network, ia.AdvRouter)});
  r.asbr_summaries.reserve(asbr.size());
  for (const auto& e : asbr)
    r.asbr_summaries.push_back(
        ASBRSummaryEntry{&e, router_name(e.AdvRouter), lookup.exact(e.AreaID, 4, e.ASBRID, e.AdvRouter)});
  for (const auto& x : external) {
    // The NSSA flag picks both the LSA type looked up and the list the entry goes to.
    ExternalLSAEntry e{&x, router_name(x.AdvRouter), lookup.exact(x.AreaID, x.IsNSSA ? 7 : 5, x.Network, x.AdvRouter)};
    (x.IsNSSA ? r.nssa_externals : r.external_lsas).push_back(e);
  }

  const int64_t limit = in.lsa_limit < 1 ? kDefaultLSALimit : in.lsa_limit;
  // Cutting the routers leaves r.links alone: the kept entries still index their own runs, and
  // those of dropped routers are just not read.
  SortAndCap(r.router_lsas, r.router_full, limit, [](const RouterLSA& l) { return std::string_view(l.device->RouterID); });
  SortAndCap(r.network_lsas, r.network_full, limit, [](const NetworkLSA& l) { return l.link_state_id; });
  SortAndCap(r.summary_lsas, r.summary_full, limit,
             [](const SummaryLSAEntry& l) { return std::string_view(l.route->Network); });
  SortAndCap(r.asbr_summaries, r.asbr_full, limit,
             [](const ASBRSummaryEntry& l) { return std::string_view(l.entry->ASBRID); });
  SortAndCap(r.external_lsas, r.external_full, limit,
             [](const ExternalLSAEntry& l) { return std::string_view(l.route->Network); });
  SortAndCap(r.nssa_externals, r.nssa_full, limit,
             [](const ExternalLSAEntry& l) { return std::string_view(l.route->Network); });
  return r;
}

// ---- the answer ----

namespace {

// Needs a non-null header; PutHeader makes that check.
json HeaderJSON(const store::LSDBHeader* h, Time now) {
  json j;
  j["seq_number"] = h->SeqNumber;
  j["checksum"] = h->Checksum;
  j["options"] = h->Options;
  auto since = std::chrono::duration_cast<std::chrono::seconds>(now - h->UpdatedAt).count();
  // The stored age is as of UpdatedAt, so the time since is added: 100 recorded 50 seconds ago
  // gives 150, and 3590 recorded 60 seconds ago is clamped to 3600. The lower bound covers an
  // UpdatedAt later than `now`.
  int64_t age = static_cast<int64_t>(h->LSAge) + since;
  j["ls_age"] = std::clamp<int64_t>(age, 0, kMaxAge);
  j["updated_at"] = FormatRFC3339(h->UpdatedAt);
  return j;
}

// Without a header the key is left out altogether, not set to null, as the schema promises.
void PutHeader(json& j, const store::LSDBHeader* h, Time now) {
  if (h) j["header"] = HeaderJSON(h, now);
}

// Shared by types 3 and 4, whose entries differ only in what the id means: a network or a router
// ID.
json SummaryJSON(std::string_view id, std::string_view adv, std::string_view hostname, int64_t metric, Time last_seen,
                 const store::LSDBHeader* header, Time now) {
  json j;
  j["link_state_id"] = id;
  j["adv_router"] = adv;
  j["hostname"] = hostname;
  j["metric"] = metric;
  j["last_seen"] = FormatRFC3339(last_seen);
  PutHeader(j, header, now);
  return j;
}

// Shared by types 5 and 7. A missing forwarding address becomes an empty string because fwd_addr
// is a required field, whereas reported_by_collector_id and routing_exclusion are left out when
// not set.
json ExternalJSON(const ExternalLSAEntry& e, Time now) {
  const auto& x = *e.route;
  json j;
  j["link_state_id"] = x.Network;
  j["adv_router"] = x.AdvRouter;
  j["hostname"] = e.hostname;
  j["metric_type"] = x.MetricType;
  j["metric"] = x.Metric;
  j["fwd_addr"] = x.FwdAddr.value_or("");
  j["tag"] = x.Tag;
  j["last_seen"] = FormatRFC3339(x.LastSeen);
  PutHeader(j, e.header, now);
  j["area_id"] = x.AreaID;
  j["area_type"] = x.AreaType;
  j["area_type_source"] = x.AreaTypeSource;
  if (x.ReportedByCollectorID) j["reported_by_collector_id"] = *x.ReportedByCollectorID;
  if (!x.RoutingExclusion.empty()) j["routing_exclusion"] = x.RoutingExclusion;
  return j;
}

}  // namespace

// Turns the result into the response body. It follows the pointers in `r`, so the rows behind it
// must still exist. An empty result gives zero counts and empty arrays, so clients find the same
// keys either way.
json lsdbResponseJSON(const LSDBResult& r, std::string_view notice, Time now) {
  json summary;
  summary["router_lsas"] = r.router_lsas.size();
  summary["network_lsas"] = r.network_lsas.size();
  summary["summary_lsas"] = r.summary_lsas.size();
  summary["asbr_summaries"] = r.asbr_summaries.size();
  summary["external_lsas"] = r.external_lsas.size();
  summary["nssa_externals"] = r.nssa_externals.size();
  // Adds up the counts before the cut. With 1200 router LSAs and a limit of 500, router_lsas is
  // 500, router_lsas_full is 1200, and the total includes the 1200.
  summary["total"] = r.router_full + r.network_full + r.summary_full + r.asbr_full + r.external_full + r.nssa_full;
  // Writes the full count only for a type that was cut, so the key's presence tells a client that
  // its list is incomplete.
  auto full = [&](const char* key, int64_t n, size_t kept) {
    if (n > static_cast<int64_t>(kept)) summary[key] = n;
  };
  full("router_lsas_full", r.router_full, r.router_lsas.size());
  full("network_lsas_full", r.network_full, r.network_lsas.size());
  full("summary_lsas_full", r.summary_full, r.summary_lsas.size());
  full("asbr_summaries_full", r.asbr_full, r.asbr_summaries.size());
  full("external_lsas_full", r.external_full, r.external_lsas.size());
  full("nssa_externals_full", r.nssa_full, r.nssa_externals.size());

  json j;
  j["summary"] = std::move(summary);
  if (!notice.empty()) j["notice"] = notice;

  json routers = json::array();
  for (const auto& l : r.router_lsas) {
    json e;
    e["link_state_id"] = l.device->RouterID;
    e["adv_router"] = l.device->RouterID;
    e["device_id"] = l.device->ID;
    e["hostname"] = l.hostname;
    e["is_abr"] = l.device->IsABR;
    e["is_asbr"] = l.device->IsASBR;
    e["link_count"] = l.link_count;
    json links = json::array();
    for (uint32_t k = l.first_link; k < l.first_link + l.link_count; ++k) {
      const auto& link = r.links[k];
      json lj;
      // buildLSDB sets exactly one of the two pointers in each link, so a null iface means that
      // stub is set.
      if (const auto* i = link.iface) {
        // An interface row with no link type is shown as a transit link.
        lj["link_type"] = i->LinkType.empty() ? store::kLinkTypeTransit : std::string_view(i->LinkType);
        lj["link_id"] = i->PeerID;
        lj["link_data"] = i->IPAddress;
        lj["metric"] = i->Cost;
        if (!i->IfName.empty()) lj["if_name"] = i->IfName;
      } else {
        lj["link_type"] = "stub";
        lj["link_id"] = link.stub->Network;
        lj["link_data"] = link.stub->Network;
        lj["metric"] = link.stub->Cost;
      }
      links.push_back(std::move(lj));
    }
    e["links"] = std::move(links);
    e["last_seen"] = FormatRFC3339(l.device->LastSeen);
    PutHeader(e, l.header, now);
    routers.push_back(std::move(e));
  }
  j["router_lsas"] = std::move(routers);

  json networks = json::array();
  for (const auto& n : r.network_lsas) {
    json e;
    e["link_state_id"] = n.link_state_id;
    e["adv_router"] = n.adv_router;
    e["hostname"] = n.hostname;
    e["network_mask"] = n.network_mask;
    json attached = json::array();
    for (auto a : n.attached_routers) attached.push_back(a);
    e["attached_routers"] = std::move(attached);
    PutHeader(e, n.header, now);
    networks.push_back(std::move(e));
  }
  j["network_lsas"] = std::move(networks);

  json summaries = json::array(), asbrs = json::array(), ext = json::array(), nssa = json::array();
  for (const auto& s : r.summary_lsas)
    summaries.push_back(SummaryJSON(s.route->Network, s.route->AdvRouter, s.hostname, s.route->Metric,
                                    s.route->LastSeen, s.header, now));
  for (const auto& s : r.asbr_summaries)
    asbrs.push_back(SummaryJSON(s.entry->ASBRID, s.entry->AdvRouter, s.hostname, s.entry->Metric, s.entry->LastSeen,
                                s.header, now));
  for (const auto& e : r.external_lsas) ext.push_back(ExternalJSON(e, now));
  for (const auto& e : r.nssa_externals) nssa.push_back(ExternalJSON(e, now));
  j["summary_lsas"] = std::move(summaries);
  j["asbr_summaries"] = std::move(asbrs);
  j["external_lsas"] = std::move(ext);
  j["nssa_externals"] = std::move(nssa);
  return j;
}

// ---- GET /lsdb ----

namespace {

// The LSA header every kind of LSA carries when one was recorded, and the external
// LSA (type 5 and type 7 alike), put in for "{header}" and "{external}" of a schema.
constexpr std::string_view kLSAHeaderSchema = R"("header":{"type":"object",
    "description":"The LSA header as last flooded; absent when none was recorded.",
    "required":["seq_number","checksum","options","ls_age","updated_at"],"properties":{
    "seq_number":{"type":"integer"},"checksum":{"type":"integer"},"options":{"type":"integer"},
    "ls_age":{"type":"integer","minimum":0,"maximum":3600,"description":"Seconds, aged to now."},
    "updated_at":{"type":"string","format":"date-time"}}})";
// Contains "{header}" itself, which is why WithLSASchemas has to fill the placeholders in a fixed
// order.
constexpr std::string_view kExternalLSASchema = R"({"type":"object","required":["link_state_id","adv_router","hostname","metric_type","metric","fwd_addr","tag",
                        "last_seen","area_id","area_type","area_type_source"],"properties":{
                      "link_state_id":{"type":"string","description":"The external network."},"adv_router":{"type":"string"},
                      "hostname":{"type":"string"},"metric_type":{"type":"integer","enum":[1,2]},"metric":{"type":"integer"},
                      "fwd_addr":{"type":"string","description":"Empty without a forwarding address."},"tag":{"type":"integer"},
                      "last_seen":{"type":"string","format":"date-time"},{header},
                      "area_id":{"type":"string","format":"uuid"},"area_type":{"type":"string"},
                      "area_type_source":{"type":"string","enum":["operator_declared","unknown"]},
                      "reported_by_collector_id":{"type":"string"},
                      "routing_exclusion":{"type":"string","enum":["type5_area_type_conflict"],
                        "description":"Why routing leaves the route out (a type-5 LSA in an area whose type forbids it)."}}})";

// Replaces every occurrence. The search resumes after the inserted text, so a replacement that
// contained the placeholder's name would not be expanded again without end.
std::string FillPlaceholder(std::string text, std::string_view name, std::string_view with) {
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + with.size()))
    text.replace(at, name.size(), with);
  return text;
}

// "{external}" goes in first, since its text brings in another "{header}"; the other way round,
// that one would stay in the schema unfilled.
std::string WithLSASchemas(std::string text) {
  return FillPlaceholder(FillPlaceholder(std::move(text), "{external}", kExternalLSASchema), "{header}", kLSAHeaderSchema);
}

}  // namespace

// It decodes every LSA of an area: heavy.
const Endpoint ViewsHandler::kGetLSDB = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
.summary = "The OSPF link-state database of a scope, live or at a past instant",
    .params = Params({kScopeParams(), kAtParams(),
        {{.name = "lsa_limit", .type = ParamType::kInteger,
           .description = "At most this many LSAs; below 1 or not a number: 500, above 5000: 5000.",
           .default_value = "500", .minimum = 1, .maximum = 5000, .lenient = true}}}),
    .answers = {{.status = 200,
                 .description = "The scope's LSAs by type (at most lsa_limit of each), their counts (with the full "
                                "count beside a type cut short), and a notice when the answer is partial.",
                 .schema = httpd::Object(WithLSASchemas(R"("summary":{"type":"object",
                      "required":["router_lsas","network_lsas","summary_lsas","asbr_summaries","external_lsas",
                        "nssa_externals","total"],
                      "properties":{"router_lsas":{"type":"integer"},"network_lsas":{"type":"integer"},
                        "summary_lsas":{"type":"integer"},"asbr_summaries":{"type":"integer"},
                        "external_lsas":{"type":"integer"},"nssa_externals":{"type":"integer"},
                        "total":{"type":"integer"},"router_lsas_full":{"type":"integer"},
                        "network_lsas_full":{"type":"integer"},"summary_lsas_full":{"type":"integer"},
                        "asbr_summaries_full":{"type":"integer"},"external_lsas_full":{"type":"integer"},
                        "nssa_externals_full":{"type":"integer"}}},
                    "notice":{"type":"string"},
                    "router_lsas":{"type":"array","items":{"type":"object",
                      "required":["link_state_id","adv_router","device_id","hostname","is_abr","is_asbr","link_count",
                        "links","last_seen"],
                      "properties":{"link_state_id":{"type":"string"},"adv_router":{"type":"string"},
                        "device_id":{"type":"string"},"hostname":{"type":"string"},"is_abr":{"type":"boolean"},
                        "is_asbr":{"type":"boolean"},"link_count":{"type":"integer"},
                        "links":{"type":"array","items":{"type":"object",
                          "required":["link_type","link_id","link_data","metric"],
                          "properties":{"link_type":{"type":"string"},"link_id":{"type":"string"},
                            "link_data":{"type":"string"},"metric":{"type":"integer"},"if_name":{"type":"string"}}}},
                        "last_seen":{"type":"string","format":"date-time"},{header}}}},
                    "network_lsas":{"type":"array","items":{"type":"object",
                      "required":["link_state_id","adv_router","hostname","network_mask","attached_routers"],
                      "properties":{"link_state_id":{"type":"string"},"adv_router":{"type":"string"},
                        "hostname":{"type":"string"},"network_mask":{"type":"string"},
                        "attached_routers":{"type":"array","items":{"type":"string"}},{header}}}},
                    "summary_lsas":{"type":"array","description":"Type 3.","items":{"type":"object","required":["link_state_id","adv_router","hostname","metric","last_seen"],"properties":{
                      "link_state_id":{"type":"string","description":"The summarised network."},"adv_router":{"type":"string"},
                      "hostname":{"type":"string","description":"The advertising router's display name."},
                      "metric":{"type":"integer"},"last_seen":{"type":"string","format":"date-time"},
                      {header}}}},
                    "asbr_summaries":{"type":"array","description":"Type 4.","items":{"type":"object","required":["link_state_id","adv_router","hostname","metric","last_seen"],"properties":{
                      "link_state_id":{"type":"string","description":"The AS boundary router's router ID."},"adv_router":{"type":"string"},
                      "hostname":{"type":"string","description":"The advertising router's display name."},
                      "metric":{"type":"integer"},"last_seen":{"type":"string","format":"date-time"},
                      {header}}}},
                    "external_lsas":{"type":"array","description":"Type 5.","items":{external}},
                    "nssa_externals":{"type":"array","description":"Type 7.","items":{external}})"),
                                         {"summary", "router_lsas", "network_lsas", "summary_lsas", "asbr_summaries",
                                          "external_lsas", "nssa_externals"})}},
    .errors = {400, 500},
};

// Resolves the scope, time and limit, reads the rows and headers side by side, rebuilds the
// database and writes it. The rows live in locals of this function and the result points into
// them, so the JSON has to be built before it returns.
void ViewsHandler::GetLSDB(Request& req, Response& res) {
  const Input args(req, kGetLSDB);
  auto ids = resolveAreaIDs(res, args);
  if (!ids) return;
  // Read once, so that the time parameter and all header ages in the answer refer to the same
  // instant.
  const Time now = opts_.clock();
  auto at = parseAtParam(res, args, now);
  if (!at) return;
  int64_t limit = kDefaultLSALimit;
  if (auto v = args.Query("lsa_limit"); v && !v->empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // The whole text must be a number of 1 or more: "200" is used, "9000" becomes 5000, while
    // "abc", "20x" and "0" leave the default of 500 and raise no error.
    if (ec == std::errc() && end == v->data() + v->size() && n >= 1) limit = std::min(n, kMaxLSALimit);
  }
  // A scope without areas is answered with an empty database, before any read of the store.
  if (ids->empty()) return writeJSON(res, 200, lsdbResponseJSON(LSDBResult{}, {}, now));

  const Context& ctx = req.ctx;
  // A default-constructed time stands for the live view.
  const bool past = *at != Time{};
  // The reads do not depend on each other: they run side by side, as many at once as
  // the request has helper connections for, and the first failure in the order below
  // answers.
  store::TopologyGraph graph;
  std::vector<store::Interface> ifaces;
  std::vector<store::StubNetwork> stubs;
  std::vector<store::InterAreaRoute> inter_area;
  std::vector<store::ASBREntry> asbr;
  std::vector<store::ExternalRouteEvidence> external;
  // Sized up front to one vector per area, so the addresses handed to the lookup later stay put.
  std::vector<std::vector<store::LSDBHeader>> headers(ids->size());
  struct Failure {
    std::optional<Error> err;
    std::string_view phrase;
  };
  // One slot per read, numbered in the order the reads are added. Each read writes only its own
  // slot and its own destination, so they need no lock. A new read needs a new slot here.
  std::vector<Failure> failures(7);
  // Moves a successful result into its destination, or records the error with the phrase that will
  // be reported. On failure the destination stays as it was.
  auto take = [](auto result, auto& into, Failure& f, std::string_view phrase) {
    if (!result) {
      f = Failure{result.error(), phrase};
      return;
    }
    into = std::move(*result);
  };
  {
    std::vector<std::function<void()>> reads;
    reads.reserve(failures.size());
    if (!past) {
      // Only the graph's devices are used: read them without its links and stubs.
      reads.emplace_back([&] {
        take(stores_.search.ListDevicesOfAreas(ctx, *ids), graph.Devices, failures[0], "get topology graph for LSDB");
      });
      reads.emplace_back([&] {
        take(stores_.interfaces.ListInterfacesByAreas(ctx, *ids), ifaces, failures[1], "list interfaces for LSDB");
      });
      reads.emplace_back([&] {
        take(stores_.stubs.ListStubNetworksByAreas(ctx, *ids), stubs, failures[2], "list stub networks for LSDB");
      });
      reads.emplace_back([&] {
        take(stores_.routes.ListInterAreaRoutesByAreas(ctx, *ids), inter_area, failures[3],
             "list inter-area routes for LSDB");
      });
      reads.emplace_back([&] {
        take(stores_.routes.ListASBREntriesByAreas(ctx, *ids), asbr, failures[4], "list ASBR entries for LSDB");
      });
      reads.emplace_back([&] {
        take(stores_.search.ListExternalRouteEvidence(ctx, *ids, Time{}), external, failures[5],
             "list external routes for LSDB");
      });
    } else {
      const Time t = *at;
      reads.emplace_back([&, t] {
        // A past view takes its devices from the stored snapshots nearest to the time, merged into
        // one graph for the scope; it does not use the take helper because the result needs that
        // merge first.
        auto snaps = stores_.snapshots.GetNearestSnapshotMulti(ctx, *ids, t);
        if (!snaps) {
          failures[0] = Failure{snaps.error(), "get snapshots for LSDB"};
          return;
        }
        graph = mergeSnapshots(*snaps);
      });
      reads.emplace_back([&, t] {
        take(stores_.interfaces.ListInterfacesByAreasAt(ctx, *ids, t), ifaces, failures[1],
             "list interfaces for LSDB at");
      });
      reads.emplace_back([&, t] {
        take(stores_.stubs.ListStubNetworksByAreasAt(ctx, *ids, t), stubs, failures[2],
             "list stub networks for LSDB at");
      });
      reads.emplace_back([&, t] {
        take(stores_.routes.ListInterAreaRoutesByAreasAt(ctx, *ids, t), inter_area, failures[3],
             "list inter-area routes for LSDB at");
      });
      reads.emplace_back([&, t] {
        take(stores_.routes.ListASBREntriesByAreasAt(ctx, *ids, t), asbr, failures[4], "list ASBR entries for LSDB at");
      });
      reads.emplace_back([&, t] {
        take(stores_.search.ListExternalRouteEvidence(ctx, *ids, t), external, failures[5],
             "list external routes for LSDB at");
      });
    }
    // The headers area by area, in scope order, on one more thread.
    reads.emplace_back([&] {
      for (size_t k = 0; k < ids->size(); ++k) {
        take(stores_.lsdb.ListLSDBHeaders(ctx, (*ids)[k]), headers[k], failures[6], "list LSDB headers");
        // Stops at the first area that fails, so a later area's error cannot replace it in the
        // shared slot.
        if (failures[6].err) return;
      }
    });
    // Side by side on the helper connections the request may take, the rest in line.
    store::RunSideBySide(ctx, reads.size(), 0, [&](size_t, size_t i) {
      // Each read leaves its error in its slot, so the callback returns true whether or not the
      // read failed.
      reads[i]();
      return true;
    });
  }  // every read has ended here
  // Checks the slots in their fixed order, so when several reads fail the reported one does not
  // depend on which finished first.
  for (const auto& f : failures)
    if (f.err) return writeInternalError(res, *f.err, f.phrase);

  LSDBInputs in;
  in.devices = &graph.Devices;
  in.interfaces = &ifaces;
  in.stubs = &stubs;
  in.inter_area = &inter_area;
  in.asbr = &asbr;
  in.external = &external;
  // Area order is kept from the scope, which makes the lookup's choice of first header the same
  // from one request to the next.
  for (const auto& h : headers) in.headers.push_back(&h);
  in.name_mode = displayNameMode(ctx);
  in.lsa_limit = limit;
  const LSDBResult r = buildLSDB(in);

  std::string notice = past ? std::string(kAtNotice) : std::string();
  // A failure of this count does not fail the request: the database is still returned, just
  // without the warning. When the view is also a past one, both notices go out, joined by a space.
  if (auto truncated = stores_.collectors.CountLSDBTruncatedAreas(ctx, *ids); truncated && *truncated > 0) {
    if (!notice.empty()) notice += " ";
    notice += fmt::format(
        "{} area(s) in this scope are running on an INCOMPLETE LSDB: the recorder's SNMP walk was cut short even "
        "at minimum request size. Counts and routes below understate the real database.",
        *truncated);
  }
  writeJSON(res, 200, lsdbResponseJSON(r, notice, now));
}

}  // namespace lantix::api::handlers
