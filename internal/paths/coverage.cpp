/*
 * Compares a requested prefix with the networks known from stubs, interfaces, summaries and
 * external routes. It reports whether the exact prefix is known, the closest covering network, and
 * the longest match for one address inside the prefix. Rows are parsed and masked to their network
 * form before comparison, so host bits in a stored row do not matter. When a path carries a
 * longest-match note, a separate step explains it at the head of the explanation.
 */
#include "internal/paths/coverage.h"

#include <algorithm>
#include <bit>
#include <charconv>

namespace lantix::paths {

namespace {

struct Prefix {
  IPAddr addr;  // host bits as given
  int len = 0;
  int bits() const { return addr.Family == 4 ? 32 : 128; }
};

std::optional<Prefix> parsePrefix(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = ParseIPAddr(text.substr(0, slash));
  const std::string_view l = text.substr(slash + 1);
  int len = -1;
  auto [end, ec] = std::from_chars(l.data(), l.data() + l.size(), len);
  if (!a || !a->Zone.empty() || l.empty() || ec != std::errc() || end != l.data() + l.size() || len < 0 ||
      len > (a->Family == 4 ? 32 : 128))
    return std::nullopt;
  return Prefix{*a, len};
}

// The address with every bit from `len` on cleared.
IPAddr cut(IPAddr a, int len) {
  const int bytes = a.Family == 4 ? 4 : 16;
  for (int i = 0; i < bytes; ++i) {
    // Gives the number of leading bits to keep in this byte. For a length of 20 the four bytes
    // keep 8, 8, 4 and 0 bits; 0xff00 shifted right by 4 ends in 0xf0, which is the mask for the
    // third.
    const int keep = std::clamp(len - 8 * i, 0, 8);
    a.Bytes[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  a.Zone.clear();
  return a;
}

// The family test comes first, since an IPv4 and an IPv6 address could otherwise agree on the
// leading bytes.
bool contains(const Prefix& p, const IPAddr& a) {
  return a.Family == p.addr.Family && cut(a, p.len) == cut(p.addr, p.len);
}

std::string text(const Prefix& p) {
  return (p.addr.Family == 4 ? FormatIPv4(p.addr.Bytes.data()) : FormatIPv6(p.addr.Bytes.data())) + "/" +
         std::to_string(p.len);
}

}  // namespace

// Gives an empty string for bad, non-IPv4 or non-contiguous input. The offer step below discards
// such a string because it has no slash.
std::string networkOfIPMask(const std::string& ip, const std::string& mask) {
  auto a = ParseIPAddr(ip);
  auto m = ParseIPAddr(mask);
  if (!a || !m || a->Family != 4 || m->Family != 4) return "";
  const uint32_t bits = uint32_t(m->Bytes[0]) << 24 | uint32_t(m->Bytes[1]) << 16 | uint32_t(m->Bytes[2]) << 8 |
                        uint32_t(m->Bytes[3]);
  // The zero bits must form one run at the bottom: ~bits is then 2^k - 1.
  const uint32_t inv = ~bits;
  if ((inv & (inv + 1)) != 0) return "";
  const int len = std::popcount(bits);
  return text(Prefix{cut(*a, len), len});
}

bool deviceInEigrpScope(const PerAreaData& m, const std::string& device) {
  for (const auto& [area, g] : m.eigrpGraphs)
    for (const auto& d : g->Devices)
      if (d.ID == device) return true;
  return false;
}

prefixCoverage prefixCoverageFor(const PerAreaData& m, const std::string& source, const std::string& prefix,
                                 const std::string& chain_address, const std::vector<store::Interface>& interfaces,
                                 const std::vector<store::InterAreaRoute>& summaries,
                                 const std::vector<store::ExternalRoute>& externals) {
  prefixCoverage c;
  auto req = parsePrefix(prefix);
  if (!req) return c;
  // The chain address is used only if it lies inside the prefix. Without one, a full-length
  // request (/32 or /128) supplies its own address; a shorter prefix has no single address to look
  // up.
  if (auto a = ParseIPAddr(chain_address); a && a->Zone.empty() && contains(*req, *a)) {
    c.address = *a;
  } else if (chain_address.empty() && req->len == req->bits()) {
    c.address = req->addr;
  }
  c.addressMode = c.address.has_value() && !deviceInEigrpScope(m, source);
  int network_len = -1, longest_len = -1;
  auto offer = [&](std::string_view row, const char* kind) {
    auto p = parsePrefix(row);
    if (!p || p->addr.Family != req->addr.Family) return;
    const Prefix masked{cut(p->addr, p->len), p->len};
    if (masked.len == req->len && masked.addr == req->addr) {
      c.exact = true;
    } else if (masked.len <= req->len && contains(masked, req->addr) && masked.len > network_len) {
      network_len = masked.len;
      c.network = text(masked);
      c.kind = kind;
    }
    if (c.address && contains(masked, *c.address) && masked.len > longest_len) {
      longest_len = masked.len;
      c.longest = text(masked);
      c.longestKind = kind;
    }
  };
  for (const auto& [area, g] : m.graphs)
    for (const auto& s : g->StubNetworks) offer(s.Network, "stub network");
  for (const auto& i : interfaces) {
    // Interfaces with no area or in an EIGRP area are left out, so their subnets do not count as
    // covering networks here.
    if (i.AreaID.empty() || m.eigrpAreas.contains(i.AreaID)) continue;
    if (!i.Mask.empty()) offer(networkOfIPMask(i.IPAddress, i.Mask), "interface subnet");
    if (!i.IPv6Address.empty() && i.IPv6PrefixLen) {
      auto a = ParseIPAddr(i.IPv6Address);
      const int len = *i.IPv6PrefixLen;
      if (a && a->Family == 6 && len >= 0 && len <= 128) offer(text(Prefix{cut(*a, len), len}), "interface subnet");
    }
  }
  for (const auto& r : summaries) offer(r.Network, "inter-area summary");
  for (const auto& r : externals) offer(r.Network, "external route");
  return c;
}

// Does nothing without a note. The step goes in front of the existing ones, so they must be
// renumbered afterwards. Each call inserts another step, so call it once per path.
void prependLongestMatchStep(PathInfo* forward) {
  if (forward == nullptr || !forward->longestMatch) return;
  const longestMatchNote& n = *forward->longestMatch;
  RouteStep step;
  step.Description = "Longest match";
  step.Detail = "No route for exactly " + n.requested +
                " is in the current topology. Routers forward by longest match: for " + n.address +
                " the most specific route Lantix knows is " + n.network + " (" + n.kind + "), so the path below is for " +
                n.network + ". A router holding a more specific route that Lantix does not observe would forward "
                "differently.";
  forward->Explanation.insert(forward->Explanation.begin(), std::move(step));
  Renumber(forward->Explanation);
}

}  // namespace lantix::paths
