/*
 * Turns the varbinds of an MPLS tunnel table walk into one record per logical tunnel. Each cell
 * name is split into a column and four index numbers, and the cell's value is stored in the row of
 * that index. After the walk, a single pass over the ordered rows groups the instances of a tunnel
 * and merges them. The value decoders return nothing for input they cannot use, so a bad cell
 * leaves its field unset and does not stop the walk.
 */
#include "internal/snmp/mpls_te.h"

#include <charconv>

namespace lantix::snmp {

// The range is tested before the cast, so an unsigned 40000 is refused instead of wrapping to
// -25536.
std::optional<int16_t> snmpSmallInt(const client::Varbind& v) {
  if (const auto* i = std::get_if<int64_t>(&v.Val); i && *i >= -32768 && *i <= 32767) return static_cast<int16_t>(*i);
  // Has to stand before the unsigned branch, since a Counter64 holding 1 would otherwise pass.
  if (v.Type == client::ber::kCounter64) return std::nullopt;
  if (const auto* u = std::get_if<uint64_t>(&v.Val); u && *u <= 32767) return static_cast<int16_t>(*u);
  return std::nullopt;
}

std::optional<int64_t> snmpCount(const client::Varbind& v) {
  if (const auto* i = std::get_if<int64_t>(&v.Val)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&v.Val)) return static_cast<int64_t>(*u);
  return std::nullopt;
}

std::optional<std::string> snmpText(const client::Varbind& v, size_t limit) {
  const auto* s = std::get_if<std::string>(&v.Val);
  // An IpAddress value is also held as a string, so only the type tag tells it from text.
  if (!s || v.Type == client::ber::kIpAddress) return std::nullopt;
  // Fewer octets than the limit can never hold more code points than it.
  if (s->size() <= limit) return *s;
  std::string out;
  size_t points = 0, i = 0;
  while (i < s->size()) {
    // Tested only while octets remain, so a text of exactly `limit` code points leaves the loop
    // and is returned unchanged. With limit 3, "h\xc3\xa9llo" stops before the second l, after
    // four octets.
    if (points == limit) return out;  // cut
    unsigned char b = static_cast<unsigned char>((*s)[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two octets. A stray continuation
    // byte gets 0 and counts as bad.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s->size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>((*s)[i + k]) >> 6) == 2;
    if (ok) {
      out.append(*s, i, len);
      i += len;
    } else {
      // Only one octet is skipped, so decoding resumes at the next one, and each replaced octet
      // uses up one code point of the limit.
      out += "\xEF\xBF\xBD";
      i += 1;
    }
    ++points;
  }
  return *s;  // within the limit after all: the octets as they are
}

// Four octets of up to three digits and three dots need 15 characters, so the buffer suffices; no
// terminator is written because the string is built from the two pointers.
std::string u32ToIPv4(uint32_t v) {
  char buf[16];
  char* p = buf;
  for (int shift = 24; shift >= 0; shift -= 8) {
    p = std::to_chars(p, buf + sizeof buf, (v >> shift) & 0xff).ptr;
    if (shift > 0) *p++ = '.';
  }
  return std::string(buf, p);
}

namespace {

// Keeps the LSR IDs as numbers, which the row key needs for ordering; the dotted form is made only
// for the index.
struct rawCell {
  uint32_t column, tunnel, instance, ingress, egress;
};

std::optional<rawCell> splitTunnelOID(std::string_view name) {
  if (name.starts_with('.')) name.remove_prefix(1);
  // The length test guards the index access after it, and the dot test keeps a sibling such as an
  // entry ending in 2.10 from matching the prefix ending in 2.1.
  if (name.size() <= kMplsTunnelEntry.size() + 1 || !name.starts_with(kMplsTunnelEntry) ||
      name[kMplsTunnelEntry.size()] != '.')
    return std::nullopt;
  name.remove_prefix(kMplsTunnelEntry.size() + 1);
  uint32_t parts[5];
  const char* p = name.data();
  const char* end = name.data() + name.size();
  for (int i = 0; i < 5; ++i) {
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    uint64_t n = 0;
    auto [next, ec] = std::from_chars(p, end, n);
    // Parsing into 64 bits lets 4294967296 be read and then refused by the range test; a number
    // beyond 64 bits fails through `ec`.
    if (ec != std::errc() || n > UINT32_MAX) return std::nullopt;
    parts[i] = static_cast<uint32_t>(n);
    p = next;
    if (i < 4) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  // Refuses a sixth component or a trailing dot.
  if (p != end) return std::nullopt;
  return rawCell{parts[0], parts[1], parts[2], parts[3], parts[4]};
}

}  // namespace

std::optional<mplsTunnelCell> parseMplsTunnelOID(std::string_view name) {
  auto c = splitTunnelOID(name);
  if (!c) return std::nullopt;
  return mplsTunnelCell{c->column, {c->tunnel, c->instance, u32ToIPv4(c->ingress), u32ToIPv4(c->egress)}};
}

void addMplsTunnelCell(mplsTunnelRows& rows, const client::Varbind& v) {
  auto c = splitTunnelOID(v.Name);
  if (!c) return;
  // The row is created before the value is decoded, so an instance whose cells are all undecodable
  // still exists and can count as skipped in the merge.
  auto [it, fresh] = rows.try_emplace(mplsRowKey{c->tunnel, c->ingress, c->egress, c->instance});
  mplsInstanceRow& r = it->second;
  if (fresh) r.idx = {c->tunnel, c->instance, u32ToIPv4(c->ingress), u32ToIPv4(c->egress)};
  switch (c->column) {
    case 5:
      // Value and flag are set together and only on success; a later bad cell for the same column
      // leaves an earlier good value in place.
      if (auto t = snmpText(v, 255)) r.name = std::move(*t), r.hasName = true;
      break;
    case 10:
      if (auto n = snmpSmallInt(v)) r.role = *n, r.hasRole = true;
      break;
    case 12:
      if (auto n = snmpSmallInt(v)) r.sig = *n, r.hasSig = true;
      break;
    case 34:
      if (auto n = snmpSmallInt(v)) r.admin = *n, r.hasAdmin = true;
      break;
    case 35:
      if (auto n = snmpSmallInt(v)) r.oper = *n, r.hasOper = true;
      break;
    default:
      break;  // other columns only create the row
  }
}

// Relies on the key order, with the instance last: each group is one contiguous run, so every row
// is visited by one outer step and the output follows the map's order.
std::pair<std::vector<mplsMerged>, int> mergeMplsRows(const mplsTunnelRows& rows) {
  std::pair<std::vector<mplsMerged>, int> out{{}, 0};
  auto it = rows.begin();
  while (it != rows.end()) {
    // One group: the same tunnel, ingress and egress; instances in ascending order.
    auto end = it;
    const mplsRowKey& k = it->first;
    while (end != rows.end() && end->first.tunnel == k.tunnel && end->first.ingress == k.ingress &&
           end->first.egress == k.egress)
      ++end;
    const mplsInstanceRow* active = nullptr;
    const mplsInstanceRow* named = nullptr;
    const mplsInstanceRow* roled = nullptr;
    int16_t sig = 0;
    for (auto g = it; g != end; ++g) {
      const mplsInstanceRow& r = g->second;
      // Name, role and signalling protocol come from the lowest instance that has one; an empty
      // name or a protocol of 0 does not count.
      if (!named && r.hasName && !r.name.empty()) named = &r;
      if (!roled && r.hasRole) roled = &r;
      if (sig == 0 && r.hasSig) sig = r.sig;
      // Placed after the three lookups above, so an instance without an oper status can still
      // supply them though it cannot become active.
      if (!r.hasOper) continue;
      // Up beats not up; between equals the higher instance (later in the group) wins.
      if (!active || (r.oper == 1) >= (active->oper == 1)) active = &r;
    }
    int16_t role = 0;
    // The active instance's own role wins even when it is 0, which then skips the tunnel; another
    // instance's role is used only if the active one has none.
    if (active) role = active->hasRole ? active->role : roled ? roled->role : 0;
    if (!active || !active->hasAdmin || role == 0) {
      ++out.second;
    } else {
      out.first.push_back(mplsMerged{.TunnelIndex = active->idx.TunnelIndex,
                                     .Instance = active->idx.Instance,
                                     .Ingress = active->idx.Ingress,
                                     .Egress = active->idx.Egress,
                                     .Name = named ? named->name : std::string(),
                                     .Role = role,
                                     .Sig = sig,
                                     .Admin = active->admin,
                                     .Oper = active->oper});
    }
    it = end;
  }
  return out;
}

}  // namespace lantix::snmp
