/*
 * Judges outbound addresses and makes TCP and HTTP connections under that judgement. An address to
 * be judged, whether parsed from text or taken from a sockaddr, reaches BlockedBytes, which tests
 * a fixed table of networks and then asks whether the address is this host's own. URL validation
 * and the dialer first turn a name into address texts through Resolve, while the HTTP client lets
 * libcurl resolve and checks the address in its open-socket callback. A TransferState on the
 * requesting method's stack links that method with its libcurl callbacks. Verdicts are not cached,
 * so routes and interfaces are looked at anew for an address outside the table.
 */
#include "internal/urlsafe/urlsafe.h"

#include <ares.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

namespace lantix::urlsafe {

namespace {

// A network prefix: `base` is in network byte order, with an IPv4 address in the first 4 bytes and
// zeros after it, and `bits` counts the leading bits that must match.
struct Range {
  int family;
  std::array<uint8_t, 16> base;
  int bits;
};

// `text` must be a valid dotted address and `bits` at most 32: neither is checked here.
Range V4(const char* text, int bits) {
  Range r{AF_INET, {}, bits};
  inet_pton(AF_INET, text, r.base.data());
  return r;
}
Range V6(const char* text, int bits) {
  Range r{AF_INET6, {}, bits};
  inet_pton(AF_INET6, text, r.base.data());
  return r;
}

// Built once, read only afterwards.
const std::vector<Range>& blockedNetworks() {
  // A function-local static is initialised under a lock the language provides, so concurrent first
  // calls are fine and later readers need no mutex.
  static const std::vector<Range> ranges = {
      V4("127.0.0.0", 8),    V4("10.0.0.0", 8),     V4("172.16.0.0", 12),   V4("192.168.0.0", 16),
      V4("169.254.0.0", 16), V4("100.64.0.0", 10),  V4("0.0.0.0", 8),       V4("192.0.2.0", 24),
      V4("198.51.100.0", 24), V4("203.0.113.0", 24), V6("::", 128),        V6("::1", 128),
      V6("fc00::", 7),       V6("fe80::", 10),
  };
  return ranges;
}

bool InRange(const uint8_t* addr, const Range& r) {
  int full = r.bits / 8, rest = r.bits % 8;
  if (std::memcmp(addr, r.base.data(), full) != 0) return false;
  // Needed for correctness, not only speed: with a /128 prefix `full` is 16, and addr[16] lies
  // past the end of the address.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (addr[full] & mask) == (r.base[full] & mask);
}

// Asks the kernel how it would route a packet to `addr`: a route of type "local" ends
// on this host, whichever interface carries the address (and for local ranges such as
// "ip route add local 198.19.0.0/24 dev lo" too).
bool RoutedLocally(int family, const uint8_t* addr) {
  const size_t len = family == AF_INET ? 4 : 16;
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  // A failure here or below yields false, which makes OwnAddress go on to the interface list.
  if (fd < 0) return false;
  // Bounds each recv to one second, so a reply that never comes ends the loop with `local` still
  // false.
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The message must be contiguous: netlink header, route header, then attributes. The one
  // attribute sent takes at most 20 bytes, a 4-byte header and a 16-byte address.
  struct {
    nlmsghdr nh;
    rtmsg rt;
    char attrs[64];
  } req{};
  // The length first covers the two headers only, because the attribute's position is computed
  // from it; it grows once the attribute is in place. For IPv4 that is 28, then 28 + 8 = 36 bytes;
  // for IPv6, 28 + 20 = 48.
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST;
  req.nh.nlmsg_seq = 1;
  req.rt.rtm_family = static_cast<unsigned char>(family);
  // A full-length prefix, 32 or 128 bits, asks about this single address.
  req.rt.rtm_dst_len = static_cast<unsigned char>(len * 8);
  auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.nh.nlmsg_len));
  rta->rta_type = RTA_DST;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  std::memcpy(RTA_DATA(rta), addr, len);
  req.nh.nlmsg_len = NLMSG_ALIGN(req.nh.nlmsg_len) + RTA_ALIGN(rta->rta_len);
  // The port id left at zero addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    close(fd);
    return false;
  }
  // Aligned because the received bytes are read in place as nlmsghdr structures.
  alignas(nlmsghdr) char buf[8192];
  bool local = false;
  for (bool done = false; !done;) {
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    int n = static_cast<int>(got);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nh, n); nh = NLMSG_NEXT(nh, n)) {
      // Only the answer carrying the request's sequence number counts; the loop step moves on to
      // the next message and reduces `n`.
      if (nh->nlmsg_seq != 1) continue;
      done = true;
      // An error answer (no route) is no local route.
      if (nh->nlmsg_type == RTM_NEWROUTE) local = static_cast<rtmsg*>(NLMSG_DATA(nh))->rtm_type == RTN_LOCAL;
      break;
    }
  }
  close(fd);
  return local;
}

// The addresses of this host's interfaces, for where the kernel cannot be asked.
bool InterfaceAddress(int family, const uint8_t* addr) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // An interface can be listed without an address. The comparisons below look at the address
    // bytes alone, so an IPv6 scope id plays no part.
    if (!i->ifa_addr || i->ifa_addr->sa_family != family) continue;
    if (family == AF_INET) {
      found = std::memcmp(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, addr, 4) == 0;
    } else {
      found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, addr, 16) == 0;
    }
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

// The interface list is walked only when the route query did not say "local", which includes the
// case where the query itself failed.
bool OwnAddress(int family, const uint8_t* addr) {
  return RoutedLocally(family, addr) || InterfaceAddress(family, addr);
}

namespace {

bool BlockedBytes(int family, const uint8_t* addr) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (family == AF_INET6 && std::memcmp(addr, kMapped, 12) == 0) {
    family = AF_INET;
    addr += 12;
  }
  for (const Range& r : blockedNetworks()) {
    if (r.family == family && InRange(addr, r)) return true;
  }
  return OwnAddress(family, addr);
}

// Parses an address literal; false when `ip` is not one.
bool ParseIP(std::string_view ip, int& family, std::array<uint8_t, 16>& out) {
  // inet_pton needs a terminated string, which a string_view does not promise. For IPv4 only the
  // first 4 bytes of `out` are written, so readers must go by `family`.
  std::string s(ip);
  if (inet_pton(AF_INET, s.c_str(), out.data()) == 1) {
    family = AF_INET;
    return true;
  }
  // A zone suffix ("fe80::1%eth0") is not part of the address.
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) {
    family = AF_INET6;
    return true;
  }
  return false;
}

// Gives the address without port or brackets. For a family other than IPv4 and IPv6 the text is
// empty and `port` is left untouched; OpenSocket relies on the empty text to refuse such an
// address.
std::string SockaddrText(const sockaddr* sa, uint16_t* port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    if (port) *port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    if (port) *port = ntohs(in6->sin6_port);
  }
  return buf;
}

// A colon in the host means IPv6 text, which needs brackets to keep the port apart: "::1" and 443
// give "[::1]:443". safeControl takes the brackets off again.
std::string JoinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// `scheme` is in lower case and `host` has no brackets. Either can be empty after a successful
// parse, so callers check what they need.
struct ParsedURL {
  std::string scheme;
  std::string host;
};

Result<ParsedURL> ParseURL(std::string_view url) {
  // libcurl reads "http:///x" as host "x"; an authority that is empty is an empty host.
  if (size_t sep = url.find("://"); sep != std::string_view::npos) {
    std::string_view rest = url.substr(sep + 3);
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') {
      ParsedURL out;
      out.scheme = std::string(url.substr(0, sep));
      std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // Returned as a success with an empty host, so that the caller chooses the error;
      // ValidateWebhookURL still complains about a bad scheme first.
      return out;
    }
  }
  CURLU* h = curl_url();
  if (!h) return Fail(Code::kInternal, "invalid URL: out of memory");
  std::string text(url);
  // The flag lets schemes unknown to libcurl through the parser. Callers that check the scheme can
  // then name it in their own error instead of getting a general parse failure.
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(h);
    return Fail(Code::kInvalid, fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  }
  ParsedURL out;
  // curl_url_get hands out an allocated string, which is copied and then released with curl_free.
  char* part = nullptr;
  if (curl_url_get(h, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
    out.scheme = part;
    curl_free(part);
  }
  part = nullptr;
  if (curl_url_get(h, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
    out.host = part;
    curl_free(part);
  }
  curl_url_cleanup(h);
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // libcurl reports an IPv6 host as "[::1]"; ParseIP and the resolver need the bare "::1".
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

// Both library set-ups must come before other use of those libraries and must not run twice at
// once, so Resolve and the HTTP client's constructor go through this one flag.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ares_library_init(ARES_LIB_INIT_ALL);
  });
}

// Resolves `host` to its address texts under `ctx` (an address literal resolves to
// itself).
Result<std::vector<std::string>> Resolve(const Context& ctx, const std::string& host) {
  int family = 0;
  std::array<uint8_t, 16> bytes{};
  // A literal needs no resolver channel and comes back as it was written, a zone suffix included.
  if (ParseIP(host, family, bytes)) return std::vector<std::string>{host};
  InitCurlOnce();
  ares_channel channel = nullptr;
  ares_options opts{};
  // In milliseconds, as ARES_OPT_TIMEOUTMS says. c-ares reads only the fields named in the option
  // mask, so a new option needs its flag there too.
  opts.timeout = 2000;
  opts.tries = 2;
  if (int rc = ares_init_options(&channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES); rc != ARES_SUCCESS) {
    return Fail(Code::kUnavailable, ares_strerror(rc));
  }
  // The callback writes here through a raw pointer, so it must have run before this function
  // returns. The loop ends either with `done` set or after ares_cancel, which runs it.
  struct State {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<std::string> addrs;
  } state;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The callback can run before this call returns, for instance when no network query is needed;
  // the loop below is then skipped.
  ares_getaddrinfo(
      channel, host.c_str(), nullptr, &hints,
      [](void* arg, int status, int, ares_addrinfo* res) {
        auto* st = static_cast<State*>(arg);
        st->done = true;
        st->status = status;
        if (status == ARES_SUCCESS && res) {
          for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
            std::string text = SockaddrText(n->ai_addr, nullptr);
            // Drops repeated addresses while keeping the resolver's order, which is the order Dial
            // tries them in.
            if (std::find(st->addrs.begin(), st->addrs.end(), text) == st->addrs.end()) st->addrs.push_back(text);
          }
        }
        if (res) ares_freeaddrinfo(res);
      },
      &state);
  while (!state.done) {
    if (ctx.Done()) {
      ares_cancel(channel);  // runs the callback with ARES_ECANCELLED
      break;
    }
    // poll, not select: the roles raise their descriptor limit, and a socket numbered
    // past FD_SETSIZE does not fit an fd_set.
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // The result is a bit mask with read and write interest for each slot. Slots without interest
    // are skipped, so the first `n` entries of `fds` are packed for poll.
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::array<pollfd, ARES_GETSOCK_MAXNUM> fds{};
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds[n++] = pollfd{socks[i], events, 0};
    }
    // At most 100 ms, so that a cancelled context is seen.
    timeval max{0, 100000};
    timeval buf{};
    // Returns the shorter of `max` and the time to the resolver's next time-out, as a pointer that
    // may refer to either local variable. With nothing due sooner, 100000 µs becomes a wait of 100
    // ms.
    timeval* tvp = ares_timeout(channel, &max, &buf);
    int wait_ms = static_cast<int>(tvp->tv_sec * 1000 + tvp->tv_usec / 1000);
    int ready = poll(fds.data(), n, wait_ms);
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the time-outs and retries
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      short got = fds[i].revents;
      if (got == 0) continue;
      // Errors and hang-ups are passed on as readable, so that c-ares reads the socket and finds
      // the failure itself. ARES_SOCKET_BAD means nothing to do in that direction.
      ares_socket_t r = (got & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t w = (got & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_process_fd(channel, r, w);
    }
  }
  ares_destroy(channel);
  // After a cancellation the status is ARES_ECANCELLED, but the context's own error is returned in
  // preference to the resolver's.
  if (!state.done || state.status != ARES_SUCCESS) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    return Fail(Code::kUnavailable, ares_strerror(state.status));
  }
  // An empty list must not count as success: the loop in ValidateWebhookURL would find nothing to
  // refuse and accept the URL.
  if (state.addrs.empty()) return Fail(Code::kUnavailable, "no addresses");
  return state.addrs;
}

// Removes every occurrence of `needle` from `text`.
void Erase(std::string& text, const std::string& needle) {
  // An empty needle is found at position 0 each time and would keep the loop going for ever. Other
  // needles shorten the text on each pass. The search restarts from the beginning, so a match
  // formed by a removal goes too: "aabb" without "ab" ends empty.
  if (needle.empty()) return;
  for (size_t at; (at = text.find(needle)) != std::string::npos;) text.erase(at, needle.size());
}

}  // namespace

bool isPrivateIP(std::string_view ip) {
  int family = 0;
  std::array<uint8_t, 16> bytes{};
  if (!ParseIP(ip, family, bytes)) return false;
  return BlockedBytes(family, bytes.data());
}

bool isPrivateSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return BlockedBytes(AF_INET, reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr));
  }
  if (sa->sa_family == AF_INET6) {
    return BlockedBytes(AF_INET6,
                        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr));
  }
  return true;  // nothing but IP goes out
}

std::string URLHost(std::string_view url) {
  auto parsed = ParseURL(url);
  return parsed ? parsed->host : std::string();
}

Status ValidateWebhookURL(const Context& ctx, std::string_view url) {
  auto parsed = ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Fail(Code::kInvalid,
                fmt::format("unsupported scheme \"{}\": only http and https are allowed", parsed->scheme));
  }
  if (parsed->host.empty()) return Fail(Code::kInvalid, "empty hostname");
  auto addrs = Resolve(ctx, parsed->host);
  if (!addrs) {
    return Fail(addrs.error().code(),
                fmt::format("DNS resolution failed for \"{}\": {}", parsed->host, addrs.error().message()));
  }
  // One blocked address refuses the whole URL, even beside public ones, since a later connection
  // may use whichever address it likes.
  for (const std::string& a : *addrs) {
    int family = 0;
    std::array<uint8_t, 16> bytes{};
    if (!ParseIP(a, family, bytes)) {
      return Fail(Code::kInvalid,
                  fmt::format("webhook target \"{}\" resolves to an unparseable address \"{}\"", parsed->host, a));
    }
    if (BlockedBytes(family, bytes.data())) {
      return Fail(Code::kPermissionDenied,
                  fmt::format("webhook target \"{}\" resolves to private/internal IP {}", parsed->host, a));
    }
  }
  return Ok();
}

// Splits at the last colon, so "[::1]:80" gives "[::1]" and then "::1". Unbracketed "::1:80"
// leaves a host that still holds a colon and is refused, because address and port cannot be told
// apart. The port's value is not looked at.
Status safeControl(std::string_view /*network*/, std::string_view address) {
  std::string host;
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(Code::kInvalid, fmt::format("invalid dial address \"{}\": missing port in address", address));
  }
  host = std::string(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos) {
    return Fail(Code::kInvalid, fmt::format("invalid dial address \"{}\": too many colons in address", address));
  }
  int family = 0;
  std::array<uint8_t, 16> bytes{};
  if (!ParseIP(host, family, bytes)) return Fail(Code::kInvalid, fmt::format("dial address \"{}\" is not an IP", host));
  if (BlockedBytes(family, bytes.data())) {
    return Fail(Code::kPermissionDenied, fmt::format("blocked connection to private/internal IP {}", host));
  }
  return Ok();
}

// Tries the addresses in order; a refusal or failed connection is kept in `last` and the next one
// is tried, so the error returned is the latest. The connection is made to the very address that
// was checked, with no second name lookup in between.
Result<int> SafeDialer::Dial(const Context& ctx, const std::string& host, uint16_t port) const {
  auto addrs = Resolve(ctx, host);
  if (!addrs) return Fail(Wrap(addrs.error(), fmt::format("resolve {}", host)));
  Error last(Code::kUnavailable, "no address");
  for (const std::string& a : *addrs) {
    if (auto st = safeControl("tcp", JoinHostPort(a, port)); !st) {
      last = st.error();
      continue;
    }
    int family = 0;
    std::array<uint8_t, 16> bytes{};
    // The result can be ignored: safeControl has just parsed this same text successfully.
    ParseIP(a, family, bytes);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      std::memcpy(&in->sin_addr, bytes.data(), 4);
      len = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      std::memcpy(&in6->sin6_addr, bytes.data(), 16);
      len = sizeof(sockaddr_in6);
    }
    // Non-blocking, so that connect returns at once and the wait can watch both the deadline and
    // the context.
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = Error(Code::kUnavailable, std::strerror(errno));
      continue;
    }
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    if (rc != 0 && errno == EINPROGRESS) {
      // Starts afresh for each address and does not include the time spent on name resolution.
      auto deadline = std::chrono::steady_clock::now() + timeout_;
      for (;;) {
        // Cancellation ends the whole dial, unlike a failed address, and the half-open socket must
        // be closed on this path too.
        if (ctx.Done()) {
          close(fd);
          return Fail(ctx.Err().error());
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
          // Setting errno lets the shared failure branch below word a time-out like any other
          // connect error.
          errno = ETIMEDOUT;
          rc = -1;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        // Waits in slices of at most 100 ms to notice a cancelled context: with 250 ms left it
        // waits 100, 100 and about 50. The cap also keeps the value within int.
        int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
        if (n > 0) {
          int err = 0;
          socklen_t el = sizeof err;
          // A writable socket says only that the attempt has ended; SO_ERROR holds its outcome. It
          // is copied to errno for the message below.
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
          rc = err == 0 ? 0 : -1;
          errno = err;
          break;
        }
      }
    }
    if (rc != 0) {
      // The text is built before close, which may overwrite errno.
      last = Error(Code::kUnavailable, fmt::format("dial {}: {}", JoinHostPort(a, port), std::strerror(errno)));
      close(fd);
      continue;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    // Only O_NONBLOCK is cleared; the other status flags stay as they were.
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  }
  return Fail(last);
}

// ---- HTTP client ----

namespace {

// Shared by one request and its callbacks through raw pointers, so it must outlive
// curl_easy_perform. `body` stays null for Post, whose write callback never touches it.
struct TransferState {
  const Context* ctx = nullptr;
  std::string refusal;  // the guard's message when it refused a connection
  bool unguarded = false;
  std::string* body = nullptr;  // kept body (Get)
  size_t max_body = 0;
  bool truncated = false;
};

// libcurl calls this with the resolved address before it connects, and also for a new connection
// made to follow a redirect, so the address checked is the one used. A refusal leaves its reason
// in the state, because libcurl itself reports just a failed connection.
curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto* state = static_cast<TransferState*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  uint16_t port = 0;
  std::string ip = SockaddrText(&address->addr, &port);
  if (ip.empty()) {
    state->refusal = "blocked connection: not an IP address";
    return CURL_SOCKET_BAD;
  }
  // Switching the guard off skips only this check; the purpose and the address family are still
  // tested above.
  if (auto st = state->unguarded ? Status() : safeControl("tcp", JoinHostPort(ip, port)); !st) {
    state->refusal = st.error().message();
    return CURL_SOCKET_BAD;
  }
  // libcurl connects and closes this socket. If socket() fails, `refusal` stays empty and the
  // request is reported as unavailable, not as denied.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Claims the full size, since any other count makes libcurl abort the transfer.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// The kept body never grows past `max_body`, so the subtraction for `room` cannot wrap. With a
// limit of 10, 8 bytes held and 5 arriving, 2 are appended and the body is marked truncated. A
// chunk that fits exactly is not a truncation.
size_t Keep(char* data, size_t size, size_t n, void* clientp) {
  auto* state = static_cast<TransferState*>(clientp);
  size_t len = size * n;
  size_t room = state->max_body - state->body->size();
  if (len > room) {
    state->body->append(data, room);
    state->truncated = true;
    return 0;  // stops the transfer: nothing past the limit is read
  }
  state->body->append(data, len);
  return len;
}

// A non-zero result makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which is how a cancelled
// context stops a running request.
int Progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<TransferState*>(clientp);
  return state->ctx->Done() ? 1 : 0;
}

}  // namespace

SafeHTTPClient::SafeHTTPClient() { InitCurlOnce(); }

// Plain fields without a lock, read by every request: set them before the client is shared between
// threads.
void SafeHTTPClient::SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  connect_timeout_ = connect;
  total_timeout_ = total;
}

Result<int> SafeHTTPClient::Post(const Context& ctx, const std::string& url, std::string_view body,
                                 const std::vector<std::pair<std::string, std::string>>& headers) const {
  auto parsed = ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  const std::string host = parsed->host;
  CURL* h = curl_easy_init();
  if (!h) return Fail(Code::kInternal, "http client: out of memory");
  TransferState state;
  state.ctx = &ctx;
  state.unguarded = allow_private_;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* list = nullptr;
  // Later headers of the same name replace earlier ones in libcurl's list.
  bool content_type_given = false;
  for (const auto& [name, value] : headers) {
    std::string lower = name;
    // Lower-cased only for the comparison; the header goes out with the name as the caller wrote
    // it.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "content-type") content_type_given = true;
  }
  if (!content_type_given) list = curl_slist_append(list, "Content-Type: application/json");
  for (const auto& [name, value] : headers) {
    // An empty value needs the ";" form, or libcurl drops the header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // The list keeps its own copy of the string, so `line` may go out of scope.
    list = curl_slist_append(list, line.c_str());
  }
  long total_ms = static_cast<long>(total_timeout_.count());
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now()).count();
    // The nearer limit wins: 10000 ms configured and 3000 ms left give 3000. A deadline already
    // past is raised to 1 ms, because libcurl takes 0 as no limit at all.
    total_ms = std::max<long>(1, std::min<long>(total_ms, static_cast<long>(left)));
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so `body` must stay valid until the request ends.
  // The explicit size is needed because a string_view may hold zero bytes and need not be
  // terminated.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &state);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
  // Without this libcurl never calls Progress, and cancellation would go unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!ca_file_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The status has to be read before the handle goes, and the header list is freed only after the
  // handle that refers to it.
  curl_easy_cleanup(h);
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    std::string msg;
    if (!state.refusal.empty()) msg = state.refusal;
    else if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) msg = "context canceled";
    else msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // The machinery may quote the URL; only the host may appear.
    Erase(msg, url);
    // Text and code are chosen separately: a time-out decides the code even when an earlier
    // refusal supplies the text.
    Code code = rc == CURLE_OPERATION_TIMEDOUT ? Code::kDeadlineExceeded
                : !state.refusal.empty()       ? Code::kPermissionDenied
                                               : Code::kUnavailable;
    return Fail(code, fmt::format("post to {}: {}", host, msg));
  }
  // A redirect is an error here although a response arrived. Other codes, 4xx and 5xx included,
  // are returned as results for the caller to judge.
  if (status >= 300 && status < 400) {
    return Fail(Code::kInvalid, "redirects are not followed for webhook delivery");
  }
  return static_cast<int>(status);
}

Result<SafeHTTPClient::Fetched> SafeHTTPClient::Get(const Context& ctx, const std::string& url,
                                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                                   size_t max_body) const {
  // The null body pointer is what selects GET in transfer.
  return transfer(ctx, url, nullptr, headers, max_body);
}

Result<SafeHTTPClient::Fetched> SafeHTTPClient::PostForResponse(
    const Context& ctx, const std::string& url, std::string_view body,
    const std::vector<std::pair<std::string, std::string>>& headers, size_t max_body) const {
  // Passing the parameter's address is enough, since transfer finishes with it before returning.
  // An empty body still makes a POST.
  return transfer(ctx, url, &body, headers, max_body);
}

// Common path of Get and PostForResponse. It differs from Post in keeping the body, checking the
// scheme itself, adding no default Content-Type and returning a 3xx answer to a POST as a normal
// result.
Result<SafeHTTPClient::Fetched> SafeHTTPClient::transfer(
    const Context& ctx, const std::string& url, const std::string_view* post_body,
    const std::vector<std::pair<std::string, std::string>>& headers, size_t max_body) const {
  auto parsed = ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return Fail(Code::kInvalid, "invalid URL: scheme must be http or https");
  const std::string host = parsed->host;
  CURL* h = curl_easy_init();
  if (!h) return Fail(Code::kInternal, "http client: out of memory");
  Fetched out;
  TransferState state;
  state.ctx = &ctx;
  state.unguarded = allow_private_;
  state.body = &out.body;
  state.max_body = max_body;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  long total_ms = static_cast<long>(total_timeout_.count());
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now()).count();
    total_ms = std::max<long>(1, std::min<long>(total_ms, static_cast<long>(left)));
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (post_body) {
    // A POST is never replayed elsewhere: an answer of 3xx is returned as it is.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // A sixth redirect makes the request fail instead of returning that 3xx answer.
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Keep);
  // Keep finds the body and its limit through this pointer, so it must be set together with the
  // write function.
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &state);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!ca_file_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_slist_free_all(list);
  // Keep stops an oversized body by refusing data, which libcurl reports as a write error. The
  // status is already known by then, so this is a success with a shortened body; a write error
  // without `truncated` remains a failure.
  if (rc == CURLE_WRITE_ERROR && state.truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    std::string msg;
    if (!state.refusal.empty()) msg = state.refusal;
    else if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) msg = "context canceled";
    else msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    Erase(msg, url);
    Code code = rc == CURLE_OPERATION_TIMEDOUT ? Code::kDeadlineExceeded
                : !state.refusal.empty()       ? Code::kPermissionDenied
                                               : Code::kUnavailable;
    return Fail(code, fmt::format("{} {}: {}", post_body ? "post to" : "get from", host, msg));
  }
  // Whatever status the server sent counts as success, 404 or 500 too, so callers must look at
  // `status`.
  out.status = static_cast<int>(status);
  out.truncated = state.truncated;
  return out;
}

}  // namespace lantix::urlsafe
