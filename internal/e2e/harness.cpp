/*
 * Builds small routed networks out of Linux network namespaces and runs routing daemons, agents
 * and the program under test in them, on behalf of end-to-end tests. A lab is reset first, which
 * takes a lock per lab name and clears what an earlier run left; nodes follow, then links, then
 * processes. Long-running children lead process groups of their own, and pids go to a file in the
 * lab directory so that a later reset can find them after a crash. TCP relays carry connections
 * from a node's loopback to services outside its namespace. Teardown stops processes before it
 * removes relays and namespaces, and gives up the lock last.
 */
#include "internal/e2e/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/base/context.h"
#include "internal/testutil/testutil.h"
#include "internal/bus/nats/nats.h"

// Handed to posix_spawnp so that children inherit the test's environment, PATH included; POSIX
// leaves the declaration to the program.
extern char** environ;

namespace lantix::e2e {

// Folds a result of zero or below into -1, so callers have one failure value to test for.
int FreeTCPPort() {
  const int port = testutil::FreeLoopbackPort();
  return port > 0 ? port : -1;
}
namespace {

namespace fs = std::filesystem;
// SkipReason checks for the daemons under this directory and StartFrr runs them from it, so a test
// that was not skipped starts what was checked.
constexpr const char* kFrrDir = "/usr/lib/frr";
// Holds each lab's directory and, beside it, its lock file. The lock must stay outside the lab
// directory, because Reset and Cleanup remove that directory whole.
constexpr const char* kRoot = "/tmp/lantix-e2e";
constexpr const char* kNSPrefix = "lxe2e-";

// Reads errno at the moment of the call, so call it before anything else can overwrite the value.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// A missing or unreadable file gives an empty string, which callers rely on: Reset takes an empty
// command line for a process that is gone, and PidFromFile takes empty text for no pid. Reading to
// the end of the stream, without asking for a size, also suits /proc files, which report size 0.
// NUL bytes between command-line arguments are kept.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// For messages: arguments are not quoted, so one argument with a space reads like two.
std::string Join(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Looks for an executable in each PATH directory in turn, with the usual system directories when
// PATH is unset. Empty PATH entries are skipped.
bool OnPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The pointers lead into the caller's strings, so `argv` must outlive the result and must not
// change meanwhile. That is why callers copy their const input first. The closing null is what
// exec needs to find the end.
std::vector<char*> Argv(std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (auto& a : argv) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// Waits for `pid` up to `timeout`; the exit status, or nullopt while it still runs.
std::optional<int> WaitPid(pid_t pid, std::chrono::milliseconds timeout) {
  // Polls with WNOHANG every 20 ms. The first try comes before the deadline check, so a timeout of
  // 0 still asks once, which is how Running uses it. A process ended by a signal gives -1, as does
  // a failed wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// Waits until a pid that is not our child is gone, up to `timeout`.
bool WaitGone(pid_t pid, std::chrono::milliseconds timeout) {
  // Signal 0 delivers nothing and just tests whether the pid exists. A process that has ended but
  // was not yet reaped by its parent still counts as present.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (kill(pid, 0) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A namespace has one inode whether it is reached through /run/netns/<name> or /proc/<pid>/ns/net,
// so equal numbers mean the same namespace. Reset uses this to tell which processes live in the
// lab.
ino_t NetnsInode(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Refuses 1 and below: 1 is init, and kill() treats 0 and negative numbers as groups of processes.
// An empty or half-made file makes stol throw and ends as nullopt, so StartFrr can poll for the
// pid.
std::optional<pid_t> PidFromFile(const std::string& path) {
  std::string text = ReadFile(path);
  try {
    size_t used = 0;
    long v = std::stol(text, &used);
    if (v > 1) return static_cast<pid_t>(v);
  } catch (...) {
  }
  return std::nullopt;
}

// Moves the calling thread into the namespace at `path`; returns an fd of the
// namespace it was in (to go back with setns), or -1.
int EnterNetns(const std::string& path) {
  // A network namespace belongs to a thread, so the path goes through thread-self; /proc/self
  // would show the main thread's namespace.
  int old = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // CLONE_NEWNET makes setns refuse a descriptor of any other kind of namespace. On failure the
  // thread stays where it was and both descriptors are closed.
  if (old < 0 || fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    if (old >= 0) close(old);
    if (fd >= 0) close(fd);
    return -1;
  }
  // The thread stays in the namespace without this descriptor; `old` is left open for the caller,
  // who must close it after going back.
  close(fd);
  return old;
}

}  // namespace

// ---- environment ----

std::string LantixBinary() {
  // Empty when the variable is unset, which SkipReason turns into a message on how to run the
  // tests.
  const char* v = std::getenv("LANTIX_BINARY");
  return v ? v : "";
}

// The environment wins over the path compiled in, and a variable set to the empty string counts as
// unset.
std::string GREEndpointBinary() {
  const char* v = std::getenv("LANTIX_GRE_ENDPOINT");
  if (v && *v) return v;
#ifdef LANTIX_GRE_ENDPOINT_BINARY_DEFAULT
  return LANTIX_GRE_ENDPOINT_BINARY_DEFAULT;
#else
  return "";
#endif
}

// Returns the first thing that is missing, or an empty string when a lab can be built. Root comes
// first because the rest is of no use without it.
std::string SkipReason(const std::vector<std::string>& daemons) {
  if (geteuid() != 0) return "needs root (network namespaces, raw sockets)";
  // zebra is required even when the caller does not name it, since StartFrr starts it for every
  // node.
  std::vector<std::string> need = {"zebra"};
  need.insert(need.end(), daemons.begin(), daemons.end());
  for (const auto& d : need) {
    if (access((std::string(kFrrDir) + "/" + d).c_str(), X_OK) != 0) return std::string(kFrrDir) + "/" + d + " is missing (frr)";
  }
  if (!OnPath("vtysh")) return "vtysh is missing (frr)";
  if (!OnPath("ip")) return "ip is missing (iproute2)";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is missing";
  std::string bin = LantixBinary();
  if (bin.empty() || access(bin.c_str(), X_OK) != 0) return "LANTIX_BINARY is not set or not executable; run through scripts/test";
  std::string gre = GREEndpointBinary();
  if (gre.empty() || access(gre.c_str(), X_OK) != 0) return "the GRE endpoint binary is missing (" + gre + ")";
  return "";
}

// ---- commands and processes ----

CommandResult RunCommand(const std::vector<std::string>& argv_in, std::chrono::milliseconds timeout) {
  // Collects stdout and stderr until both pipes are closed, then waits for the exit status. A
  // command that cannot be started returns early with the reason in `errors`.
  CommandResult res;
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of other children the test starts meanwhile; a stray
  // copy of a write end would hold back the end of file. The copies made by dup2 as descriptors 1
  // and 2 lose the flag, so the child keeps those.
  if (pipe2(out, O_CLOEXEC) != 0) return res;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> argv = argv_in;
  auto cargv = Argv(argv);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write ends must go before the reading starts, or the reads below would never see
  // the end of file.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    res.errors = Join(argv_in) + ": " + std::strerror(rc);
    return res;
  }
  // One deadline covers the whole command: with a timeout of 20 s, output that arrives after 15 s
  // leaves 5 s for the next poll.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool open_out = true, open_err = true, timed_out = false;
  char buf[8192];
  // Both pipes are polled together, because a child blocked on a full stderr pipe would never
  // finish if stdout alone were read. The loop ends when all holders of the write ends have closed
  // them, not when the child exits, so a background process that kept them open is waited for as
  // well.
  while (open_out || open_err) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // poll() ignores an entry with descriptor -1 and reports no events for it, so a stream that
    // has ended is not read again.
    pollfd fds[2] = {{open_out ? out[0] : -1, POLLIN, 0}, {open_err ? err[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can come with data still in the pipe, so it leads to a read too; the stream
      // counts as ended when a read gives nothing more.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? res.output : res.errors).append(buf, static_cast<size_t>(n));
      } else {
        (i == 0 ? open_out : open_err) = false;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  if (timed_out) {
    kill(pid, SIGKILL);
    WaitPid(pid, 5s);
    res.status = -1;
    res.errors += "\n(killed after the timeout)";
    return res;
  }
  // A child may close its output a little before it exits. It gets what is left of the deadline
  // but at least 1 s: if the pipes close 100 ms before the deadline, the wait is still 1 s.
  auto st = WaitPid(pid, std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1s))));
  if (!st) {
    kill(pid, SIGKILL);
    WaitPid(pid, 5s);
    res.status = -1;
  } else {
    res.status = *st;
  }
  return res;
}

// Returns once the program is started, not once it is ready; callers wait for a line of its output
// or probe it. The output files are truncated, so text of an earlier start under the same path
// cannot be taken for this one's.
Result<std::unique_ptr<Process>> Spawn(const std::vector<std::string>& argv_in, const std::string& out_path,
                                       const std::string& err_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv = argv_in;
  auto cargv = Argv(argv);
  // Each process leads a group of its own, so that stopping it also stops what it
  // started (a wrapper such as env runs the program in its place or as its child).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's own pid, which is why Process signals
  // -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // Covers the first word of the command. When that is `ip netns exec`, a missing inner program
  // shows up later, as an early exit with a message in the stderr file.
  if (rc != 0) return Fail(Code::kUnavailable, Join(argv_in) + ": " + std::strerror(rc));
  return std::unique_ptr<Process>(new Process(pid, out_path, err_path));
}

// Stop does nothing for a process already reaped, so destroying one after an explicit Stop is
// harmless.
Process::~Process() { Stop(); }

// Asking also reaps the child if it has ended. A child can be waited for just once, so its status
// is kept in `status_` for a later Stop.
bool Process::Running() {
  if (reaped_) return false;
  auto st = WaitPid(pid_, 0ms);
  if (st) {
    reaped_ = true;
    status_ = *st;
  }
  return !reaped_;
}

// Goes to the whole group. Nothing is sent after the reaping, since the number may then belong to
// another process.
void Process::Signal(int sig) {
  if (!reaped_) kill(-pid_, sig);
}

// Asks the group to end with SIGTERM and, after `grace`, forces it with SIGKILL. The result is the
// exit code, or -1 when a signal ended the process: a program that handles SIGTERM and exits 0
// gives 0, one that lets the signal kill it gives -1. A second call returns the stored status.
int Process::Stop(std::chrono::milliseconds grace) {
  if (reaped_ || pid_ <= 0) return status_;
  kill(-pid_, SIGTERM);
  auto st = WaitPid(pid_, grace);
  if (!st) {
    kill(-pid_, SIGKILL);
    st = WaitPid(pid_, 5s);
  }
  // Whatever of its group outlived it (a wrapper's child that ignored the wrapper's end).
  kill(-pid_, SIGKILL);
  reaped_ = true;
  status_ = st.value_or(-1);
  return status_;
}

// Reads the file anew at each call, so while the process runs this is its output so far, from the
// start.
std::string Process::Stdout() const { return ReadFile(out_path_); }
std::string Process::Stderr() const { return ReadFile(err_path_); }

// The text is looked for before the state of the process, so a program that wrote it and has
// already ended still counts. If it ended without the text, the wait stops early and does not use
// up the timeout.
bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool in_stdout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if ((in_stdout ? Stdout() : Stderr()).find(text) != std::string::npos) return true;
    if (!Running() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// ---- TCP relay ----

TCPRelay::~TCPRelay() {
  // The write to the eventfd wakes the loop from its endless poll. The thread is joined before the
  // descriptors are closed, because it still uses them until then. The checks allow for a relay
  // that was given up before all its parts were made.
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

// One thread serves all connections. A pair is the accepted connection and the one made to the
// target for it, and bytes are copied both ways until either side ends.
void TCPRelay::Loop() {
  struct Pair {
    int a, b;
  };
  std::vector<Pair> pairs;
  char buf[65536];
  auto drop = [&](size_t i) {
    close(pairs[i].a);
    close(pairs[i].b);
    pairs.erase(pairs.begin() + static_cast<long>(i));
  };
  for (;;) {
    // Rebuilt each round, as pairs come and go. The wake descriptor is entry 0, the listener entry
    // 1, and pair i takes entries 2 + 2i and 3 + 2i.
    std::vector<pollfd> fds = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& p : pairs) {
      fds.push_back({p.a, POLLIN, 0});
      fds.push_back({p.b, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    // Pairs first, from the back, so that indexes stay valid while dropping.
    for (size_t i = pairs.size(); i-- > 0;) {
      bool dead = false;
      for (int side = 0; side < 2 && !dead; ++side) {
        // For pair 1 and side 1 this is entry 5, the target's end of the second connection.
        const auto& f = fds[2 + 2 * i + side];
        if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int from = side == 0 ? pairs[i].a : pairs[i].b;
        int to = side == 0 ? pairs[i].b : pairs[i].a;
        ssize_t n = read(from, buf, sizeof buf);
        // The end of one direction closes the pair; half-closed connections are not kept.
        if (n <= 0) {
          dead = true;
          break;
        }
        // send() may take fewer bytes than offered, so the rest is sent again from `off`.
        // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would otherwise end
        // the test process.
        for (ssize_t off = 0; off < n;) {
          ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            dead = true;
            break;
          }
          off += w;
        }
      }
      if (dead) drop(i);
    }
    // New connections are taken after the pairs are served: a pair added earlier in the round
    // would have no entries in `fds`.
    if (fds[1].revents & POLLIN) {
      int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // This thread lives in the test's own namespace, so the outbound socket does too.
      int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(target_port_);
      inet_pton(AF_INET, target_host_.c_str(), &sa.sin_addr);
      // When the target cannot be reached, the client sees its connection accepted and then
      // closed, not refused.
      if (t < 0 || connect(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(c);
        if (t >= 0) close(t);
        continue;
      }
      pairs.push_back({c, t});
    }
  }
  for (auto& p : pairs) {
    close(p.a);
    close(p.b);
  }
}

// ---- bus ----

Result<std::unique_ptr<BusInbox>> BusInbox::Open(const std::string& url, const std::string& subject) {
  std::unique_ptr<BusInbox> in(new BusInbox());
  bus::nats::Options opts;
  opts.name = "lantix-e2e-inbox";
  auto mb = bus::nats::Connect(Context::Background(), url, "", opts);
  if (!mb) return Fail(mb.error());
  in->bus_ = std::move(*mb);
  // The inbox lives on the heap, so this pointer stays good when the unique_ptr moves to the
  // caller. The destructor unsubscribes before the members it leads to are gone.
  BusInbox* self = in.get();
  auto sub = in->bus_->Subscribe(subject, [self](const std::string& subj, std::string_view data) {
    std::lock_guard lock(self->mu_);
    // Parsed without exceptions: a payload that is not JSON is kept as a discarded value under its
    // subject. The arrival time is taken here.
    self->got_.push_back({subj, nlohmann::json::parse(data, nullptr, false), std::chrono::steady_clock::now()});
    self->cv_.notify_all();
  });
  if (!sub) return Fail(sub.error());
  in->sub_ = std::move(*sub);
  return in;
}

BusInbox::~BusInbox() {
  // The subscription ends before its bus is closed, and both before the mutex and the list that
  // the callback uses are destroyed.
  if (sub_) (void)sub_->Unsubscribe();
  sub_.reset();
  if (bus_) bus_->Close();
}

// Returns copies, in order of arrival, so the caller can read them while more messages come in.
std::vector<BusMessage> BusInbox::Matching(const std::string& prefix) {
  std::lock_guard lock(mu_);
  std::vector<BusMessage> out;
  for (const auto& m : got_) {
    if (m.subject.starts_with(prefix)) out.push_back(m);
  }
  return out;
}

std::optional<BusMessage> BusInbox::WaitFor(const std::string& prefix, const std::function<bool(const BusMessage&)>& pred,
                                            std::chrono::milliseconds timeout) {
  // Messages that arrived before the call count too, and the search runs from the newest back, so
  // the latest match is returned. `pred` runs with the mutex held and must not call back into this
  // inbox. A timeout gives nullopt.
  std::unique_lock lock(mu_);
  std::optional<BusMessage> found;
  cv_.wait_for(lock, timeout, [&] {
    for (auto it = got_.rbegin(); it != got_.rend(); ++it) {
      if (it->subject.starts_with(prefix) && pred(*it)) {
        found = *it;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Reads JSON values that follow one another with or without white space between them, and stops at
// the first that does not parse, keeping those before it: `{"a":1} {"b":2} x` gives two.
std::vector<nlohmann::json> JSONDocuments(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (;;) {
    in >> std::ws;
    // White space was skipped just before, so a trailing newline ends the loop here and is not
    // parsed as a broken document.
    if (in.peek() == std::char_traits<char>::eof()) break;
    nlohmann::json j;
    try {
      in >> j;
    } catch (const nlohmann::json::exception&) {
      break;
    }
    out.push_back(std::move(j));
  }
  return out;
}

// ---- lab ----

Lab::Lab(std::string name) : name_(std::move(name)), dir_(std::string(kRoot) + "/" + name_) {}

// The lock goes after the cleanup, so a process waiting for the same lab name starts when the
// namespaces are already gone.
Lab::~Lab() {
  Cleanup();
  if (lock_fd_ >= 0) close(lock_fd_);
}

// Node g1 of lab evpn becomes lxe2e-evpn-g1. An empty node gives the prefix lxe2e-evpn-, by which
// Reset finds what was left behind.
std::string Lab::Namespace(const std::string& node) const { return std::string(kNSPrefix) + name_ + "-" + node; }
std::string Lab::NodeDir(const std::string& node) const { return dir_ + "/" + node; }

// The file is appended to and closed at each call, so the pids are on record even if the test
// process is killed right after.
void Lab::RecordPid(pid_t pid) {
  std::ofstream f(dir_ + "/pids", std::ios::app);
  f << pid << "\n";
}

// Must come before AddNode and anything that writes to the lab directory, since it removes both
// old namespaces and old files. The order inside matters too: the namespaces and pids are read
// while they still exist, then processes are stopped, then namespaces and files are removed.
Status Lab::Reset() {
  // Two test processes may build labs at once; those of one name share namespaces and
  // files, so the second waits for the first to end.
  if (lock_fd_ < 0) {
    // An error here is not looked at, because opening the lock file below then fails and is
    // reported.
    std::error_code ec;
    fs::create_directories(kRoot, ec);
    lock_fd_ = open((std::string(kRoot) + "/" + name_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ < 0) return Fail(Code::kInternal, Errno("lab lock"));
    // A wait here holds one of the run's namespace-lab slots: say so, as two tests
    // (or two runs on one machine) building labs of one name is a fault to mend.
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return Fail(Code::kInternal, Errno("lab lock"));
      std::fprintf(stderr, "lab %s is in use by another process; waiting for it\n", name_.c_str());
      if (flock(lock_fd_, LOCK_EX) != 0) return Fail(Code::kInternal, Errno("lab lock"));
    }
  }
  // Namespaces of an earlier run of this lab, by name.
  const std::string prefix = Namespace("");
  std::set<ino_t> lab_netns;
  std::vector<std::string> stale_ns;
  if (DIR* d = opendir("/run/netns")) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.starts_with(prefix)) {
        stale_ns.push_back(n);
        lab_netns.insert(NetnsInode("/run/netns/" + n));
      }
    }
    closedir(d);
  }
  // Processes it recorded: stopped only when they still are what that run started,
  // i.e. they live in one of its namespaces or name its directory on their command line.
  std::ifstream pids(dir_ + "/pids");
  std::string line;
  std::vector<pid_t> stale;
  while (std::getline(pids, line)) {
    pid_t pid = 0;
    try {
      pid = static_cast<pid_t>(std::stol(line));
    } catch (...) {
      continue;
    }
    // Keeps init, and the numbers that kill() would take for whole groups, out of the list.
    if (pid <= 1) continue;
    std::string proc = "/proc/" + std::to_string(pid);
    std::string cmdline = ReadFile(proc + "/cmdline");
    if (cmdline.empty()) continue;
    // A recorded number may since have gone to an unrelated process, so the pid alone proves
    // nothing.
    bool ours = cmdline.find(dir_ + "/") != std::string::npos || lab_netns.count(NetnsInode(proc + "/ns/net")) > 0;
    if (ours) stale.push_back(pid);
  }
  // All get SIGTERM before any is waited for, so they shut down side by side and share much of the
  // waiting time.
  for (pid_t p : stale) kill(p, SIGTERM);
  for (pid_t p : stale) {
    if (!WaitGone(p, 5s)) kill(p, SIGKILL);
  }
  // Comes after the processes are stopped: `ip netns del` removes the name, but a namespace lives
  // on while a process is in it.
  for (const auto& n : stale_ns) RunCommand({"ip", "netns", "del", n});
  std::error_code ec;
  fs::remove_all(dir_, ec);
  fs::create_directories(dir_, ec);
  if (ec) return Fail(Code::kInternal, "create " + dir_ + ": " + ec.message());
  chmod(kRoot, 0755);
  return Ok();
}

// The arguments follow `ip -n <namespace>`, so {"link", "set", "lo", "up"} for g1 of lab evpn runs
// `ip -n lxe2e-evpn-g1 link set lo up`. A failure carries the full command and its stderr.
Status Lab::IP(const std::string& node, std::vector<std::string> args) {
  args.insert(args.begin(), {"ip", "-n", Namespace(node)});
  auto r = RunCommand(args);
  if (!r.ok()) return Fail(Code::kInternal, Join(args) + ": " + r.errors);
  return Ok();
}

CommandResult Lab::Exec(const std::string& node, std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", Namespace(node)});
  return RunCommand(argv, timeout);
}

Status Lab::AddNode(const std::string& node) {
  auto r = RunCommand({"ip", "netns", "add", Namespace(node)});
  if (!r.ok()) return Fail(Code::kInternal, "ip netns add " + Namespace(node) + ": " + r.errors);
  // Noted as soon as the namespace exists, so Cleanup deletes it even if a later step here fails.
  nodes_.push_back(node);
  std::error_code ec;
  fs::create_directories(NodeDir(node), ec);
  if (auto st = IP(node, {"link", "set", "lo", "up"}); !st) return st;
  // Forwarding makes the node a router. Turning off duplicate address detection makes IPv6
  // addresses usable at once; the `default` entry passes this on to interfaces made later.
  auto s = Exec(node, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1",
                       "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0"});
  if (!s.ok()) return Fail(Code::kInternal, "sysctl in " + Namespace(node) + ": " + s.errors);
  return Ok();
}

Status Lab::AddAddress(const std::string& node, const std::string& dev, const std::string& cidr) {
  return IP(node, {"addr", "add", cidr, "dev", dev});
}

Status Lab::Link(const std::string& node_a, const std::string& if_a, const std::string& cidr_a,
                 const std::string& node_b, const std::string& if_b, const std::string& cidr_b) {
  // The peer is created straight in the other node's namespace, so neither end appears in the
  // test's own and different nodes may use the same interface names. Linux limits such a name to
  // 15 characters.
  if (auto st = IP(node_a, {"link", "add", if_a, "type", "veth", "peer", "name", if_b, "netns", Namespace(node_b)}); !st) return st;
  if (auto st = AddAddress(node_a, if_a, cidr_a); !st) return st;
  if (auto st = AddAddress(node_b, if_b, cidr_b); !st) return st;
  if (auto st = IP(node_a, {"link", "set", if_a, "up"}); !st) return st;
  return IP(node_b, {"link", "set", if_b, "up"});
}

// The lab owns the process from here on and the caller gets a plain pointer, good until Cleanup.
// Growth of the vector moves the owning pointers, not the processes.
Result<Process*> Lab::Track(std::unique_ptr<Process> p) {
  RecordPid(p->pid());
  procs_.push_back(std::move(p));
  return procs_.back().get();
}

Result<Process*> Lab::StartGREEndpoint(const std::string& node, const std::string& mode, const std::string& dev,
                                       const std::string& local, const std::string& remote,
                                       const std::vector<std::string>& addresses, int mtu) {
  std::vector<std::string> argv = {"ip", "netns", "exec", Namespace(node), GREEndpointBinary(), "--mode", mode,
                                   "--name", dev, "--local", local, "--remote", remote, "--mtu", std::to_string(mtu)};
  for (const auto& a : addresses) {
    argv.push_back("--address");
    argv.push_back(a);
  }
  std::string base = NodeDir(node) + "/gre-" + dev;
  auto p = Spawn(argv, base + ".out", base + ".err");
  if (!p) return Fail(p.error());
  // Tracked before the wait, so an endpoint that never gets ready is still stopped by Cleanup.
  auto tracked = Track(std::move(*p));
  Process* proc = *tracked;
  if (!proc->WaitForOutput("gre endpoint ready", 10s)) {
    return Fail(Code::kUnavailable, "GRE endpoint " + dev + " in " + Namespace(node) + " is not ready: " + proc->Stderr());
  }
  return proc;
}

Status Lab::StartFrr(const std::string& node, const std::map<std::string, std::string>& daemons) {
  return StartFrr(node, daemons, {});
}

Status Lab::StartFrr(const std::string& node, const std::map<std::string, std::string>& daemons,
                     const std::set<std::string>& snmp_daemons) {
  const std::string dir = NodeDir(node);
  if (!snmp_daemons.empty()) {
    // frr's net-snmp application reads frr.conf from SNMPCONFPATH.
    fs::create_directories(dir + "/snmpconf");
    std::ofstream(dir + "/snmpconf/frr.conf") << "agentXSocket tcp:127.0.0.1:705\n";
  }
  // zebra goes first because the other daemons connect to it through zserv.api.
  std::vector<std::string> order = {"zebra"};
  for (const auto& [d, _] : daemons) {
    if (d != "zebra") order.push_back(d);
  }
  for (const auto& d : order) {
    // A daemon without a configuration of its own, such as a zebra the caller did not list, gets
    // one that just sets the host name.
    auto it = daemons.find(d);
    std::string conf = it != daemons.end() ? it->second : "hostname " + node + "\n";
    std::ofstream(dir + "/" + d + ".conf") << conf;
  }
  // The daemons run as user frr and must read these files and create their pid files, sockets and
  // logs here, so ownership changes after the configurations are written and before the first
  // start.
  RunCommand({"chown", "-R", "frr:frr", dir});
  chmod(dir.c_str(), 0750);
  for (const auto& d : order) {
    std::vector<std::string> argv = {"ip", "netns", "exec", Namespace(node)};
    if (snmp_daemons.contains(d)) argv.insert(argv.end(), {"env", "SNMPCONFPATH=" + dir + "/snmpconf"});
    // With -d the daemon goes to the background, so the command below returns and the real pid has
    // to come from the pid file. Namespaces share the file system, so the sockets and pid files
    // are kept apart by node directory; Vtysh finds the node's daemons by the same path.
    argv.insert(argv.end(), {std::string(kFrrDir) + "/" + d, "-d", "-f",
                                     dir + "/" + d + ".conf", "-i", dir + "/" + d + ".pid", "-z", dir + "/zserv.api",
                                     "--vty_socket", dir, "-P", "0", "-u", "frr", "-g", "frr", "--log",
                                     "file:" + dir + "/" + d + ".log", "--log-level", "informational"});
    // bgpd with its BMP exporter module loaded (inert until configured).
    if (d == "bgpd") argv.insert(argv.end(), {"-M", "bmp"});
    // ... and its RPKI module when the configuration names an RTR cache.
    if (auto it = daemons.find(d); d == "bgpd" && it != daemons.end() && it->second.find("rpki cache") != std::string::npos)
      argv.insert(argv.end(), {"-M", "rpki"});
    if (snmp_daemons.contains(d)) argv.insert(argv.end(), {"-M", "snmp"});
    auto r = RunCommand(argv);
    if (!r.ok()) return Fail(Code::kUnavailable, node + ": " + d + " did not start: " + r.errors + r.output);
    // Up means that both the vty socket and a readable pid file exist. It is given 100 tries of
    // 100 ms, about 10 s, before the next daemon is started.
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = fs::exists(dir + "/" + d + ".vty") && PidFromFile(dir + "/" + d + ".pid").has_value();
      if (!up) std::this_thread::sleep_for(100ms);
    }
    if (!up) return Fail(Code::kUnavailable, node + ": " + d + " opened no vty socket (see " + dir + "/" + d + ".log)");
    // The daemon is not a child of the test, so it has no Process object: the pid file serves a
    // later Reset, and the `frr_` entry lets Cleanup stop it.
    RecordPid(*PidFromFile(dir + "/" + d + ".pid"));
    frr_.push_back({node, d});
  }
  return Ok();
}

Result<Process*> Lab::StartSnmpd(const std::string& node, const std::vector<std::string>& extra_config) {
  const std::string dir = NodeDir(node) + "/snmpd";
  fs::create_directories(dir + "/persist");
  {
    std::ofstream conf(dir + "/snmpd.conf");
    // The AgentX address must match the one StartFrr writes for frr's SNMP modules and the one
    // StartLLDPd passes to lldpd, or those subagents do not reach this master.
    conf << "[snmp] persistentDir " << dir << "/persist\n"
         << "master agentx\nagentXSocket tcp:127.0.0.1:705\n"
         << "rocommunity public default\nrocommunity6 public default\n"
         << "rwcommunity private 127.0.0.1\n"
         << "sysName " << node << "\nsysLocation lantix lab\nsysContact lab@example.net\n";
    for (const auto& line : extra_config) conf << line << "\n";
  }
  // A relative pid path makes snmpd exit without a word: every path is absolute.
  std::vector<std::string> argv = {"ip", "netns", "exec", Namespace(node), "env", "MIBS=",
                                   "SNMP_PERSISTENT_DIR=" + dir + "/persist", "SNMPCONFPATH=" + dir,
                                   "/usr/sbin/snmpd", "-f", "-C", "-c", dir + "/snmpd.conf", "-Lf", dir + "/snmpd.log",
                                   "-p", dir + "/snmpd.pid", "udp:161,udp6:161"};
  auto p = Spawn(argv, dir + "/snmpd.out", dir + "/snmpd.err");
  if (!p) return Fail(p.error());
  auto tracked = Track(std::move(*p));
  if (!tracked) return tracked;
  // Ready means that it answers a real request, made inside the node. Each try waits 0.3 s at
  // most, without a retry, and is followed by a pause of 100 ms.
  for (int i = 0; i < 100; ++i) {
    auto r = Exec(node, {"env", "MIBS=", "snmpget", "-v2c", "-c", "public", "-t", "0.3", "-r", "0", "127.0.0.1",
                         ".1.3.6.1.2.1.1.3.0"});
    if (r.ok()) return *tracked;
    std::this_thread::sleep_for(100ms);
  }
  return Fail(Code::kUnavailable, node + ": snmpd did not answer (see " + dir + "/snmpd.log)");
}

Result<Process*> Lab::StartLLDPd(const std::string& node, const std::string& hostname,
                                 const std::string& capabilities) {
  // Outside the node directory, which frr owns: lldpcli does not read it as root.
  const std::string dir = dir_ + "/lldpd-" + node;
  fs::create_directories(dir);
  const std::string sock = dir + "/lldpd.socket";
  // lldpd starts paused and has its own lldpcli read the configuration and then resume
  // it. A `configure` sent over the control socket meanwhile can land after that resume
  // and put the daemon back to pause: it then sends nothing and drops every frame it
  // reads, uncounted, for good. The settings go into the file that lldpcli reads at
  // start instead (which also keeps the machine's /etc/lldpd.d out of the lab), so
  // configuration and resume come in one ordered run.
  const std::string conf = dir + "/lldpd.conf";
  {
    // Every namespace would otherwise announce the machine's host name.
    std::ofstream f(conf);
    f << "configure system hostname " << hostname << "\n"
      << "configure system capabilities enabled " << capabilities << "\n"
      << "configure lldp tx-interval 1\n";
    if (!f) return Fail(Code::kInternal, "write " + conf);
  }
  // -d keeps lldpd in the foreground, so that Stop reaches it. The control socket is the lab's
  // own, as daemons in several namespaces would otherwise share one path.
  std::vector<std::string> argv = {"ip", "netns", "exec", Namespace(node), "lldpd", "-d", "-x", "-X",
                                   "tcp:127.0.0.1:705", "-O", conf, "-u", sock, "-M", "4"};
  auto p = Spawn(argv, dir + "/lldpd.out", dir + "/lldpd.err");
  if (!p) return Fail(p.error());
  auto tracked = Track(std::move(*p));
  if (!tracked) return tracked;
  // Up once the start-up configuration has been applied (the resume is its last step).
  bool up = false;
  std::string shown;
  for (int i = 0; i < 100 && !up; ++i) {
    if (fs::exists(sock)) {
      auto r = Exec(node, {"lldpcli", "-u", sock, "show", "configuration"});
      shown = r.output + r.errors;
      // The newline is part of the match, so waiting for g1 is not satisfied by g10.
      up = r.ok() && r.output.find("Override system name with: " + hostname + "\n") != std::string::npos;
    }
    if (!up) std::this_thread::sleep_for(100ms);
  }
  if (!up)
    return Fail(Code::kUnavailable, node + ": lldpd did not take its configuration: " + shown + (*tracked)->Stderr());
  return *tracked;
}

// Uses the pid file and WaitGone, because the daemon put itself in the background and cannot be
// waited for as a child. One that is not running gives kNotFound, which Cleanup ignores.
Status Lab::StopFrrDaemon(const std::string& node, const std::string& daemon) {
  const std::string dir = NodeDir(node);
  auto pid = PidFromFile(dir + "/" + daemon + ".pid");
  if (!pid) return Fail(Code::kNotFound, node + ": " + daemon + " has no pid file");
  // Only a daemon started for this lab: its command line names the node's directory.
  if (ReadFile("/proc/" + std::to_string(*pid) + "/cmdline").find(dir + "/") == std::string::npos) {
    return Fail(Code::kNotFound, node + ": " + daemon + " is not running");
  }
  kill(*pid, SIGTERM);
  if (!WaitGone(*pid, 5s)) {
    kill(*pid, SIGKILL);
    WaitGone(*pid, 2s);
  }
  return Ok();
}

// The commands run in order in one vtysh, so a mode entered by one holds for the next: {"configure
// terminal", "router bgp 65010"} ends inside the BGP block.
CommandResult Lab::Vtysh(const std::string& node, const std::vector<std::string>& commands) {
  std::vector<std::string> argv = {"ip", "netns", "exec", Namespace(node), "vtysh", "--vty_socket", NodeDir(node)};
  for (const auto& c : commands) {
    argv.push_back("-c");
    argv.push_back(c);
  }
  return RunCommand(argv);
}

// kUnavailable means that vtysh itself failed, kInvalid that it ran but its output was not JSON;
// the output is in the message both times.
Result<nlohmann::json> Lab::VtyshJSON(const std::string& node, const std::string& command) {
  auto r = Vtysh(node, {command});
  if (!r.ok()) return Fail(Code::kUnavailable, node + ": vtysh -c '" + command + "': " + r.errors + r.output);
  auto j = nlohmann::json::parse(r.output, nullptr, false);
  if (j.is_discarded()) return Fail(Code::kInvalid, node + ": '" + command + "' gave no JSON: " + r.output);
  return j;
}

Status Lab::SendRawIPv4(const std::string& node, const std::string& src, const std::string& dst, int proto,
                        const std::vector<uint8_t>& payload, int ttl) {
  std::string err;
  // Runs on a thread of its own, so that the test's thread never changes namespace. It is joined
  // at once, which keeps the captured references valid and makes the call synchronous.
  std::thread([&] {
    int old = EnterNetns("/run/netns/" + Namespace(node));
    if (old < 0) {
      err = Errno("enter " + Namespace(node));
      return;
    }
    // The kernel writes the IPv4 header from `proto`, the TTL option and the bound source, so
    // `payload` starts right after that header. `src` has to be an address of the node, or bind
    // fails.
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, proto);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    if (fd < 0 || inet_pton(AF_INET, src.c_str(), &from.sin_addr) != 1 ||
        inet_pton(AF_INET, dst.c_str(), &to.sin_addr) != 1) {
      err = "raw socket or bad address " + src + " -> " + dst;
    } else if (setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
               bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
               sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      err = Errno("send from " + src + " to " + dst);
    }
    if (fd >= 0) close(fd);
    (void)setns(old, CLONE_NEWNET);
    close(old);
  }).join();
  if (!err.empty()) return Fail(Code::kUnavailable, err);
  return Ok();
}

Result<TCPRelay*> Lab::RelayToNode(const std::string& node, const std::string& url) {
  // nats://host:port (credentials in the URL are not supported by the relay's target).
  std::string rest = url;
  if (auto p = rest.find("://"); p != std::string::npos) rest = rest.substr(p + 3);
  if (auto p = rest.find('@'); p != std::string::npos) rest = rest.substr(p + 1);
  if (auto p = rest.find_first_of("/,"); p != std::string::npos) rest = rest.substr(0, p);
  auto colon = rest.rfind(':');
  if (colon == std::string::npos) return Fail(Code::kInvalid, "no port in " + url);
  std::unique_ptr<TCPRelay> r(new TCPRelay());
  r->target_host_ = rest.substr(0, colon);
  // The loop reads the host with inet_pton, which takes a numeric IPv4 address and no names, so
  // this one name is translated here.
  if (r->target_host_ == "localhost") r->target_host_ = "127.0.0.1";
  try {
    r->target_port_ = static_cast<uint16_t>(std::stoi(rest.substr(colon + 1)));
  } catch (...) {
    return Fail(Code::kInvalid, "bad port in " + url);
  }
  // The listening socket is made inside the node's namespace, on a thread of its own
  // so that no other thread of the test changes namespace.
  std::string err;
  std::thread([&] {
    int old = EnterNetns("/run/netns/" + Namespace(node));
    if (old < 0) {
      err = Errno("enter " + Namespace(node));
      return;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back into
    // `sa`. The socket stays in the namespace it was made in, even though the relay's thread uses
    // it from outside.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      err = Errno("relay listener");
      if (fd >= 0) close(fd);
    } else {
      r->listen_fd_ = fd;
      r->port_ = ntohs(sa.sin_port);
    }
    (void)setns(old, CLONE_NEWNET);
    close(old);
  }).join();
  if (!err.empty()) return Fail(Code::kUnavailable, err);
  // Must exist before the thread starts, since the loop polls it from its first round and the
  // destructor needs it to end the loop.
  r->wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (r->wake_fd_ < 0) return Fail(Code::kInternal, Errno("eventfd"));
  TCPRelay* raw = r.get();
  r->thread_ = std::thread([raw] { raw->Loop(); });
  relays_.push_back(std::move(r));
  return raw;
}

Result<std::string> Lab::WriteFile(const std::string& file, const std::string& text) {
  std::string path = dir_ + "/" + file;
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Closed before the check, so that an error while flushing counts as a failed write.
  out.close();
  if (!out) return Fail(Code::kInternal, "write " + path);
  // These files can hold database URLs and keys, so only the owner may read them.
  chmod(path.c_str(), 0600);
  return path;
}

namespace {

// The URL with its host and port replaced by 127.0.0.1:`port` (a relay into a node).
std::string relayedURL(const std::string& url, uint16_t port) {
  auto scheme = url.find("://");
  auto at = url.find('@', scheme + 3);
  auto host = at == std::string::npos ? scheme + 3 : at + 1;
  auto end = url.find('/', host);
  return url.substr(0, host) + "127.0.0.1:" + std::to_string(port) + (end == std::string::npos ? "" : url.substr(end));
}

}  // namespace

// The node's namespace has its own loopback and no route to the test's database and bus by itself,
// so each is reached through a relay and the configuration names the relays' ports.
Result<Process*> Lab::StartCollectorManager(const std::string& node, const std::string& db_url,
                                            const std::string& nats_url) {
  auto nats_relay = RelayToNode(node, nats_url);
  if (!nats_relay) return Fail(nats_relay.error());
  auto pg_relay = RelayToNode(node, db_url);
  if (!pg_relay) return Fail(pg_relay.error());
  auto yaml = WriteFile("manager.yaml",
                        fmt::format("database:\n  url: \"{}\"\nnats:\n  url: {}\n"
                                    "metrics:\n  enabled: false\n"
                                    "collector_manager:\n  create_tunnels: false\n"
                                    "encryption_key: \"{}\"\n"
                                    "logging:\n  level: info\n  format: json\n",
                                    relayedURL(db_url, (*pg_relay)->port()),
                                    relayedURL(nats_url, (*nats_relay)->port()), kTestEncryptionKey));
  if (!yaml) return Fail(yaml.error());
  auto mgr = StartLantix(node, "manager", {"collector-manager", "-c", *yaml});
  if (!mgr) return Fail(mgr.error());
  // Returns when the manager holds its lock, so a test can count on it being the active one.
  if (!(*mgr)->WaitForOutput("collector manager lock acquired", std::chrono::seconds(30))) {
    return Fail(Code::kUnavailable, "the collector manager did not take its lock: " + (*mgr)->Stderr());
  }
  return *mgr;
}

Result<Process*> Lab::StartLantix(const std::string& node, const std::string& tag, const std::vector<std::string>& args,
                                  const std::vector<std::string>& wrapper) {
  // The command is built from the inside out: for node col of lab evpn and wrapper {"env", "A=1"}
  // it reads `ip netns exec lxe2e-evpn-col env A=1 <binary> <args>`. An empty node runs the
  // program in the test's own namespace. `tag` names the output files, so processes alive together
  // need different tags.
  std::vector<std::string> argv = {LantixBinary()};
  argv.insert(argv.begin(), wrapper.begin(), wrapper.end());
  if (!node.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", Namespace(node)});
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = Spawn(argv, dir_ + "/" + tag + ".out", dir_ + "/" + tag + ".err");
  if (!p) return Fail(p.error());
  return Track(std::move(*p));
}

// `extra` is appended as it is, so it must be YAML that starts at the top level.
Result<std::string> Lab::WriteServerConfig(const std::string& db_url, const std::string& nats_url,
                                           const std::string& extra) {
  return WriteFile("server.yaml", fmt::format("database:\n  url: \"{}\"\nnats:\n  url: {}\n"
                                              "metrics:\n  enabled: false\n"
                                              "logging:\n  level: info\n  format: json\n{}",
                                              db_url, nats_url, extra));
}

Result<Process*> Lab::StartEngine(const std::string& config, const std::string& tag) {
  // Runs in the test's own namespace, so the configuration can name the database and bus directly,
  // without relays.
  auto engine = StartLantix("", tag, {"engine", "-c", config});
  if (!engine) return Fail(Wrap(engine.error(), "start the engine"));
  if (!(*engine)->WaitForOutput("engine started", 30s)) {
    return Fail(Code::kUnavailable, "the engine did not start: " + (*engine)->Stderr());
  }
  return *engine;
}

Result<Process*> Lab::StartAPI(const std::string& db_url, const std::string& nats_url, int port,
                               const std::string& jwt_secret, const std::string& tag) {
  // Gets the same encryption key as the collector manager's configuration. Cost 4 is the lowest
  // bcrypt allows and keeps logins in tests quick.
  auto yaml = WriteFile(tag + ".yaml", fmt::format("database:\n  url: \"{}\"\nnats:\n  url: {}\n"
                                                  "metrics:\n  enabled: false\n"
                                                  "api:\n  listen: \"127.0.0.1:{}\"\n"
                                                  "encryption_key: \"{}\"\n"
                                                  "auth:\n  jwt_secret: \"{}\"\n  bcrypt_cost: 4\n"
                                                  "logging:\n  level: info\n  format: json\n",
                                                  db_url, nats_url, port, kTestEncryptionKey, jwt_secret));
  if (!yaml) return Fail(Wrap(yaml.error(), "write the api configuration"));
  auto api = StartLantix("", tag, {"api", "-c", *yaml});
  if (!api) return Fail(Wrap(api.error(), "start the api"));
  if (!(*api)->WaitForOutput("WebSocket hub started", 30s)) {
    return Fail(Code::kUnavailable, "the api did not start: " + (*api)->Stderr());
  }
  return *api;
}

// Can be called more than once: each list is cleared after use, so the destructor finds nothing
// left to stop after an explicit call.
void Lab::Cleanup() {
  // lantix roles and endpoints first (newest first), then the routing daemons, zebra last.
  for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) (*it)->Stop();
  procs_.clear();
  for (auto it = frr_.rbegin(); it != frr_.rend(); ++it) {
    if (it->second != "zebra") (void)StopFrrDaemon(it->first, it->second);
  }
  for (auto it = frr_.rbegin(); it != frr_.rend(); ++it) {
    if (it->second == "zebra") (void)StopFrrDaemon(it->first, it->second);
  }
  frr_.clear();
  // The relays go after the processes that talk through them and before the namespaces that hold
  // their listening sockets.
  relays_.clear();
  for (const auto& n : nodes_) RunCommand({"ip", "netns", "del", Namespace(n)});
  nodes_.clear();
  // Setting the variable, even to an empty value, keeps logs and configurations for a look after
  // the run. The next Reset of the same lab name removes them.
  if (!std::getenv("LANTIX_E2E_KEEP")) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

}  // namespace lantix::e2e
