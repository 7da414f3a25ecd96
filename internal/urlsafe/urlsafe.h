// The outbound address guard: keeps connections that users aim at addresses they
// typed in (webhooks, chat channels, identity providers, directories) away from this
// host (its loopback and every address of its own) and from private and internal
// networks. Two lines of defence: a check of the
// URL before use (ValidateWebhookURL, which resolves the name) and a check of every
// address at connection time (safeControl), so that a name which resolves
// differently later still cannot reach a blocked address.
#pragma once

#include <chrono>
#include <map>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace lantix::urlsafe {

// True when `addr` (4 bytes for AF_INET, 16 for AF_INET6) is one of this host's own
// addresses: an address of one of its interfaces, or one the kernel routes locally. A
// connection there reaches the host's own services just as loopback does, whatever
// range the address lies in. An IPv4-mapped IPv6 address is not unmapped here.
bool OwnAddress(int family, const uint8_t* addr);

// True when the address (IPv4 or IPv6 text, without brackets or port) lies in one of
// the blocked ranges or is one of this host's own addresses (an address of one of its
// interfaces, or one the kernel routes locally), whatever range that lies in; an
// IPv4-mapped IPv6 address is judged by its IPv4 form. Text that is not an address
// gives false (callers check that first).
bool isPrivateIP(std::string_view ip);
// The same for a socket address.
bool isPrivateSockaddr(const sockaddr* sa);

// Parses the URL (http or https only), resolves its host under `ctx` and refuses it
// when any address is blocked.
Status ValidateWebhookURL(const Context& ctx, std::string_view url);

// The connection-time check: `address` is "ip:port" or "[ipv6]:port", after name
// resolution. `network` is ignored. An error stops the connection.
Status safeControl(std::string_view network, std::string_view address);

// A guarded TCP dialer: resolves `host`, refuses every blocked address through
// safeControl and connects to the first allowed one within `timeout`. Returns the
// connected socket (blocking mode), which the caller closes.
class SafeDialer {
 public:
  explicit SafeDialer(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  Result<int> Dial(const Context& ctx, const std::string& host, uint16_t port) const;

 private:
  std::chrono::milliseconds timeout_;
};

// An HTTP client for outbound deliveries: every connection goes through safeControl,
// no proxy (whatever the environment says), http and https only, redirects never
// followed ("redirects are not followed for webhook delivery"), 10 s to connect,
// 10 s for the whole request, response bodies discarded. Error texts name the host,
// never the path or query of the URL. Safe for concurrent use.
class SafeHTTPClient {
 public:
  SafeHTTPClient();
  // Limits for tests; production code keeps the 10 s defaults.
  void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total);
  // Extra trusted CA file for https (tests).
  void SetCAFile(std::string path) { ca_file_ = std::move(path); }
  // Switches the connection-time address check off, for every request of this client
  // (Post, PostForResponse and Get alike): only for peers an administrator placed on a
  // private network on purpose (an identity provider that allows it). The default, and
  // every other use, keeps the guard.
  void SetAllowPrivateNetwork(bool allow) { allow_private_ = allow; }

  struct Fetched {
    int status = 0;
    std::string body;       // at most the `max_body` bytes asked for
    bool truncated = false;  // the body went on past `max_body` (and was not read further)
  };
  // GETs `url` and keeps the body up to `max_body` bytes; redirects are followed
  // (at most 5, http and https only), each connection through the guard. An error
  // when no response was received.
  Result<Fetched> Get(const Context& ctx, const std::string& url,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      size_t max_body) const;

  // POSTs `body` (no redirects followed) and keeps the response like Get: the
  // exchanges with identity providers. The guard applies as for Get.
  Result<Fetched> PostForResponse(const Context& ctx, const std::string& url, std::string_view body,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  size_t max_body) const;

  // POSTs `body`; the result is the response status code, or an error when no
  // response was received (refused connection, time limit, cancellation, redirect).
  // Headers are sent in the order given after "Content-Type: application/json",
  // which one of them may replace.
  Result<int> Post(const Context& ctx, const std::string& url, std::string_view body,
                   const std::vector<std::pair<std::string, std::string>>& headers) const;

 private:
  Result<Fetched> transfer(const Context& ctx, const std::string& url, const std::string_view* post_body,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           size_t max_body) const;
  std::chrono::milliseconds connect_timeout_{10000};
  std::chrono::milliseconds total_timeout_{10000};
  std::string ca_file_;
  bool allow_private_ = false;
};

// The host of a URL (no port, no brackets), or "" when it does not parse.
std::string URLHost(std::string_view url);

}  // namespace lantix::urlsafe
