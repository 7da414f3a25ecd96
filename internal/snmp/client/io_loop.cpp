#include "internal/snmp/client/io_loop.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>

#include "internal/snmp/client/netsnmp.h"

namespace lantix::snmp::client {

namespace {

// The loop never sleeps longer than this, so a lost wake-up costs at most this much.
constexpr long kMaxSleepMicros = 200'000;
// Largest socket number the loop polls; the set is reused every round.
constexpr unsigned kFdSetSize = 65536;

SecmodPostDiscovery* usm_post_probe = nullptr;

// After a session learns an agent's engine identity, the USM module adds the session's
// user to its process-wide list, but keeps an entry already there for the same engine
// and user name with that entry's protocols. A session whose protocols changed (a
// corrected privacy protocol, another key extension) would then run with the old
// ones: the wrong credentials would appear to work and the right ones would fail. The
// newest session's settings replace the entry instead.
int FreshUsmUserAfterProbe(struct session_list* slp, netsnmp_session* session) {
  if (session->securityEngineIDLen > 0 && session->securityName != nullptr) {
    if (usmUser* u = usm_get_user(session->securityEngineID, session->securityEngineIDLen,
                                  session->securityName)) {
      usm_remove_user(u);
      usm_free_user(u);
    }
  }
  return usm_post_probe ? usm_post_probe(slp, session) : SNMPERR_SUCCESS;
}

void InitLibrary() {
  // No MIB files (the client speaks numeric OIDs only) and no snmp.conf: without these
  // the library reads the host's configuration and logs a line per missing MIB.
  setenv("MIBS", "", 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_QUICK_PRINT, 1);
  snmp_disable_log();
  init_snmp("lantix");
  if (snmp_secmod_def* usm = find_sec_mod(USM_SEC_MODEL_NUMBER)) {
    usm_post_probe = usm->post_probe_engineid;
    usm->post_probe_engineid = &FreshUsmUserAfterProbe;
  }
}

}  // namespace

IoLoop& IoLoop::Instance() {
  // Never destroyed: sessions may still post while static destructors run at exit.
  static IoLoop* loop = new IoLoop();
  return *loop;
}

IoLoop::IoLoop() {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::mutex started_mu;
  std::condition_variable started_cv;
  bool started = false;
  std::thread t([&] {
    pthread_setname_np(pthread_self(), "lantix-snmp-io");
    InitLibrary();
    {
      std::lock_guard lock(started_mu);
      thread_id_ = std::this_thread::get_id();
      started = true;
    }
    started_cv.notify_one();
    Run();
  });
  std::unique_lock lock(started_mu);
  started_cv.wait(lock, [&] { return started; });
  t.detach();
}

void IoLoop::Post(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (!wake_pending_) {
      wake_pending_ = true;
      wake = true;
    }
  }
  if (wake) Wake();
}

void IoLoop::Wake() {
  uint64_t one = 1;
  ssize_t n = write(wake_fd_, &one, sizeof one);
  (void)n;  // EAGAIN means a wake-up is pending already
}

void IoLoop::Add(LoopSession* s) { sessions_.push_back(s); }

void IoLoop::Remove(LoopSession* s) {
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), s), sessions_.end());
}

void IoLoop::Run() {
  netsnmp_large_fd_set fds;
  netsnmp_large_fd_set_init(&fds, kFdSetSize);
  std::deque<std::function<void()>> batch;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      batch.swap(tasks_);
      wake_pending_ = false;
    }
    for (auto& task : batch) task();
    batch.clear();

    NETSNMP_LARGE_FD_ZERO(&fds);
    int numfds = wake_fd_ + 1;
    NETSNMP_LARGE_FD_SET(wake_fd_, &fds);
    long sleep_us = kMaxSleepMicros;
    active_.clear();
    for (LoopSession* s : sessions_) {
      if (s->Active()) active_.push_back(s);
    }
    for (LoopSession* s : active_) {
      // Asked one session at a time: the library resets `block` for a session without
      // requests, which would lose an earlier session's time-out.
      int block = 1;
      timeval tv{};
      snmp_sess_select_info2(s->SessionHandle(), &numfds, &fds, &tv, &block);
      if (!block) sleep_us = std::min(sleep_us, tv.tv_sec * 1'000'000L + tv.tv_usec);
    }
    timeval tv{sleep_us / 1'000'000L, sleep_us % 1'000'000L};
    int n = netsnmp_large_fd_set_select(numfds, &fds, nullptr, nullptr, &tv);
    if (n > 0) {
      if (NETSNMP_LARGE_FD_ISSET(wake_fd_, &fds)) {
        uint64_t v;
        ssize_t r = read(wake_fd_, &v, sizeof v);
        (void)r;
      }
      for (LoopSession* s : active_) snmp_sess_read2(s->SessionHandle(), &fds);
    }
    // Sessions are removed only by posted tasks, at the top of a round, so every one
    // polled this round is still registered here.
    for (LoopSession* s : active_) snmp_sess_timeout(s->SessionHandle());
  }
}

}  // namespace lantix::snmp::client
