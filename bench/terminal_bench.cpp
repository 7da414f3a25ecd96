// The device terminal against a real OpenSSH sshd on loopback (its own configuration,
// host keys and a PAM user bound into a mount namespace): device output carried to
// the browser side per session, without and with encrypted recording into
// PostgreSQL, and the echo time a keystroke adds over a direct libssh channel.
// Needs root, /usr/sbin/sshd and LANTIX_TEST_DATABASE_URL (recording).
#include <benchmark/benchmark.h>
#include <libssh/libssh.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/bench_db.h"
#include "bench/bench_size.h"
#include "internal/crypto/encryptor.h"
#include "internal/e2e/bmp_sender.h"
#include "internal/e2e/harness.h"
#include "internal/terminal/dial.h"
#include "internal/terminal/recorder.h"
#include "internal/terminal/ssh.h"

namespace lantix::bench {
namespace {

using namespace std::chrono_literals;
constexpr const char* kUser = "lxbench";
constexpr const char* kPassword = "bench-pass-62";

struct Device {
  std::string dir, error;
  int port = 0;
  std::unique_ptr<e2e::Process> sshd;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Device* TheDevice() {
  static Device* d = [] {
    auto* dev = new Device;
    if (getuid() != 0 || !std::filesystem::exists("/usr/sbin/sshd")) {
      dev->error = "needs root and /usr/sbin/sshd";
      return dev;
    }
    std::string tmpl = testutil::ScratchDir() + "/lantix-termbench.XXXXXX";
    dev->dir = mkdtemp(tmpl.data());
    std::filesystem::permissions(dev->dir, std::filesystem::perms(0755));
    auto r = e2e::RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dev->dir + "/hostkey"});
    if (!r.ok()) {
      dev->error = "ssh-keygen: " + r.errors;
      return dev;
    }
    std::string hash = testutil::CommandOutput(std::string("openssl passwd -6 ") + kPassword);
    while (!hash.empty() && hash.back() == '\n') hash.pop_back();
    std::ofstream(dev->dir + "/passwd") << Slurp("/etc/passwd") << kUser << ":x:62063:62063::" << dev->dir << ":/bin/sh\n";
    std::ofstream(dev->dir + "/group") << Slurp("/etc/group") << kUser << ":x:62063:\n";
    std::ofstream(dev->dir + "/shadow") << Slurp("/etc/shadow") << kUser << ":" << hash << ":19000:0:99999:7:::\n";
    std::ofstream(dev->dir + "/pam") << "auth required pam_unix.so\naccount required pam_unix.so\n"
                                        "session required pam_permit.so\npassword required pam_deny.so\n";
    dev->port = e2e::FreeTCPPort();
    std::ofstream(dev->dir + "/sshd.conf") << "Port " << dev->port << "\nListenAddress 127.0.0.1\nHostKey " << dev->dir
                                           << "/hostkey\nPidFile " << dev->dir
                                           << "/sshd.pid\nUsePAM yes\nKbdInteractiveAuthentication yes\n"
                                              "PasswordAuthentication no\nPubkeyAuthentication no\nStrictModes no\n"
                                              "PrintMotd no\nUseDNS no\nMaxSessions 100\nMaxStartups 100\n";
    std::filesystem::create_directories("/run/sshd");
    std::string d = dev->dir;
    auto p = e2e::Spawn({"unshare", "--mount", "sh", "-c",
                         "mount --bind " + d + "/passwd /etc/passwd && mount --bind " + d +
                             "/shadow /etc/shadow && mount --bind " + d + "/group /etc/group && mount --bind " + d +
                             "/pam /etc/pam.d/sshd && exec /usr/sbin/sshd -D -e -f " + d + "/sshd.conf"},
                        d + "/sshd.out", d + "/sshd.err");
    if (!p) {
      dev->error = p.error().message();
      return dev;
    }
    dev->sshd = std::move(*p);
    bool up = e2e::WaitUntil(
        [&] {
          auto fd = terminal::DialTCP(Context::Background(), "127.0.0.1", dev->port, 200ms);
          if (fd) ::close(*fd);
          return static_cast<bool>(fd);
        },
        10s);
    if (!up) dev->error = "sshd did not start: " + Slurp(d + "/sshd.err");
    std::atexit([] {
      if (TheDevice()->sshd) TheDevice()->sshd->Stop();
      std::error_code ec;
      std::filesystem::remove_all(TheDevice()->dir, ec);
    });
    return dev;
  }();
  return d;
}

class PasswordIO : public terminal::AuthIO {
 public:
  void Write(std::string_view) override {}
  Result<std::string> Prompt(std::string_view, bool) override { return std::string(kPassword); }
};

Result<std::unique_ptr<terminal::SSHClient>> Login(Device* dev) {
  PasswordIO io;
  // The benchmark's own sshd listens on loopback, which a device dial refuses: the
  // socket is made here and handed to the client.
  auto fd = terminal::DialTCP(Context::Background(), "127.0.0.1", dev->port, std::chrono::seconds(5));
  if (!fd) return Fail(fd.error());
  return terminal::SSHClient::Connect(*fd, "127.0.0.1", dev->port, kUser, io,
                                      [](std::string_view, const terminal::OfferedKey&) { return Ok(); });
}

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct RecEnv {
  std::string admin, url, user_id;
  std::unique_ptr<store::postgres::Store> store;
};

// Device output (the shell writes 256 MiB of zeros in raw mode) relayed to the
// browser side; with range(0) == 1 every byte is also recorded, encrypted, into
// PostgreSQL.
void BM_DeviceOutput(benchmark::State& state) {
  Device* dev = TheDevice();
  if (!dev->error.empty()) return state.SkipWithError(dev->error.c_str());
  const bool recording = state.range(0) == 1;
  RecEnv* env = nullptr;
  std::shared_ptr<const crypto::Encryptor> enc;
  if (recording) {
    env = SharedDatabase<RecEnv>(state, "termbench", [](RecEnv& e) -> Status {
      auto st = OpenStore(e.url, 4);
      if (!st) return Fail(st.error());
      e.store = std::move(*st);
      auto row = e.store->QueryRow(Context::Background(),
                                   "INSERT INTO app_user (username, role, auth_source) VALUES ('bench', 'engineer', "
                                   "'oidc') RETURNING id::text");
      if (!row) return Fail(row.error());
      return row->Scan(e.user_id);
    });
    if (!env->store) return;
    enc = *crypto::NewEncryptor("MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=");
  }
  constexpr int64_t kBytes = 256LL << 20;
  int64_t total = 0, dropped = 0, stored = 0;
  std::string rec_session;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    auto client = Login(dev);
    if (!client) return state.SkipWithError(client.error().message().c_str());
    auto shell = terminal::SSHShell::Open(**client);
    if (!shell) return state.SkipWithError(shell.error().err.message().c_str());
    std::unique_ptr<terminal::SessionRecorder> rec;
    if (recording) {
      store::SSHSession s;
      s.UserID = env->user_id;
      s.DeviceRouterID = "127.0.0.1";
      s.Protocol = "ssh";
      s.ClientIP = "127.0.0.1";
      if (auto st = env->store->CreateSSHSession(Context::Background(), s); !st)
        return state.SkipWithError(st.error().message().c_str());
      rec = terminal::newSessionRecorder(*env->store, s.ID, enc, logging::Logger());
      rec_session = s.ID;
    }
    terminal::InputQueue in(256);
    in.Push("stty raw -echo; head -c " + std::to_string(kBytes) + " /dev/zero; exit\r");
    int64_t got = 0;
    bool counting = false;
    auto t0 = std::chrono::steady_clock::now();
    double c0 = CPUSeconds();
    std::atomic<int64_t> sent{0};
    (*shell)->Relay(
        in,
        [&](std::string_view b) {
          got += static_cast<int64_t>(b.size());
          if (!counting && b.find('\0') != std::string_view::npos) {
            counting = true;
            t0 = std::chrono::steady_clock::now();
            c0 = CPUSeconds();
          }
          if (rec) rec->Record(b);
          return true;
        },
        sent, logging::Logger());
    if (rec) {
      rec->Flush();
      dropped += rec->Dropped();
      // What reached the table, so that a failed insert cannot pass for speed.
      auto rows = env->store->QueryRow(Context::Background(),
                                       "SELECT COALESCE(sum(length(data)) - 32 * count(*), 0) FROM ssh_session_log "
                                       "WHERE session_id = $1::uuid",
                                       store::postgres::Args(rec_session));
      int64_t stored_bytes = 0;
      if (!rows || !rows->Scan(stored_bytes)) return state.SkipWithError("cannot count stored chunks");
      stored += stored_bytes;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += CPUSeconds() - c0;
    total += got;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(total);
  state.counters["MB/s_wall"] = total / wall / 1e6;
  state.counters["MB/s_per_cpu_s"] = total / cpu / 1e6;
  state.counters["dropped_chunks"] = static_cast<double>(dropped);
  if (recording) state.counters["unrecorded_bytes"] = static_cast<double>(total - stored);
}
BENCHMARK(BM_DeviceOutput)->Arg(0)->Arg(1)->UseManualTime()->Iterations(lantix::bench::Sized(3, 1))->Unit(benchmark::kMillisecond);

// One keystroke's echo (the device's terminal echoes, cat consumes): through the
// proxy's input queue and relay, and straight on a libssh channel of the same kind.
void BM_EchoLatency(benchmark::State& state) {
  Device* dev = TheDevice();
  if (!dev->error.empty()) return state.SkipWithError(dev->error.c_str());
  const bool proxied = state.range(0) == 1;
  auto client = Login(dev);
  if (!client) return state.SkipWithError(client.error().message().c_str());
  constexpr int kKeys = 3000;
  std::vector<double> us;
  us.reserve(kKeys);

  if (proxied) {
    auto shell = terminal::SSHShell::Open(**client);
    if (!shell) return state.SkipWithError(shell.error().err.message().c_str());
    terminal::InputQueue in(256);
    std::mutex mu;
    std::condition_variable cv;
    std::string seen;
    std::atomic<int64_t> sent{0};
    std::thread relay([&] {
      (*shell)->Relay(
          in,
          [&](std::string_view b) {
            {
              std::lock_guard lock(mu);
              seen.append(b);
            }
            cv.notify_one();
            return true;
          },
          sent, logging::Logger());
    });
    auto wait_for = [&](std::string_view text) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, 10s, [&] { return seen.find(text) != std::string::npos; });
    };
    in.Push("stty -icanon; echo ready-$((1+1)); cat >/dev/null\r");
    if (!wait_for("ready-2")) state.SkipWithError("no shell");
    std::this_thread::sleep_for(200ms);
    for (auto _ : state) {
      for (int i = 0; i < kKeys; ++i) {
        {
          std::lock_guard lock(mu);
          seen.clear();
        }
        auto t0 = std::chrono::steady_clock::now();
        in.Push("x");
        if (!wait_for("x")) return state.SkipWithError("no echo");
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
    }
    in.Close();
    relay.join();
  } else {
    // The same channel driven directly: write one byte, read until it comes back.
    ssh_session s = (*client)->session();
    ssh_channel ch = ssh_channel_new(s);
    if (!ch || ssh_channel_open_session(ch) != SSH_OK ||
        ssh_channel_request_pty_size(ch, "xterm-256color", 80, 24) != SSH_OK ||
        ssh_channel_request_shell(ch) != SSH_OK)
      return state.SkipWithError("direct channel");
    auto write = [&](std::string_view t) { ssh_channel_write(ch, t.data(), static_cast<uint32_t>(t.size())); };
    auto read_until = [&](std::string_view text) {
      std::string got;
      char buf[4096];
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 1000);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        if (n < 0) return false;
      }
      return got.find(text) != std::string::npos;
    };
    write("stty -icanon; echo ready-$((1+1)); cat >/dev/null\r");
    if (!read_until("ready-2")) return state.SkipWithError("no shell");
    std::this_thread::sleep_for(200ms);
    for (auto _ : state) {
      for (int i = 0; i < kKeys; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        write("x");
        if (!read_until("x")) return state.SkipWithError("no echo");
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
    }
    ssh_channel_close(ch);
    ssh_channel_free(ch);
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["max_us"] = us.back();
}
BENCHMARK(BM_EchoLatency)->ArgName("proxied")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lantix::bench
