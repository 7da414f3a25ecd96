// Where e-mail may be delivered: the administrator's list of SMTP destinations
// (notifications.smtp_allowed_destinations of the server configuration). Users who
// manage notification channels choose the server of an e-mail channel; without this
// list they could aim the sender at any host and port this server reaches (the bus,
// the database, SSH) and learn what answers there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "internal/base/error.h"
#include "internal/base/ipaddr.h"

namespace lantix::mail {

// The configuration key, for messages.
inline constexpr std::string_view kAllowedDestinationsKey = "notifications.smtp_allowed_destinations";

// Entries are "HOST:PORT". HOST is "*" (any host), an IPv4 address or prefix
// ("127.0.0.1", "10.0.0.0/8"), an IPv6 address or prefix in brackets ("[::1]",
// "[fd00::/8]"), or a host name matched against the channel's server name without
// regard to case ("relay.example.org"). PORT is a number from 1 to 65535 or "*".
// Addresses and prefixes are compared with every address the server name resolves
// to, at the moment of each connection; an IPv4-mapped IPv6 address counts as its
// IPv4 form.
class Destinations {
 public:
  // The mail ports on any host: "*:25", "*:465", "*:587".
  static const std::vector<std::string>& DefaultEntries();

  // The default list.
  Destinations();
  // An error names the first entry that does not read.
  static Result<Destinations> Parse(const std::vector<std::string>& entries);

  // True when some entry admits the port at all (checked before any name lookup).
  bool AdmitsPort(int port) const;
  // True when a connection to `addr` on `port`, for the server named `host`, is admitted.
  bool Admits(std::string_view host, const sockaddr* addr, int port) const;

  const std::vector<std::string>& Entries() const { return texts_; }

 private:
  struct Empty {};
  explicit Destinations(Empty) {}
  struct Entry {
    enum class Kind { kAnyHost, kPrefix, kName } kind = Kind::kAnyHost;
    IPPrefix prefix;
    std::string name;  // lower case
    int port = 0;      // 0: any port
  };
  std::vector<Entry> entries_;
  std::vector<std::string> texts_;
};

}  // namespace lantix::mail
