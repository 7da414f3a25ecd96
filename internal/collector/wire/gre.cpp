/*
 * Finds a tunnel by name and decides whether to adopt, replace or add it. Create is the main
 * entry: for a link that exists it runs EnsureUp, which compares endpoints, adds the address if it
 * is absent and sets the link up. On a mismatch EnsureUp deletes the link and returns a marker
 * error, which sends Create on to add a new one. Kernel access goes through links_, and the link
 * returned by a lookup is what the later address, up and delete calls act on.
 */
#include "internal/collector/wire/gre.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <initializer_list>
#include <vector>

namespace lantix::collector::wire {

using logging::Bool;
using logging::Err;
using logging::Field;
using logging::Int;
using logging::String;

Error ErrEndpointMismatch() { return Error(Code::kConflict, kErrEndpointMismatchText); }

// The end of the message is compared, so that context put in front of the text does not hide it.
// The size test has to come before the subtraction, which is unsigned and would wrap for a message
// shorter than the text.
bool IsEndpointMismatch(const Error& err) {
  std::string_view text = kErrEndpointMismatchText;
  const std::string& m = err.message();
  return err.code() == Code::kConflict && m.size() >= text.size() &&
         m.compare(m.size() - text.size(), text.size(), text) == 0;
}

// name_ is declared before log_ and so is already set when the "iface" field reads it; the
// parameter `name` has been moved from by then.
GREManager::GREManager(std::string name, std::optional<IPAddr> local, std::optional<IPAddr> remote,
                       std::optional<IPAddr> peer_ip,
                       uint8_t ttl, const logging::Logger& log,
                       std::shared_ptr<GRELinkOps> links)
    : name_(std::move(name)), local_(local), remote_(remote), peerIP_(peer_ip), ttl_(ttl),
      log_(log.Component("gre").With({String("iface", name_)})),
      links_(links ? std::move(links) : NetlinkGRELinkOps()) {}

GREManager NewGREManager(std::string name, std::optional<IPAddr> local, std::optional<IPAddr> remote,
                         std::optional<IPAddr> peer_ip,
                         uint8_t ttl, const logging::Logger& log,
                         std::shared_ptr<GRELinkOps> links) {
  return GREManager(std::move(name), local, remote, peer_ip, ttl, log, std::move(links));
}

namespace {

// Changing links and addresses takes CAP_NET_ADMIN; a refusal says so, so that the
// operator sees the cause rather than only the kernel's "Operation not permitted".
Error WithPrivilegeHint(const Error& err) {
  if (err.code() != Code::kPermissionDenied) return err;
  return Error(err.code(), err.message() + " (needs root or CAP_NET_ADMIN)");
}

Result<IPPrefix> ParseTunnelCIDR(const std::string& cidr) {
  auto p = ParseIPPrefix(cidr);
  if (!p) {
    return Fail(Code::kInvalid, fmt::format("parse tunnel IP \"{}\": invalid CIDR address: {}",
                                            cidr, cidr));
  }
  return *p;
}

}  // namespace

bool GREManager::Exists() { return links_->LinkByName(name_).has_value(); }

Status GREManager::AssignAddress(const GRELink& link, const IPPrefix& prefix,
                                 const std::string& cidr, bool nodad) {
  LinkAddress a;
  a.prefix = prefix;
  if (prefix.Address.Family == 4) {
    // A point-to-point address: the router's end of the tunnel is its peer.
    if (peerIP_ && peerIP_->Family == 4) a.peer = peerIP_;
  } else {
    // Duplicate-address detection belongs to IPv6, so the flag is not passed on for IPv4.
    a.nodad = nodad;
  }
  if (auto st = links_->AddAddress(link, a); !st) {
    return FailWrap(WithPrivilegeHint(st.error()), fmt::format("assign IP {} to {}", cidr, name_));
  }
  return Ok();
}

Status GREManager::Create(const std::string& tunnel_cidr) {
  if (Exists()) {
    log_.Info("GRE tunnel already exists, verifying endpoints");
    auto st = EnsureUp(tunnel_cidr);
    // Success and any failure other than the mismatch end here. After a mismatch EnsureUp has
    // already deleted the link, so the name is free for the add below.
    if (st || !IsEndpointMismatch(st.error())) return st;
    log_.Info("recreating GRE tunnel with correct endpoints");
  }
  // Parsed before the link is added, so that a malformed address does not leave a new link behind
  // without one.
  auto prefix = ParseTunnelCIDR(tunnel_cidr);
  if (!prefix) return Fail(prefix.error());

  // The local endpoint alone picks the link kind: IPv4 gives "gre", while IPv6 or no local
  // endpoint gives "ip6gre".
  const bool outer4 = local_ && local_->Family == 4;
  log_.Info("creating GRE tunnel",
            {String("local", AddrText(local_)), String("remote", AddrText(remote_)),
             Bool("outer_ipv6", !outer4), Int("ttl", ttl_)});
  GRETunnelSpec link_def{name_, outer4 ? "gre" : "ip6gre", local_, remote_, ttl_};
  if (auto st = links_->AddGRELink(link_def); !st) {
    return FailWrap(WithPrivilegeHint(st.error()), fmt::format("create GRE tunnel {}", name_));
  }
  // The add returns no link, and the address and up requests need the index the kernel assigned. A
  // failure from here on leaves the new link in place; a later Create finds it and has EnsureUp
  // complete it.
  auto link = links_->LinkByName(name_);
  if (!link) {
    return FailWrap(link.error(), fmt::format("find GRE tunnel {} after creation", name_));
  }
  // An IPv6 address is usable at once, without duplicate-address detection.
  if (auto st = AssignAddress(*link, *prefix, tunnel_cidr, /*nodad=*/true); !st) return st;
  if (auto st = links_->SetUp(*link); !st) {
    return FailWrap(WithPrivilegeHint(st.error()), fmt::format("bring up {}", name_));
  }
  log_.Info("GRE tunnel created and up",
            {String("ip", tunnel_cidr), Bool("ipv6", prefix->Address.Family != 4)});
  return Ok();
}

Status GREManager::EnsureUp(const std::string& tunnel_cidr) {
  auto link = links_->LinkByName(name_);
  if (!link) return FailWrap(link.error(), fmt::format("find GRE tunnel {}", name_));
  // Endpoints are checked first, because an address put on a link that is about to be deleted
  // would be lost with it.
  if (CheckEndpoints(*link)) {
    log_.Warn("existing GRE tunnel has wrong endpoints, recreating");
    if (auto st = links_->DeleteLink(*link); !st) {
      return FailWrap(WithPrivilegeHint(st.error()), fmt::format("delete mismatched GRE tunnel {}", name_));
    }
    // An error although the delete succeeded: the tunnel is now gone, and the caller has to add a
    // new one.
    return Fail(ErrEndpointMismatch());
  }
  auto prefix = ParseTunnelCIDR(tunnel_cidr);
  if (!prefix) return Fail(prefix.error());
  int family = prefix->Address.Family == 4 ? AF_INET : AF_INET6;
  auto addrs = links_->ListAddresses(*link, family);
  if (!addrs) return FailWrap(addrs.error(), fmt::format("list addresses on {}", name_));
  bool present = false;
  for (const IPAddr& a : *addrs) present = present || a == prefix->Address;
  if (!present) {
    if (auto st = AssignAddress(*link, *prefix, tunnel_cidr, /*nodad=*/false); !st) return st;
  }
  if (auto st = links_->SetUp(*link); !st) {
    return FailWrap(WithPrivilegeHint(st.error()), fmt::format("bring up {}", name_));
  }
  log_.Info("GRE tunnel verified and up", {String("ip", tunnel_cidr)});
  return Ok();
}

bool GREManager::CheckEndpoints(const GRELink& link) {
  if (link.kind != "gre" && link.kind != "ip6gre") {
    log_.Warn("existing interface is not a GRE tunnel", {String("type", link.kind)});
    return true;
  }
  // Two absent endpoints compare equal; one that is set on a single side counts as a difference.
  if (local_ == link.local && remote_ == link.remote) return false;
  std::vector<Field> fields = {String("configured_local", AddrText(local_)),
                               String("configured_remote", AddrText(remote_))};
  // An endpoint the kernel does not report is left out of the line.
  if (link.local) fields.push_back(String("actual_local", AddrText(link.local)));
  if (link.remote) fields.push_back(String("actual_remote", AddrText(link.remote)));
  log_.Log(logging::Level::kWarn, "GRE tunnel endpoint mismatch", fields);
  return true;
}

// Can be repeated: once the link is gone the lookup fails and the result is Ok.
Status GREManager::Destroy() {
  auto link = links_->LinkByName(name_);
  if (!link) {
    log_.Debug("GRE tunnel does not exist, nothing to destroy");
    return Ok();
  }
  if (auto st = links_->DeleteLink(*link); !st) {
    return FailWrap(WithPrivilegeHint(st.error()), fmt::format("delete GRE tunnel {}", name_));
  }
  log_.Info("GRE tunnel destroyed");
  return Ok();
}

void CleanupStaleGREInterfaces(const std::map<std::string, bool>& keep,
                               const logging::Logger& log, std::shared_ptr<GRELinkOps> links) {
  if (!links) links = NetlinkGRELinkOps();
  auto all = links->ListLinks();
  if (!all) {
    log.Warn("failed to list network interfaces for GRE cleanup", {Err(all.error())});
    return;
  }
  int cleaned = 0;
  for (const GRELink& link : *all) {
    const std::string& n = link.name;
    if (!n.starts_with("gre-") && !n.starts_with("isis-")) continue;
    // An entry mapped to false protects nothing. With keep {"gre-a": true, "gre-b": false} and
    // links gre-a, gre-b and eth0, only gre-b is deleted.
    if (auto k = keep.find(n); k != keep.end() && k->second) continue;
    if (auto st = links->DeleteLink(link); !st) {
      log.Warn("failed to remove orphaned GRE interface", {Err(st.error()), String("iface", n)});
      // One link that cannot be deleted does not stop the rest, and it is not counted as cleaned.
      continue;
    }
    log.Info("removed orphaned GRE interface from previous run", {String("iface", n)});
    ++cleaned;
  }
  if (cleaned > 0) log.Info("GRE interface cleanup complete", {Int("cleaned", cleaned)});
}

}  // namespace lantix::collector::wire
