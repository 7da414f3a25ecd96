// GRE tunnel links in the host's kernel: GREManager makes sure that one tunnel exists
// with the configured endpoints, carries the tunnel address and is up, and removes
// it again; CleanupStaleGREInterfaces removes tunnels that earlier runs left behind.
// The kernel is asked afresh on every call: the manager keeps no state about it.
//
// The link operations sit behind GRELinkOps, so that the decisions can be tested
// without a kernel that has GRE; NetlinkGRELinkOps is the rtnetlink implementation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/collector/wire/packetio_ip.h"
#include "internal/logging/logging.h"

namespace lantix::collector::wire {

// A link as the kernel describes it.
struct GRELink {
  int index = 0;
  std::string name;
  // The link kind ("gre", "ip6gre", "bridge", ...); "" for a link without one.
  std::string kind;
  // Tunnel endpoints of a GRE link; empty when the kernel reports none.
  std::optional<IPAddr> local;
  std::optional<IPAddr> remote;
  bool up = false;
};

// The tunnel to add, every tunnel parameter not named here at zero (no keys, no
// checksum or sequence flags, TOS 0, no underlying device).
struct GRETunnelSpec {
  std::string name;
  std::string kind;  // "gre" (IPv4 underlay) or "ip6gre"
  std::optional<IPAddr> local;
  std::optional<IPAddr> remote;
  uint8_t ttl = 0;
};

// An address to put on a link: `prefix` is the local address and prefix length;
// `peer` (IPv4 only) makes it a point-to-point address; `nodad` sets IFA_F_NODAD.
struct LinkAddress {
  IPPrefix prefix;
  std::optional<IPAddr> peer;
  bool nodad = false;
};

class GRELinkOps {
 public:
  virtual ~GRELinkOps() = default;
  // kNotFound when no link has that name.
  virtual Result<GRELink> LinkByName(const std::string& name) = 0;
  // Adds the link with the create, exclusive and acknowledge request flags.
  virtual Status AddGRELink(const GRETunnelSpec& link_def) = 0;
  virtual Status AddAddress(const GRELink& link, const LinkAddress& address) = 0;
  // The addresses of `link` of one family (AF_INET or AF_INET6).
  virtual Result<std::vector<IPAddr>> ListAddresses(const GRELink& link, int family) = 0;
  virtual Status SetUp(const GRELink& link) = 0;
  virtual Status DeleteLink(const GRELink& link) = 0;
  // Every link, in the kernel's order.
  virtual Result<std::vector<GRELink>> ListLinks() = 0;
};

// The rtnetlink implementation. Each call opens its own netlink socket, in the
// network namespace of the calling thread.
std::shared_ptr<GRELinkOps> NetlinkGRELinkOps();

// The text of the error EnsureUp returns after it deleted a tunnel with the wrong
// endpoints, and the test for it (also when wrapped).
inline constexpr const char* kErrEndpointMismatchText = "GRE tunnel endpoint mismatch, recreating";
Error ErrEndpointMismatch();
bool IsEndpointMismatch(const Error& err);

class GREManager {
 public:
  // Lines carry "component" "gre" and "iface" = `name`; null `links` means rtnetlink.
  GREManager(std::string name, std::optional<IPAddr> local, std::optional<IPAddr> remote,
             std::optional<IPAddr> peer_ip, uint8_t ttl,
             const logging::Logger& log, std::shared_ptr<GRELinkOps> links);

  // Makes sure a GRE tunnel of this name exists with the configured endpoints,
  // carries `tunnel_cidr` ("10.254.0.1/30", "fe80::1/64") and is up.
  Status Create(const std::string& tunnel_cidr);
  // True when a link of this name can be looked up; any failure counts as absent.
  bool Exists();
  // Deletes the tunnel if it exists.
  Status Destroy();

  // Brings an existing tunnel into shape; returns ErrEndpointMismatch() after it
  // deleted a link that must be replaced.
  Status EnsureUp(const std::string& tunnel_cidr);
  // True when `link` is no GRE tunnel or its endpoints differ from the configured ones.
  bool CheckEndpoints(const GRELink& link);

  const std::string& name() const { return name_; }

 private:
  Status AssignAddress(const GRELink& link, const IPPrefix& prefix, const std::string& cidr,
                       bool nodad);

  std::string name_;
  std::optional<IPAddr> local_;
  std::optional<IPAddr> remote_;
  std::optional<IPAddr> peerIP_;
  uint8_t ttl_;
  logging::Logger log_;
  std::shared_ptr<GRELinkOps> links_;
};

// Builds a manager; it touches nothing in the kernel. `links` defaults to rtnetlink.
GREManager NewGREManager(std::string name, std::optional<IPAddr> local, std::optional<IPAddr> remote,
                         std::optional<IPAddr> peer_ip,
                         uint8_t ttl, const logging::Logger& log,
                         std::shared_ptr<GRELinkOps> links = nullptr);

// Deletes every link whose name begins with "gre-" or "isis-" and that `keep` does
// not map to true, whatever its kind. Failures are logged, never returned.
void CleanupStaleGREInterfaces(const std::map<std::string, bool>& keep,
                               const logging::Logger& log,
                               std::shared_ptr<GRELinkOps> links = nullptr);

}  // namespace lantix::collector::wire
