/*
 * Settles the address family of a path request in separate steps that share no state. Two of them
 * work on text alone and hand back a refusal string, empty when nothing conflicts. The last one
 * reads area memberships from the store, reduces each end to a pair of IPv4/IPv6 flags, picks one
 * common family and filters the caller's area list by it. Failure there is told by an outcome
 * number, with the area list left empty.
 */
#include "internal/paths/request.h"

#include <charconv>

#include "internal/base/ipaddr.h"

namespace lantix::paths {

namespace {

bool isV6(const std::string& s) { return s.find(':') != std::string::npos; }

}  // namespace

std::string protocolFamilyConflict(const std::string& protocol, const std::string& source_addr,
                                   const std::string& dest_addr, const std::string& prefix, const std::string& af) {
  // Both flags can end up set: af "ipv4" with a source of "2001:db8::1" sets v4 and v6, and then
  // either OSPF version is refused. Other protocols pass whatever the flags say.
  bool v4 = af == "ipv4", v6 = af == "ipv6";
  for (const std::string* s : {&source_addr, &dest_addr, &prefix}) {
    if (s->empty()) continue;
    (isV6(*s) ? v6 : v4) = true;
  }
  if (protocol == "ospfv2" && v6)
    return "no path possible — protocol ospfv2 carries no IPv6; select OSPFv3 or clear the IPv6 address";
  if (protocol == "ospfv3" && v4)
    return "no path possible — protocol ospfv3 carries no IPv4; select OSPFv2 or clear the IPv4 address";
  return "";
}

RequestPrefix checkRequestPrefix(const std::string& prefix, const std::string& af, const std::string& source_addr,
                                 const std::string& dest_addr, std::string* refusal) {
  refusal->clear();
  // The early returns hand this back unchanged: text as given, empty family and no refusal, so bad
  // syntax is not reported as a family conflict.
  RequestPrefix out{prefix, ""};
  const auto slash = prefix.find('/');
  if (slash == std::string::npos) return out;
  auto addr = ParseIPAddr(std::string_view(prefix).substr(0, slash));
  const std::string_view len_text = std::string_view(prefix).substr(slash + 1);
  int len = -1;
  auto [end, ec] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), len);
  // The null test on addr must come first, since the later terms dereference it. from_chars stops
  // at the first non-digit, so "24x" is caught by the end check, and it accepts a minus sign,
  // hence the lower bound.
  if (!addr || !addr->Zone.empty() || ec != std::errc() || end != len_text.data() + len_text.size() ||
      len_text.empty() || len < 0 || len > (addr->Family == 4 ? 32 : 128))
    return out;
  out.family = addr->Family == 4 ? "ipv4" : "ipv6";
  out.text = (addr->Family == 4 ? FormatIPv4(addr->Bytes.data()) : FormatIPv6(addr->Bytes.data())) + "/" +
             std::to_string(len);
  // An end whose text does not parse as an address raises no conflict.
  auto other = [&](const std::string& a) {
    auto p = ParseIPAddr(a);
    return p && (p->Family == 4 ? "ipv4" : "ipv6") != out.family;
  };
  // The result stays filled in even when refused, so a caller has to look at the refusal and not
  // at the family.
  if (((af == "ipv4" || af == "ipv6") && af != out.family) || other(source_addr) || other(dest_addr))
    *refusal = "prefix, address family and endpoint addresses must use the same address family";
  return out;
}

SharedAFScope filterAreasBySharedAF(const Context& ctx, store::Store& st, const std::vector<std::string>& areas,
                                    const std::unordered_map<std::string, std::string>& families,
                                    const std::string& source, const std::string& dest) {
  struct Has {
    bool v4 = false, v6 = false, read = true;
  };
  auto families_of = [&](const std::string& device) {
    Has h;
    auto member = st.ListAreaIDsForDevice(ctx, device);
    if (!member) {
      h.read = false;
      return h;
    }
    for (const auto& a : *member) {
      auto f = families.find(a);
      // Areas missing from the map add no flag, so a device that belongs just to such areas looks
      // the same as one with no memberships.
      if (f == families.end()) continue;
      if (f->second == "ipv4" || f->second == "multi") h.v4 = true;
      if (f->second == "ipv6" || f->second == "multi") h.v6 = true;
    }
    return h;
  };
  const Has s = families_of(source), d = families_of(dest);
  // Tested first because a failed read also leaves both flags false and would otherwise come out
  // as 1 or 2.
  if (!s.read || !d.read) return {{}, 3};
  if (!s.v4 && !s.v6) return {{}, 1};
  if (!d.v4 && !d.v6) return {{}, 2};
  std::string shared;
  if (s.v4 && d.v4) {
    shared = "ipv4";
  } else if (s.v6 && d.v6) {
    shared = "ipv6";
  } else {
    return {{}, 3};
  }
  SharedAFScope out;
  // Filters by family alone: a kept area need not have either end as a member.
  for (const auto& a : areas) {
    auto f = families.find(a);
    if (f != families.end() && (f->second == shared || f->second == "multi")) out.areas.push_back(a);
  }
  return out;
}

}  // namespace lantix::paths
