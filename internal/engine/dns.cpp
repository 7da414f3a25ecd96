// Reverse-DNS enrichment of devices and interfaces: caches seeded from the stored
// names, a background cycle every 60 s over the keys without a name, at most 10
// lookups at once, a per-address back-off after failures, and the full refresh an
// operator can ask for.
#include "internal/engine/dns.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <thread>

#include "internal/bus/subjects.h"
#include "internal/engine/engine.h"
#include "internal/engine/subscriptions.h"

namespace lantix::engine {

// ---- c-ares resolver ----

namespace {

// Library initialisation, once per process; its outcome is kept.
int CaresLibraryInit() {
  // A function-local static is initialised once even when several threads arrive together. A
  // failure is kept as well, so later calls return the same status without another attempt.
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  return status;
}

// Lives on the stack of LookupAddr and is filled by OnHost. It needs no lock, since the callback
// runs inside the c-ares calls made by that same thread.
struct LookupState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> names;
};

void OnHost(void* arg, int status, int /*timeouts*/, struct hostent* host) {
  auto* st = static_cast<LookupState*>(arg);
  // Set before the early return below, because Drive loops until `done`, also for a failed lookup.
  st->done = true;
  st->status = status;
  if (status != ARES_SUCCESS || host == nullptr) return;
  // The PTR parser lists every answer's name among the aliases, in answer order, and
  // leaves the last one as the host name; without aliases the host name is the answer.
  for (char** a = host->h_aliases; a && *a; ++a) {
    if (**a) st->names.emplace_back(*a);
  }
  if (st->names.empty() && host->h_name && *host->h_name) st->names.emplace_back(host->h_name);
}

// Owns one channel for the length of one lookup.
class Channel {
 public:
  explicit Channel(ares_channel c) : c_(c) {}
  // The destructor frees the channel, so copying is deleted: a second owner would destroy it
  // twice.
  ~Channel() { ares_destroy(c_); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ares_channel get() const { return c_; }

 private:
  ares_channel c_;
};

class CaresResolver final : public ReverseResolver {
 public:
  explicit CaresResolver(CaresOptions o) : opts_(std::move(o)) {}

  Result<std::shared_ptr<Channel>> Open() const {
    // c-ares reads only the fields whose bit is in `mask`, so a time-out or try count of 0 leaves
    // the host's setting in force.
    ares_options ao{};
    int mask = 0;
    if (opts_.timeoutMs > 0) {
      ao.timeout = opts_.timeoutMs;
      mask |= ARES_OPT_TIMEOUTMS;
    }
    if (opts_.tries > 0) {
      ao.tries = opts_.tries;
      mask |= ARES_OPT_TRIES;
    }
    ares_channel c = nullptr;
    int rc = ares_init_options(&c, &ao, mask);
    if (rc != ARES_SUCCESS) return Fail(Code::kUnavailable, std::string("dns: init channel: ") + ares_strerror(rc));
    // Wrapped as soon as it exists, so the error return for a bad server list below still destroys
    // the channel.
    auto ch = std::make_shared<Channel>(c);
    if (!opts_.servers.empty()) {
      rc = ares_set_servers_ports_csv(c, opts_.servers.c_str());
      if (rc != ARES_SUCCESS)
        return Fail(Code::kInvalid, std::string("dns: name servers: ") + ares_strerror(rc));
    }
    return ch;
  }

  Result<std::vector<std::string>> LookupAddr(const Context& ctx, const std::string& address) override {
    // Sixteen bytes hold an IPv6 address; an IPv4 address uses the first four. `len` and `family`
    // have to match the form that parsed.
    unsigned char buf[16];
    int family = AF_INET;
    int len = 4;
    if (inet_pton(AF_INET, address.c_str(), buf) != 1) {
      if (inet_pton(AF_INET6, address.c_str(), buf) != 1)
        return Fail(Code::kInvalid, "dns: not an IP address: " + address);
      family = AF_INET6;
      len = 16;
    }
    // Declared before the channel: destroying a channel runs pending callbacks.
    LookupState st;
    auto ch = Open();
    if (!ch) return std::unexpected(ch.error());
    // The callback may already run within this call, for instance when no query has to be sent.
    // Drive then finds `done` set and returns without polling.
    ares_gethostbyaddr((*ch)->get(), buf, len, family, OnHost, &st);
    Drive((*ch)->get(), ctx, st);
    if (!st.done) {
      // Cancelled: the callback runs from ares_cancel with ARES_ECANCELLED.
      ares_cancel((*ch)->get());
    }
    // Cancellation is reported only if the lookup didn't succeed; a name that arrived just before
    // `ctx` ended is still returned.
    if (ctx.Done() && st.status != ARES_SUCCESS) return std::unexpected(ctx.Err().error());
    if (st.status == ARES_SUCCESS && !st.names.empty()) return st.names;
    // A successful answer without a usable name counts as NotFound, just like a missing name or
    // record. Other outcomes, such as a time-out, become Unavailable.
    if (st.status == ARES_SUCCESS || st.status == ARES_ENOTFOUND || st.status == ARES_ENODATA)
      return Fail(Code::kNotFound, "dns: no name for " + address);
    return Fail(Code::kUnavailable, std::string("dns: lookup ") + address + ": " + ares_strerror(st.status));
  }

 private:
  // Runs the channel's sockets until the lookup ended or `ctx` is cancelled, waking
  // at least every 100 ms to look at the context.
  static void Drive(ares_channel c, const Context& ctx, LookupState& st) {
    while (!st.done && !ctx.Done()) {
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      // Each bit pair in `bits` tells whether c-ares wants to read from or write to the socket in
      // that slot. The set can change with every processing step, so it is fetched again on each
      // pass.
      int bits = ares_getsock(c, socks, ARES_GETSOCK_MAXNUM);
      pollfd fds[ARES_GETSOCK_MAXNUM];
      int n = 0;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short ev = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
        // Slots without interest are skipped, so `fds` is packed and its first `n` entries are all
        // that poll may look at.
        if (!ev) continue;
        fds[n].fd = socks[i];
        fds[n].events = ev;
        fds[n].revents = 0;
        ++n;
      }
      timeval max{0, 100000};
      timeval tv{};
      // Gives the sooner of the channel's next time-out and `max`, and points to either `max` or
      // `tv`. With nothing due earlier, 100000 microseconds become a 100 ms wait; less than a
      // millisecond rounds down to 0 and poll returns at once.
      timeval* t = ares_timeout(c, &max, &tv);
      int wait_ms = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000);
      int ready = poll(fds, static_cast<nfds_t>(n), wait_ms);
      // Covers a poll error as well, such as an interrupted call: time-outs are processed and the
      // loop tries again. With `n` at 0, poll simply sleeps for the wait.
      if (ready <= 0) {
        // Time-outs and retries are driven by processing with no ready socket.
        ares_process_fd(c, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        continue;
      }
      for (int i = 0; i < n; ++i) {
        if (!fds[i].revents) continue;
        // Errors and hang-ups are passed on as readable, so that c-ares reads the socket and sees
        // the failure itself. ARES_SOCKET_BAD marks the direction that isn't ready.
        ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
        ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
        ares_process_fd(c, r, w);
      }
    }
  }

  // Not changed after construction, so lookups on several threads can share one resolver without a
  // lock; everything else they use belongs to the single call.
  CaresOptions opts_;
};

}  // namespace

Result<std::shared_ptr<ReverseResolver>> NewCaresResolver(const CaresOptions& options) {
  if (int rc = CaresLibraryInit(); rc != ARES_SUCCESS)
    return Fail(Code::kUnavailable, std::string("dns: init library: ") + ares_strerror(rc));
  auto r = std::make_shared<CaresResolver>(options);
  // A bad server list shows now rather than at the first lookup.
  if (auto ch = r->Open(); !ch) return std::unexpected(ch.error());
  return std::shared_ptr<ReverseResolver>(std::move(r));
}

std::chrono::seconds dnsBackoffDelay(int previous_failures) {
  // The clamp also bounds the shift. 0 earlier failures give 120 s, 1 gives 240 s and 4 give 1920
  // s; 5 or more would give 3840 s and are cut to 3600 s.
  int n = std::clamp(previous_failures, 0, 5);
  return std::min(kDNSBackoffBase * (1 << n), kDNSBackoffMax);
}

std::chrono::steady_clock::time_point nextTickAfter(std::chrono::steady_clock::time_point tick,
                                                    std::chrono::steady_clock::duration interval,
                                                    std::chrono::steady_clock::time_point now) {
  // With tick 0 and an interval of 60 s, a cycle ending at 30 s gives 60. One ending at 150 s
  // moves on to 120 and stops there, since 180 is still ahead; 120 is already due. The interval
  // must be positive or the loop would not end.
  auto next = tick + interval;
  while (next + interval <= now) next += interval;
  return next;
}

std::string trimTrailingDot(std::string name) {
  // Removes one dot at most: "host." becomes "host", "." becomes empty, and an empty name stays as
  // it is.
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

Option WithReverseResolver(std::shared_ptr<ReverseResolver> resolver) {
  return [resolver = std::move(resolver)](Engine& e) { e.dns_.SetResolver(resolver); };
}

// ---- enrichment: caches, cycle, back-off, refresh ----

void DNSEnrichment::SetResolver(std::shared_ptr<ReverseResolver> resolver) {
  // A cycle takes its own shared pointer when it starts, so a replacement takes effect with the
  // next cycle and the old resolver lives until its last lookup is done.
  std::lock_guard lock(resolverMu_);
  resolver_ = std::move(resolver);
}

std::shared_ptr<ReverseResolver> DNSEnrichment::reverseResolver() {
  std::lock_guard lock(resolverMu_);
  // Made under the lock, so the periodic cycle and a refresh running together don't create two. A
  // failure isn't stored: this cycle ends without lookups and the next one tries again.
  if (!resolver_) {
    auto r = NewCaresResolver();
    if (!r) {
      log_.Warn("DNS: resolver unavailable", {logging::Err(r.error())});
      return nullptr;
    }
    resolver_ = *r;
  }
  return resolver_;
}

void DNSEnrichment::seedDNSCache(const Context& ctx) {
  auto entries = store_.ListDeviceDNSEntries(ctx);
  if (!entries) {
    // Not fatal: the cache stays as it was and start-up goes on.
    log_.Warn("failed to seed DNS cache from database", {logging::Err(entries.error())});
    return;
  }
  int64_t resolved = 0;
  for (const auto& [rid, name] : *entries) {
    // Empty names are stored too, since an entry with an empty name is what makes resolveAllDNS
    // look the key up.
    dnsCache_.Store(rid, name);
    if (!name.empty()) ++resolved;
  }
  if (!entries->empty()) {
    const auto total = static_cast<int64_t>(entries->size());
    log_.Info("seeded DNS cache from database", {logging::Int("devices", total), logging::Int("resolved", resolved),
                                                 logging::Int("pending", total - resolved)});
  }
}

void DNSEnrichment::seedInterfaceDNSCache(const Context& ctx) {
  auto entries = store_.ListInterfaceDNSEntries(ctx);
  if (!entries) {
    log_.Warn("failed to seed interface DNS cache from database", {logging::Err(entries.error())});
    return;
  }
  int64_t resolved = 0;
  for (const auto& [ip, name] : *entries) {
    ifDNSCache_.Store(ip, name);
    if (!name.empty()) ++resolved;
  }
  if (!entries->empty()) {
    const auto total = static_cast<int64_t>(entries->size());
    log_.Info("seeded interface DNS cache from database",
              {logging::Int("interfaces", total), logging::Int("resolved", resolved),
               logging::Int("pending", total - resolved)});
  }
}

Status Engine::startDNSEnrichment(const Context& ctx) {
  // Both caches are filled before the subscription and the resolver task exist, so the first cycle
  // already knows the stored names and asks only for those still empty.
  dns_.seedDNSCache(ctx);
  dns_.seedInterfaceDNSCache(ctx);
  // The refresh runs as a task of its own on the root context; the message body is
  // not read.
  auto sub = mb_.Subscribe(bus::kDNSRefreshSubject,
                           safeHandler(log_, "dns-refresh", [this, ctx](const std::string&, std::string_view) {
                             log_.Info("DNS refresh requested via API");
                             task::Options once;
                             // A refresh is a single pass; it must not be started again when it
                             // ends.
                             once.restart = false;
                             tasks_->Go("dns-refresh", [this, ctx](const Context&) { dns_.refreshAllDNS(ctx); }, once);
                           }));
  // Without the subscription the resolver task isn't started either, and the caller gets the
  // error.
  if (!sub) return Fail(Wrap(sub.error(), "subscribe to dns refresh"));
  subs_.push_back(std::move(*sub));
  safeGoRestart(ctx, "dns-resolver", [this](const Context& c) { dns_.runDNSResolver(c); });
  return Ok();
}

void DNSEnrichment::runDNSResolver(const Context& ctx) {
  // A cycle at once, then one per 60 s tick. Ticks that fall due during a cycle are
  // dropped, except that the latest of them starts the next cycle when it ends.
  using Clock = std::chrono::steady_clock;
  // Taken before the first cycle, so ticks count from its start and the length of a cycle doesn't
  // shift the schedule.
  auto tick = Clock::now();
  resolveAllDNS(ctx);
  for (;;) {
    tick = nextTickAfter(tick, kDNSResolveInterval, Clock::now());
    auto now = Clock::now();
    // A tick already in the past skips the sleep, so the context is checked separately below;
    // otherwise a series of overlong cycles would not notice the cancellation here.
    if (tick > now && !ctx.SleepFor(tick - now)) return;
    if (ctx.Done()) return;
    resolveAllDNS(ctx);
  }
}

bool DNSEnrichment::dnsRetryDue(const std::string& address, Time at) const {
  auto entry = dnsBackoff_.Load(address);
  // An address that hasn't failed since its last success has no entry and is due at once.
  if (!entry) return true;
  std::lock_guard lock((*entry)->mu);
  return at >= (*entry)->nextRetry;
}

void DNSEnrichment::dnsRecordFailure(const std::string& address, Time at) {
  // The periodic cycle and a refresh can fail on the same address at the same time; LoadOrStore
  // makes both count in one entry, and the entry's own lock guards the numbers.
  auto entry = dnsBackoff_.LoadOrStore(address, std::make_shared<dnsBackoffEntry>());
  std::lock_guard lock(entry->mu);
  const int n = entry->failures;
  entry->failures = n + 1;
  // `at` is the start of the cycle, not the moment of failure. After a first failure a cycle
  // starting 60 s later skips the address, and one starting 120 s or more later takes it.
  entry->nextRetry = at + dnsBackoffDelay(n);
}

void DNSEnrichment::resolveAllDNS(const Context& ctx) {
  // One time for the whole cycle, used both to pick the due keys and to record failures, however
  // long the lookups take.
  const Time cycle = Now();
  std::vector<std::string> router_ids;
  dnsCache_.Range([&](const std::string& rid, const std::string& name) {
    if (name.empty() && dnsRetryDue(rid, cycle)) router_ids.push_back(rid);
  });
  std::vector<std::string> addresses;
  ifDNSCache_.Range([&](const std::string& ip, const std::string& name) {
    // An address that is some device's router ID is left to the device lookups.
    if (name.empty() && !dnsCache_.Load(ip) && dnsRetryDue(ip, cycle)) addresses.push_back(ip);
  });
  // With nothing due, the cycle ends before it queries the store or creates a resolver.
  if (router_ids.empty() && addresses.empty()) return;

  std::map<std::string, std::string> mgmt;
  if (!router_ids.empty()) {
    // Devices are asked for by management address where one is known. If this query fails, `mgmt`
    // stays empty and each lookup falls back to the router ID.
    auto m = store_.GetManagementIPsByRouterID(ctx, router_ids);
    if (m) mgmt = std::move(*m);
    else log_.Debug("DNS: management-IP lookup failed, resolving router IDs directly", {logging::Err(m.error())});
  }
  auto resolver = reverseResolver();
  // No failure is recorded here, so the same keys are still due in the next cycle.
  if (!resolver) return;

  // Lookup tasks: router IDs first, then interface addresses, at most 10 running.
  struct job {
    std::string key;
    bool device;
  };
  std::vector<job> jobs;
  jobs.reserve(router_ids.size() + addresses.size());
  for (auto& r : router_ids) jobs.push_back({std::move(r), true});
  for (auto& a : addresses) jobs.push_back({std::move(a), false});

  std::atomic<size_t> next{0};
  std::atomic<int64_t> resolved{0};
  auto lookup = [&](const job& j) {
    const std::string target = [&] {
      if (!j.device) return j.key;
      auto it = mgmt.find(j.key);
      return it != mgmt.end() && !it->second.empty() ? it->second : j.key;
    }();
    auto names = resolver->LookupAddr(ctx, target);
    // Every kind of failure counts the same for the back-off, whether there is no name or no
    // server answered. The cached name stays empty.
    if (!names || names->empty()) {
      // The back-off is kept under the cache key, also when the management address
      // was the one looked up.
      dnsRecordFailure(j.key, cycle);
      return;
    }
    const std::string name = trimTrailingDot((*names)[0]);
    if (j.device) {
      // The cache is updated before the store. If the write below fails, the name is still served
      // from memory and later cycles don't look the key up again, so the stored name stays old
      // until another lookup, such as that of a refresh, succeeds.
      dnsCache_.Store(j.key, name);
      // Success drops the failure count, so the next failure starts again at 120 s.
      dnsBackoff_.Delete(j.key);
      resolved.fetch_add(1);
      log_.Debug("resolved DNS", {logging::String("router_id", j.key), logging::String("dns_name", name)});
      if (auto st = store_.UpdateDeviceDNSName(ctx, j.key, name); !st)
        log_.Debug("failed to persist DNS name", {logging::Err(st.error()), logging::String("router_id", j.key)});
    } else {
      ifDNSCache_.Store(j.key, name);
      dnsBackoff_.Delete(j.key);
      resolved.fetch_add(1);
      log_.Debug("resolved interface DNS", {logging::String("ip", j.key), logging::String("dns_name", name)});
      if (auto st = store_.UpdateInterfaceDNSName(ctx, j.key, name); !st)
        log_.Debug("failed to persist interface DNS name", {logging::Err(st.error()), logging::String("ip", j.key)});
    }
  };
  auto worker = [&] {
    // The shared counter hands each index to exactly one worker. With 25 jobs and 10 workers,
    // indices 0 to 24 are looked up and each worker stops at the first index it draws from 25 on.
    for (size_t i = next.fetch_add(1); i < jobs.size(); i = next.fetch_add(1)) {
      const job& j = jobs[i];
      std::string what;
      // An exception leaving a thread function would end the process, so it is caught for each
      // job. A lookup that throws in the resolver records no back-off, and its key is due again in
      // the next cycle.
      try {
        lookup(j);
        continue;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      // A crashed lookup ends only itself; the slot goes to the next key.
      if (j.device)
        log_.Error("recovered panic in DNS resolution task",
                   {logging::Panic(what), logging::String("router_id", j.key)});
      else
        log_.Error("recovered panic in interface DNS resolution task",
                   {logging::Panic(what), logging::String("ip", j.key)});
    }
  };
  // No more threads than jobs: 3 due keys start 3 threads, 40 start 10.
  const size_t slots = std::min(kDNSLookupConcurrency, jobs.size());
  std::vector<std::thread> pool;
  pool.reserve(slots);
  for (size_t i = 0; i < slots; ++i) pool.emplace_back(worker);
  // The workers use `jobs`, `mgmt`, the counters and the lambdas by reference, so all of them must
  // have ended before this function returns.
  for (auto& t : pool) t.join();

  if (resolved.load() > 0)
    log_.Info("DNS reverse resolution cycle", {logging::Int("resolved", resolved.load()),
                                               logging::Int("attempted", static_cast<int64_t>(jobs.size()))});
}

void DNSEnrichment::refreshAllDNS(const Context& ctx) {
  int64_t devices = 0, interfaces = 0;
  // The callbacks here write to or delete from the very map they walk, so Range has to allow
  // changes during the walk.
  dnsCache_.Range([&](const std::string& k, const std::string&) {
    dnsCache_.Store(k, "");
    ++devices;
  });
  ifDNSCache_.Range([&](const std::string& k, const std::string&) {
    ifDNSCache_.Store(k, "");
    ++interfaces;
  });
  // Without this, addresses still waiting, for up to an hour, would be skipped by the cycle below.
  dnsBackoff_.Range([&](const std::string& k, const std::shared_ptr<dnsBackoffEntry>&) { dnsBackoff_.Delete(k); });
  log_.Info("DNS caches cleared, starting full re-resolution",
            {logging::Int("devices", devices), logging::Int("interfaces", interfaces)});
  // Only the caches were blanked. The store keeps its names, and one is overwritten only when its
  // new lookup succeeds.
  resolveAllDNS(ctx);
}

}  // namespace lantix::engine
