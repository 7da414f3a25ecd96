/*
 * Accepts BMP router connections over TCP, admits or refuses each one by source address and
 * connection limits, and hands every admitted session to its own thread. Run drives it all: it
 * loads the targets, opens the listener, starts the background tasks, loops on accept and ends in
 * shutdown. The mutex mu_ guards the target map, the session maps and the listener fields, which
 * the accept loop, session threads and background tasks share. Source addresses pass through
 * normalizeIP before a lookup or a count, so both use the same key. Detached threads are tracked
 * by a counter that shutdown waits on.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/base/accept_pause.h"
#include "internal/bmpserver/server_impl.h"
#include "internal/bus/flow.h"
#include "internal/bus/subjects.h"

namespace lantix::bmpserver {

namespace L = lantix::logging;

// The metrics pointer may be null; each use of it here is guarded.
std::unique_ptr<Server> New(const config::BMPConfig& cfg, store::Store& st, bus::MessageBus& mb,
                            metrics::BMPMetrics* metrics, const logging::Logger& log, Options options) {
  return std::make_unique<serverImpl>(cfg, st, mb, metrics, log, std::move(options));
}

std::optional<allowedNet> parseCIDR(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto addr = ParseIPAddr(text.substr(0, slash));
  if (!addr || !addr->Zone.empty()) return std::nullopt;
  std::string bits = text.substr(slash + 1);
  // The three-digit cap keeps stoi from overflowing, and the digit test rules out signs and spaces
  // that stoi would accept.
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int n = std::stoi(bits);
  if (n > (addr->Family == 4 ? 32 : 128)) return std::nullopt;
  return allowedNet{*addr, n};
}

// Compares whole bytes first, then the leftover bits under a mask. For a /20, full is 2 and rest
// is 4, so two bytes must be equal and the third is compared under 0xF0. A /0 matches every
// address of the same family.
bool netContains(const allowedNet& n, const IPAddr& a) {
  if (n.addr.Family != a.Family) return false;
  int full = n.bits / 8, rest = n.bits % 8;
  for (int i = 0; i < full; ++i) {
    if (n.addr.Bytes[i] != a.Bytes[i]) return false;
  }
  // The guard matters for lengths that fill whole bytes: a /128 gives full = 16, one past the last
  // byte of an IPv6 address.
  if (rest) {
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    if ((n.addr.Bytes[full] & mask) != (a.Bytes[full] & mask)) return false;
  }
  return true;
}

std::string normalizeIP(const std::string& remote) {
  std::string host;
  if (!remote.empty() && remote[0] == '[') {
    auto close = remote.find(']');
    if (close == std::string::npos || close + 1 >= remote.size() || remote[close + 1] != ':') return remote;
    host = remote.substr(1, close - 1);
  } else {
    auto colon = remote.rfind(':');
    // More than one colon without brackets is a bare IPv6 address, whose last group must not be
    // cut off as a port.
    if (colon == std::string::npos || remote.find(':') != colon) return remote;
    host = remote.substr(0, colon);
  }
  auto ip = ParseIPAddr(host);
  if (ip && ip->Family == 6 && IsIPv4Mapped(ip->Bytes.data())) return FormatIPv4(ip->Bytes.data() + 12);
  return host;
}

serverImpl::serverImpl(const config::BMPConfig& cfg, store::Store& st, bus::MessageBus& mb, metrics::BMPMetrics* m,
                       const logging::Logger& log, Options opt)
    : cfg_(cfg), st_(st), mb_(mb), m_(m), log_(log.Component("bmp-server")), opt_(std::move(opt)) {
  for (const auto& c : cfg_.AllowedCIDRs) {
    auto n = parseCIDR(c);
    // A bad entry is skipped with a warning, so it does not stop the server from being built.
    if (!n) {
      log_.Warn("ignoring invalid allowed CIDR", {L::String("cidr", c), L::String("error", "invalid CIDR address")});
      continue;
    }
    allowedNets_.push_back(*n);
  }
}

std::string serverImpl::ListenAddr() const {
  std::lock_guard l(mu_);
  return listenAddr_;
}

// The counters are read one by one without a common lock, so they need not belong to the same
// instant. The trailing 0 holds the place of the session count, which is filled in under mu_.
ServerCounters serverImpl::Counters() const {
  ServerCounters out{rejected_.load(),      sessionErrors_.load(), parseErrors_.load(), viewDropped_.load(),
                     batchesDropped_.load(), syncsWithheld_.load(), flowResets_.load(), 0};
  std::lock_guard l(mu_);
  out.sessions = conns_.size();
  return out;
}

// Takes mu_ first and then each session's peersMu, the same order as checkMemoryBudget; taking
// them the other way round elsewhere could deadlock. Peers without a prefix set are skipped.
std::pair<uint64_t, uint64_t> serverImpl::LivePrefixes() const {
  uint64_t n = 0, bytes = 0;
  std::lock_guard l(mu_);
  for (const auto& [_, c] : conns_) {
    std::shared_lock pl(c->peersMu);
    for (const auto& [__, ps] : c->peers) {
      if (!ps->prefixes) continue;
      n += ps->prefixes->size();
      bytes += ps->prefixes->MemoryBytes();
    }
  }
  return {n, bytes};
}

// Builds the new map before taking mu_ and swaps it in, so lookups wait only for the swap. If the
// store fails, the previous targets stay in force. When two targets share a RouterIP, the later
// one in the list wins.
Status serverImpl::refreshTargets(const Context& ctx) {
  auto list = st_.ListEnabledBMPTargets(ctx);
  if (!list) return Fail(list.error());
  std::map<std::string, store::BMPTarget> m;
  for (auto& t : *list) m[t.RouterIP] = t;
  size_t n = m.size();
  {
    std::lock_guard l(mu_);
    targets_.swap(m);
  }
  log_.Debug("refreshed BMP targets", {L::Int("count", n)});
  return Ok();
}

// Sleeps before the first refresh because Run has already loaded the targets once. A failed
// refresh is logged and tried again after the next interval.
void serverImpl::refreshTargetsLoop(const Context& ctx) {
  while (ctx.SleepFor(opt_.refresh_interval)) {
    if (auto s = refreshTargets(ctx); !s) log_.Warn("failed to refresh BMP targets", {L::Err(s.error())});
  }
}

bool serverImpl::ipInAllowedNets(const std::string& ip) const {
  auto a = ParseIPAddr(ip);
  if (!a) return false;
  for (const auto& n : allowedNets_) {
    if (netContains(n, *a)) return true;
  }
  return false;
}

// The bool says whether to admit the connection, the optional which target it belongs to. A known
// address is admitted if the allowed networks permit it. An unknown one also needs
// AllowNATFallback, and is then admitted with no target. A known address outside the networks is
// refused even with the fallback on.
std::pair<std::optional<store::BMPTarget>, bool> serverImpl::validateSourceIP(const std::string& remote) {
  std::string ip = normalizeIP(remote);
  std::optional<store::BMPTarget> t;
  {
    std::lock_guard l(mu_);
    if (auto it = targets_.find(ip); it != targets_.end()) t = it->second;
  }
  // An empty list places no restriction on the source network.
  bool nets_ok = allowedNets_.empty() || ipInAllowedNets(ip);
  if (t) return {nets_ok ? t : std::nullopt, nets_ok};
  return {std::nullopt, cfg_.AllowNATFallback && nets_ok};
}

// Checks and registers under one hold of mu_, so two connections cannot both take the last slot.
// With a per-address limit of 2, the third connection from one address is refused. A true result
// must be paired with releaseConnection using the same remote text.
bool serverImpl::acquireConnection(const std::string& remote, const std::shared_ptr<bmpConn>& c) {
  std::string ip = normalizeIP(remote);
  std::lock_guard l(mu_);
  if (static_cast<int>(conns_.size()) >= cfg_.MaxConnections) return false;
  if (connsByIP_[ip] >= cfg_.MaxConnectionsPerIP) {
    // The lookup above inserts a zero entry for a new address; removing it keeps refused addresses
    // from piling up in the map.
    if (connsByIP_[ip] == 0) connsByIP_.erase(ip);
    return false;
  }
  conns_[remote] = c;
  connsByIP_[ip]++;
  if (m_) m_->ConnectionsActive().Set(static_cast<double>(conns_.size()));
  return true;
}

void serverImpl::releaseConnection(const std::string& remote) {
  std::string ip = normalizeIP(remote);
  std::lock_guard l(mu_);
  conns_.erase(remote);
  auto it = connsByIP_.find(ip);
  if (it != connsByIP_.end()) {
    // The last session of an address removes its entry instead of leaving a zero behind.
    if (it->second < 2) connsByIP_.erase(it);
    else --it->second;
  }
  if (m_) m_->ConnectionsActive().Set(static_cast<double>(conns_.size()));
}

// Returns bytes, with 0 meaning that no limit was found. An override in the options takes
// precedence over the system's own limits.
uint64_t serverImpl::memoryLimit() const {
  if (opt_.memory_limit) return opt_.memory_limit();
  // The control group's limit first (the service manager's MemoryMax), then the
  // address-space limit.
  std::ifstream cg("/proc/self/cgroup");
  std::string line;
  while (std::getline(cg, line)) {
    // The "0::" line names the cgroup v2 path. "0::/a/b" leads to /sys/fs/cgroup/a/b/memory.max,
    // where the word "max" means unlimited and falls through to the next source.
    if (line.rfind("0::", 0) != 0) continue;
    std::ifstream mx("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
    std::string v;
    if (mx >> v && v != "max" && v.find_first_not_of("0123456789") == std::string::npos) return std::stoull(v);
  }
  rlimit rl{};
  if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) return rl.rlim_cur;
  return 0;
}

// Warns once when the estimated live prefix sets pass half the memory limit, and arms the warning
// again once they fall back under it.
void serverImpl::checkMemoryBudget() {
  uint64_t limit = memoryLimit();
  uint64_t prefixes = 0, sessions = 0;
  {
    std::lock_guard l(mu_);
    sessions = conns_.size();
    for (const auto& [_, c] : conns_) {
      std::shared_lock pl(c->peersMu);
      prefixes += static_cast<uint64_t>(c->ribV4 + c->ribV6);
    }
  }
  // At 52 bytes per prefix, 104 times the count exceeds the limit exactly when the sets fill more
  // than half of it. A 1 GiB limit is passed at 10,324,441 prefixes, which the log shows as 512
  // MiB.
  bool exceeded = limit > 0 && limit < prefixes * 104;
  if (!exceeded) {
    memWarnActive_.store(false);
    return;
  }
  // exchange returns the earlier state, so only the call that turns the flag on goes on to log.
  if (memWarnActive_.exchange(true)) return;
  log_.Warn(
      "BMP live prefix sets exceed half of the process memory limit; budget 53 MiB x full-table sessions x 2 + "
      "~200 MiB base: raise the service's memory limit or narrow the feed (see the deployment documentation on "
      "memory and disk sizing)",
      {L::Int("live_prefixes", prefixes), L::Int("connections", sessions),
       L::Int("live_set_mib", prefixes * 52 / 1048576), L::Int("memory_limit_mib", limit / 1048576)});
}

namespace {

// Brackets around IPv6 hosts give normalizeIP an unambiguous place to split off the port.
std::string sockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &s->sin_addr, buf, sizeof(buf));
    return fmt::format("{}:{}", buf, ntohs(s->sin_port));
  }
  const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &s->sin6_addr, buf, sizeof(buf));
  return fmt::format("[{}]:{}", buf, ntohs(s->sin6_port));
}

// Returns a listening descriptor that the caller must close. The host must be a literal address,
// since no name lookup is done; an empty host, as in ":5000", listens on all IPv4 addresses. Port
// 0 is accepted and leaves the choice to the kernel.
Result<int> listenTCP(const std::string& addr) {
  std::string host, port;
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return Fail(Code::kInvalid, "address " + addr + ": missing port");
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return Fail(Code::kInvalid, "address " + addr + ": missing port");
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  // The digit and length tests run before stoi, so it can neither throw nor overflow.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoi(port) > 65535)
    return Fail(Code::kInvalid, "address " + addr + ": invalid port");
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (host.empty()) host = "0.0.0.0";
  auto ip = ParseIPAddr(host);
  if (!ip) return Fail(Code::kInvalid, "address " + addr + ": host must be an IP address");
  if (ip->Family == 4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    std::memcpy(&s->sin_addr, ip->Bytes.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(static_cast<uint16_t>(std::stoi(port)));
    std::memcpy(&s->sin6_addr, ip->Bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Code::kUnavailable, std::strerror(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    // The error text is taken before close, which may overwrite errno.
    std::string e = std::strerror(errno);
    ::close(fd);
    return Fail(Code::kUnavailable, e);
  }
  return fd;
}

}  // namespace

// Blocks until the context ends or accept fails for good, then returns the result of shutdown. A
// failed target load is only logged, since refreshTargetsLoop tries again; a failed readiness
// subscription or listen ends the call at once.
Status serverImpl::Run(const Context& ctx) {
  if (auto s = refreshTargets(ctx); !s) log_.Error("failed to load initial BMP targets", {L::Err(s.error())});

  auto ready_sub = mb_.Subscribe(bus::kBGPLSIngestReadySubject,
                                 [this](const std::string&, std::string_view d) { handleBGPLSIngestReady(d); });
  if (!ready_sub) return FailWrap(ready_sub.error(), "subscribe to BGP-LS ingest readiness");

  auto fd = listenTCP(cfg_.ListenAddress);
  if (!fd) {
    (void)(*ready_sub)->Unsubscribe();
    return Fail(Code::kUnavailable, fmt::format("listen on {}: {}", cfg_.ListenAddress, fd.error().message()));
  }
  sockaddr_storage ss{};
  socklen_t sl = sizeof(ss);
  // Reads back the bound address, so ListenAddr reports the real port even when port 0 was
  // configured.
  getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  {
    std::lock_guard l(mu_);
    listenFd_ = *fd;
    listenAddr_ = sockaddrText(ss);
  }
  log_.Info("BMP server listening", {L::String("addr", listenAddr_)});

  // The count goes up before the thread starts; counted inside the thread, a task could be missed
  // by a shutdown that sees zero.
  auto spawn = [this](auto fn) {
    wgAdd();
    std::thread([this, fn = std::move(fn)]() mutable {
      fn();
      wgDone();
    }).detach();
  };
  spawn([this, ctx] { refreshTargetsLoop(ctx); });
  spawn([this, ctx] { seedPeerHistory(ctx); });
  spawn([this, ctx] { runBGPLSDialer(ctx); });

  // Credit from the engine; the probe asks a running engine to make itself known.
  auto credit_sub = mb_.Subscribe(bus::kBMPCreditSubject,
                                  [this](const std::string&, std::string_view d) { handleCredit(d); });
  // The subscription comes before the probe, so a reply finds a handler in place. Unlike the
  // readiness subscription, losing this one does not stop the server.
  if (!credit_sub) log_.Warn("failed to subscribe to engine credit", {L::Err(credit_sub.error())});
  (void)mb_.Publish(bus::kBGPProbeSubject, bus::EncodeFlowProbe({}));

  auto as_sub = mb_.Subscribe(bus::kASUpdatedSubject,
                              [this](const std::string&, std::string_view d) { handleASUpdated(d); });
  if (!as_sub) log_.Warn("failed to subscribe to AS update events", {L::Err(as_sub.error())});

  Status result = Ok();
  AcceptShortage shortage;
  while (!ctx.Done()) {
    pollfd p{*fd, POLLIN, 0};
    // The 100 ms timeout bounds how long a cancelled context goes unnoticed while no router
    // connects.
    int r = ::poll(&p, 1, 100);
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    sockaddr_storage peer{};
    socklen_t pl = sizeof(peer);
    int cfd = ::accept4(*fd, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC);
    if (cfd < 0) {
      int err = errno;
      if (ctx.Done()) break;
      if (IsDescriptorShortage(err)) {
        // The connection stays queued and poll reports it again at once: wait instead
        // of spinning until a descriptor is free.
        if (shortage.Failed()) {
          log_.Warn("no descriptor free to accept a BMP connection; accepting again after a pause",
                    {L::String("error", std::strerror(err)),
                     L::Int("pause_ms", static_cast<int64_t>(kAcceptPause.count()))});
          if (m_) m_->AcceptPauses().Inc();
        }
        ctx.SleepFor(kAcceptPause);
        continue;
      }
      // These errors concern a single attempt, or a connection that went away while queued, so the
      // listener can carry on.
      if (err == EAGAIN || err == EINTR || err == ECONNABORTED) continue;
      log_.Error("accept error", {L::String("error", std::strerror(err))});
      break;
    }
    std::string remote = sockaddrText(peer);
    auto [target, ok] = validateSourceIP(remote);
    if (!ok) {
      log_.Warn("rejected BMP connection: unknown source IP", {L::String("remote", remote)});
      rejected_.fetch_add(1);
      if (m_) m_->ConnectionsRejected().Inc();
      ::close(cfd);
      continue;
    }
    auto c = std::make_shared<bmpConn>();
    c->target = target;
    c->fd = cfd;
    c->remote = remote;
    c->remoteIP = normalizeIP(remote);
    c->sessionStart = Now();
    // A session admitted through the fallback has no target name and is labelled with its remote
    // address instead.
    c->label = target ? target->Name : remote;
    auto [cctx, cancel] = Context::WithCancel(ctx);
    c->ctx = cctx;
    // Ending a session also unblocks its reader. Callers other than the session's own
    // task call this under mu_, while the descriptor is known to be open.
    c->cancel = [cancel = cancel, cfd] {
      cancel();
      ::shutdown(cfd, SHUT_RDWR);
    };
    c->stream = std::make_unique<SocketStream>(cfd);
    // Captures a raw pointer because the session owns the stream; a shared_ptr here would form a
    // cycle and the session would never be freed.
    c->stream->beforeWait = [raw = c.get()] { raw->lanes.Flush(); };
    c->flow.id = newFlowID();
    // A size of zero or less falls back to the constant; without the test, -1 would turn into a
    // limit of about 4 GiB.
    uint32_t max = cfg_.MaxMessageSize > 0 ? static_cast<uint32_t>(cfg_.MaxMessageSize) : kMinMaxMessageSize;
    c->reader = std::make_unique<bmp::Reader>(*c->stream, max);
    // Registration comes last because other threads can reach the session through conns_ from here
    // on, and shutdown calls its cancel function.
    if (!acquireConnection(remote, c)) {
      log_.Warn("rejected BMP connection: limit exceeded", {L::String("remote", remote)});
      rejected_.fetch_add(1);
      if (m_) m_->ConnectionsRejected().Inc();
      cancel();
      ::close(cfd);
      continue;
    }
    // Only a session taken on counts toward the end of a shortage: a refused one may
    // have had a descriptor freed for a moment, and the next accept fails again.
    shortage.Served();
    // The captured shared_ptr keeps the session alive for the whole task. An exception leaving a
    // detached thread would end the process, so it is caught here, and wgDone still runs.
    spawn([this, c] {
      try {
        handleConnection(c);
      } catch (const std::exception& e) {
        log_.Error("BMP connection handler panicked — recovering",
                   {L::Panic(e.what()), L::String("remote", c->remote),
                    L::Stack(boost::stacktrace::to_string(boost::stacktrace::stacktrace()))});
      }
    });
  }
  result = shutdown();
  if (credit_sub) (void)(*credit_sub)->Unsubscribe();
  if (as_sub) (void)(*as_sub)->Unsubscribe();
  (void)(*ready_sub)->Unsubscribe();
  return result;
}

// Closes the listener, wakes every session, then waits up to 5 seconds for all tasks to finish. On
// a timeout it returns an error and leaves the target states in the store untouched.
Status serverImpl::shutdown() {
  log_.Info("BMP server shutting down");
  {
    std::lock_guard l(mu_);
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    for (auto& [_, c] : conns_) {
      c->cancel();
      ::shutdown(c->fd, SHUT_RDWR);
      c->lanes.Wake();
    }
  }
  // mu_ is released before this wait because the tasks need it to finish, for example in
  // refreshTargets or releaseConnection.
  std::unique_lock wl(wgMu_);
  if (!wgCv_.wait_for(wl, std::chrono::seconds(5), [this] { return wg_ == 0; })) {
    log_.Warn("BMP server shutdown timed out waiting for tasks; forcing exit",
              {L::Duration("timeout", std::chrono::seconds(5))});
    return Fail(Code::kDeadlineExceeded, "bmp server shutdown timed out after 5s");
  }
  wl.unlock();
  log_.Info("BMP server shutdown complete");
  std::set<std::string> ids;
  {
    std::lock_guard l(mu_);
    // Taking the set out under the lock lets the store updates below run without holding mu_.
    ids.swap(connectedTargets_);
  }
  // Uses the background context because the one given to Run has normally been cancelled by now.
  for (const auto& id : ids) (void)st_.UpdateBMPTargetState(Context::Background(), id, "disconnected", std::nullopt);
  return Ok();
}

}  // namespace lantix::bmpserver
