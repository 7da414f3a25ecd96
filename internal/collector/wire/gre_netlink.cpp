// GRELinkOps over rtnetlink with libnl-route-3.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/if_addr.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/link/ip6gre.h>
#include <netlink/route/link/ipgre.h>
#include <netlink/socket.h>

#include <cstring>
#include <memory>

#include "internal/collector/wire/gre.h"

namespace lantix::collector::wire {

namespace {

// Takes either sign, because libnl calls return negative codes while the NLE_ constants are
// positive. For example -NLE_PERM becomes kPermissionDenied, the code that gets the privilege hint
// in the manager. A code without a case of its own becomes kUnavailable.
Error NlError(int err) {
  if (err < 0) err = -err;
  Code code = Code::kUnavailable;
  switch (err) {
    case NLE_OBJ_NOTFOUND:
    case NLE_NODEV:
      code = Code::kNotFound;
      break;
    case NLE_PERM:
    case NLE_NOACCESS:
      code = Code::kPermissionDenied;
      break;
    case NLE_EXIST:
      code = Code::kDuplicate;
      break;
    case NLE_INVAL:
    case NLE_RANGE:
      code = Code::kInvalid;
      break;
    default:
      break;
  }
  return Error(code, nl_geterror(err));
}

// Freeing the socket also closes its connection.
struct SockDeleter {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
// Links and addresses are reference counted in libnl, so the "put" calls drop this owner's
// reference instead of destroying the object outright.
struct LinkDeleter {
  void operator()(rtnl_link* l) const { rtnl_link_put(l); }
};
struct AddrDeleter {
  void operator()(rtnl_addr* a) const { rtnl_addr_put(a); }
};
struct NlAddrDeleter {
  void operator()(nl_addr* a) const { nl_addr_put(a); }
};
struct CacheDeleter {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};
using Sock = std::unique_ptr<nl_sock, SockDeleter>;
using Link = std::unique_ptr<rtnl_link, LinkDeleter>;
using Addr = std::unique_ptr<rtnl_addr, AddrDeleter>;
using NlAddr = std::unique_ptr<nl_addr, NlAddrDeleter>;
using Cache = std::unique_ptr<nl_cache, CacheDeleter>;

// The caller owns the socket, which closes when the Sock goes out of scope; on a failed connect it
// is freed here.
Result<Sock> Connect() {
  Sock s(nl_socket_alloc());
  if (!s) return Fail(NlError(NLE_NOMEM));
  if (int err = nl_connect(s.get(), NETLINK_ROUTE); err < 0) return Fail(NlError(err));
  return s;
}

// The length alone selects the family; any length other than 4 or 16 gives no address.
std::optional<IPAddr> FromBytes(const uint8_t* data, size_t size) {
  if (size == 4) return IPv4Addr(std::span<const uint8_t>(data, 4));
  if (size == 16) return Unmap(IPv6Addr(std::span<const uint8_t>(data, 16)));
  return std::nullopt;
}

std::optional<IPAddr> FromNl(const nl_addr* a) {
  if (!a) return std::nullopt;
  return FromBytes(static_cast<const uint8_t*>(nl_addr_get_binary_addr(a)), nl_addr_get_len(a));
}

// Fails with kInvalid for an address whose family is neither 4 nor 6. nl_addr_build copies the
// bytes, so the result does not depend on `ip` staying alive.
Result<NlAddr> ToNl(const IPAddr& ip, int prefix_len) {
  nl_addr* a = nullptr;
  if (ip.Family == 4) {
    a = nl_addr_build(AF_INET, ip.Bytes.data(), 4);
  } else if (ip.Family == 6) {
    a = nl_addr_build(AF_INET6, ip.Bytes.data(), 16);
  } else {
    return Fail(Code::kInvalid, "no address");
  }
  if (!a) return Fail(NlError(NLE_NOMEM));
  // A newly built address has the full length as its prefix, so the wanted one is set afterwards.
  nl_addr_set_prefixlen(a, prefix_len);
  return NlAddr(a);
}

// Copies everything out of `l`, so the result stays valid after the link object or its cache is
// released.
GRELink Describe(rtnl_link* l) {
  GRELink g;
  g.index = rtnl_link_get_ifindex(l);
  if (const char* n = rtnl_link_get_name(l)) g.name = n;
  if (const char* t = rtnl_link_get_type(l)) g.kind = t;
  g.up = (rtnl_link_get_flags(l) & IFF_UP) != 0;
  if (g.kind == "gre") {
    // Network byte order, as in the message.
    uint32_t local = rtnl_link_ipgre_get_local(l);
    uint32_t remote = rtnl_link_ipgre_get_remote(l);
    g.local = FromBytes(reinterpret_cast<const uint8_t*>(&local), 4);
    g.remote = FromBytes(reinterpret_cast<const uint8_t*>(&remote), 4);
  } else if (g.kind == "ip6gre") {
    in6_addr a;
    // The getters return 0 on success; otherwise the endpoint stays empty and `a` is not read.
    if (rtnl_link_ip6gre_get_local(l, &a) == 0) g.local = FromBytes(a.s6_addr, 16);
    if (rtnl_link_ip6gre_get_remote(l, &a) == 0) g.remote = FromBytes(a.s6_addr, 16);
  }
  return g;
}

// A link object that names an existing link by index (and name), for change and
// delete requests.
Result<Link> Reference(const GRELink& link) {
  Link l(rtnl_link_alloc());
  if (!l) return Fail(NlError(NLE_NOMEM));
  rtnl_link_set_ifindex(l.get(), link.index);
  // Without a name the request identifies the link by index alone.
  if (!link.name.empty()) rtnl_link_set_name(l.get(), link.name.c_str());
  return l;
}

// Only fills in a link object; nothing reaches the kernel until the caller sends it.
Result<Link> BuildGRE(const GRETunnelSpec& tunnel) {
  if (tunnel.kind == "gre") {
    Link l(rtnl_link_ipgre_alloc());
    if (!l) return Fail(NlError(NLE_NOMEM));
    rtnl_link_set_name(l.get(), tunnel.name.c_str());
    // Copies the octets unchanged, because the setters expect network byte order. An absent
    // endpoint becomes 0, that is 0.0.0.0.
    auto v4 = [](const std::optional<IPAddr>& ip) {
      uint32_t n = 0;
      if (auto b = ip ? IPv4Bytes(*ip) : std::nullopt) std::memcpy(&n, b->data(), 4);
      return n;
    };
    rtnl_link_ipgre_set_local(l.get(), v4(tunnel.local));
    rtnl_link_ipgre_set_remote(l.get(), v4(tunnel.remote));
    rtnl_link_ipgre_set_ttl(l.get(), tunnel.ttl);
    // libnl sends the attributes that were set, so these zeros are stated in the request and not
    // left to defaults.
    rtnl_link_ipgre_set_tos(l.get(), 0);
    rtnl_link_ipgre_set_link(l.get(), 0);
    rtnl_link_ipgre_set_iflags(l.get(), 0);
    rtnl_link_ipgre_set_oflags(l.get(), 0);
    rtnl_link_ipgre_set_ikey(l.get(), 0);
    rtnl_link_ipgre_set_okey(l.get(), 0);
    return l;
  }
  if (tunnel.kind != "ip6gre") return Fail(Code::kInvalid, "unknown GRE link kind " + tunnel.kind);
  Link l(rtnl_link_ip6gre_alloc());
  if (!l) return Fail(NlError(NLE_NOMEM));
  rtnl_link_set_name(l.get(), tunnel.name.c_str());
  auto v6 = [](const std::optional<IPAddr>& ip) {
    in6_addr a{};
    if (ip) std::memcpy(a.s6_addr, IPv6Form(*ip).data(), 16);
    return a;
  };
  in6_addr local = v6(tunnel.local), remote = v6(tunnel.remote);
  // Unlike the IPv4 branch, an absent endpoint is left out of the request and not sent as zero.
  if (tunnel.local) rtnl_link_ip6gre_set_local(l.get(), &local);
  if (tunnel.remote) rtnl_link_ip6gre_set_remote(l.get(), &remote);
  rtnl_link_ip6gre_set_ttl(l.get(), tunnel.ttl);
  rtnl_link_ip6gre_set_link(l.get(), 0);
  rtnl_link_ip6gre_set_iflags(l.get(), 0);
  rtnl_link_ip6gre_set_oflags(l.get(), 0);
  rtnl_link_ip6gre_set_ikey(l.get(), 0);
  rtnl_link_ip6gre_set_okey(l.get(), 0);
  return l;
}

// Holds no state: each method opens a socket, builds its libnl objects, makes its request and
// turns a negative result into an Error. The owning pointers release everything on the early
// returns too.
class NetlinkOps final : public GRELinkOps {
 public:
  Result<GRELink> LinkByName(const std::string& name) override {
    auto s = Connect();
    if (!s) return Fail(s.error());
    rtnl_link* raw = nullptr;
    // Index 0 makes libnl look the link up by name.
    if (int err = rtnl_link_get_kernel(s->get(), 0, name.c_str(), &raw); err < 0) {
      return Fail(NlError(err));
    }
    // The lookup hands over a reference that must be dropped, so it gets an owner as soon as the
    // call has succeeded.
    Link l(raw);
    return Describe(l.get());
  }

  Status AddGRELink(const GRETunnelSpec& tunnel) override {
    auto s = Connect();
    if (!s) return Fail(s.error());
    // With the exclusive flag below, a name already in use makes the add fail, as kDuplicate for
    // NLE_EXIST, and the existing link is not altered.
    auto l = BuildGRE(tunnel);
    if (!l) return Fail(l.error());
    // The library asks for an acknowledgement and waits for it.
    if (int err = rtnl_link_add(s->get(), l->get(), NLM_F_CREATE | NLM_F_EXCL); err < 0) {
      return Fail(NlError(err));
    }
    return Ok();
  }

  Status AddAddress(const GRELink& link, const LinkAddress& address) override {
    auto s = Connect();
    if (!s) return Fail(s.error());
    Addr a(rtnl_addr_alloc());
    if (!a) return Fail(NlError(NLE_NOMEM));
    rtnl_addr_set_ifindex(a.get(), link.index);
    auto local = ToNl(address.prefix.Address, address.prefix.Bits);
    if (!local) return Fail(local.error());
    // The address object takes its own reference, so `local` may be released at the end of the
    // method. Setting it also fixes the family, and a peer of another family is then refused.
    if (int err = rtnl_addr_set_local(a.get(), local->get()); err < 0) return Fail(NlError(err));
    if (address.peer) {
      auto peer = ToNl(*address.peer, address.prefix.Bits);
      if (!peer) return Fail(peer.error());
      if (int err = rtnl_addr_set_peer(a.get(), peer->get()); err < 0) return Fail(NlError(err));
    }
    // Set after both addresses, so that the length sent is prefix.Bits with or without a peer.
    rtnl_addr_set_prefixlen(a.get(), address.prefix.Bits);
    if (address.nodad) rtnl_addr_set_flags(a.get(), IFA_F_NODAD);
    if (int err = rtnl_addr_add(s->get(), a.get(), 0); err < 0) return Fail(NlError(err));
    return Ok();
  }

  Result<std::vector<IPAddr>> ListAddresses(const GRELink& link, int family) override {
    auto s = Connect();
    if (!s) return Fail(s.error());
    nl_cache* raw = nullptr;
    if (int err = rtnl_addr_alloc_cache(s->get(), &raw); err < 0) return Fail(NlError(err));
    Cache cache(raw);
    std::vector<IPAddr> out;
    // The dump covers the addresses of all links, so index and family are filtered here. The
    // objects are borrowed from the cache and must not be released one by one.
    for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
      auto* a = reinterpret_cast<rtnl_addr*>(o);
      if (rtnl_addr_get_ifindex(a) != link.index || rtnl_addr_get_family(a) != family) continue;
      // The local address is taken and not the peer: on a point-to-point link the two differ, and
      // EnsureUp looks for this host's own end.
      if (auto ip = FromNl(rtnl_addr_get_local(a))) out.push_back(*ip);
    }
    return out;
  }

  Status SetUp(const GRELink& link) override {
    auto s = Connect();
    if (!s) return Fail(s.error());
    // `orig` says which link is meant and `change` what to alter. Since `change` carries just
    // IFF_UP, the link's other flags stay as they are.
    auto orig = Reference(link);
    if (!orig) return Fail(orig.error());
    Link change(rtnl_link_alloc());
    if (!change) return Fail(NlError(NLE_NOMEM));
    rtnl_link_set_flags(change.get(), IFF_UP);
    if (int err = rtnl_link_change(s->get(), orig->get(), change.get(), 0); err < 0) {
      return Fail(NlError(err));
    }
    return Ok();
  }

  Status DeleteLink(const GRELink& link) override {
    auto s = Connect();
    if (!s) return Fail(s.error());
    // The index comes from an earlier lookup or listing, so `link` has to be one the kernel
    // described and not one filled in by hand with a name only.
    auto l = Reference(link);
    if (!l) return Fail(l.error());
    if (int err = rtnl_link_delete(s->get(), l->get()); err < 0) return Fail(NlError(err));
    return Ok();
  }

  Result<std::vector<GRELink>> ListLinks() override {
    auto s = Connect();
    if (!s) return Fail(s.error());
    nl_cache* raw = nullptr;
    if (int err = rtnl_link_alloc_cache(s->get(), AF_UNSPEC, &raw); err < 0) {
      return Fail(NlError(err));
    }
    Cache cache(raw);
    std::vector<GRELink> out;
    for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
      // Each entry is copied before the cache is freed, so CleanupStaleGREInterfaces can delete
      // links while it walks the returned list.
      out.push_back(Describe(reinterpret_cast<rtnl_link*>(o)));
    }
    return out;
  }
};

}  // namespace

// Each call makes a new object, but as it has no state, managers with separate instances behave
// like managers sharing one.
std::shared_ptr<GRELinkOps> NetlinkGRELinkOps() { return std::make_shared<NetlinkOps>(); }

}  // namespace lantix::collector::wire
