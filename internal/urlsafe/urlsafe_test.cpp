/*
 * Tests the guard that keeps outgoing requests away from private and internal addresses, from the
 * bare address check up to the webhook URL check, the HTTP client and the dialer. The table tests
 * call the address functions directly, in the test process. The tests that resolve, dial or listen
 * run their body through InEmptyNetns, in a forked child with its own network namespace. A gtest
 * failure recorded in that child would not reach the parent, so those bodies gather failures as
 * text and the parent expects an empty string. They need root, which CanUnshare checks first.
 */
#include "internal/urlsafe/urlsafe.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "internal/testutil/testutil.h"

namespace lantix::urlsafe {
namespace {

TEST(IsPrivateIP, Ranges) {
  struct Case {
    const char* ip;
    bool blocked;
  } cases[] = {
      {"127.0.0.1", true},     {"127.255.255.254", true}, {"10.1.2.3", true},     {"172.16.0.1", true},
      {"172.31.255.255", true}, {"172.32.0.1", false},    {"192.168.1.10", true}, {"169.254.1.1", true},
      {"100.64.0.1", true},    {"100.128.0.1", false},    {"0.0.0.0", true},      {"192.0.2.1", true},
      {"198.51.100.7", true},  {"203.0.113.9", true},     {"::", true},           {"::1", true},
      {"fc00::1", true},       {"fd12::1", true},         {"fe80::1", true},      {"fe80::1%eth0", true},
      {"::ffff:10.0.0.1", true}, {"::ffff:127.0.0.1", true}, {"::ffff:8.8.8.8", false},
      {"224.0.0.1", false},    {"198.18.0.1", false},     {"2001:db8::1", false}, {"8.8.8.8", false},
      {"not-an-ip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPrivateIP(c.ip), c.blocked) << c.ip;
}

// safeControl takes the address as it is about to be dialled: an IP literal with a port, IPv6 in
// brackets. A host name is refused rather than resolved, and a missing port has its own error. The
// messages are compared whole, so changing their wording breaks this test.
TEST(SafeControl, RefusesBlockedAndMalformed) {
  struct Case {
    const char* address;
    const char* error;  // nullptr: allowed
  } cases[] = {
      {"192.168.1.10:443", "blocked connection to private/internal IP 192.168.1.10"},
      {"[::1]:80", "blocked connection to private/internal IP ::1"},
      {"[::ffff:10.0.0.1]:80", "blocked connection to private/internal IP ::ffff:10.0.0.1"},
      {"example.com:80", "dial address \"example.com\" is not an IP"},
      {"198.18.0.1", "invalid dial address \"198.18.0.1\": missing port in address"},
      {"198.18.0.1:443", nullptr},
      {"[2001:db8::1]:443", nullptr},
  };
  for (const auto& c : cases) {
    Status st = safeControl("tcp", c.address);
    if (!c.error) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // called on a successful status.
      EXPECT_TRUE(st) << c.address << ": " << st.error().message();
    } else {
      // ASSERT leaves the test here, so the next line does not read the error of a status that has
      // none.
      ASSERT_FALSE(st) << c.address;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

// Runs `body` in a child process inside a fresh network namespace that has no
// interface but a downed loopback: whatever the guard lets through cannot leave. The
// child's failures come back as text.
std::string InEmptyNetns(const std::function<std::string()>& body) {
  // The pipe is created before the fork so that both processes hold its ends; the child writes its
  // report to fds[1] and the parent reads it from fds[0].
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    // unshare moves only the calling process to the new namespace, so doing it in the child leaves
    // the network of the test process as it was.
    if (unshare(CLONE_NEWNET) != 0) out = "unshare(CLONE_NEWNET) failed: not root?";
    else out = body();
    (void)!write(fds[1], out.data(), out.size());
    // _exit skips the exit handlers and the flush of stdio buffers copied by fork, so the child
    // neither repeats the parent's pending output nor goes on to run the remaining tests.
    _exit(0);
  }
  // The parent must drop its copy of the write end: while one is open, read cannot report end of
  // file and the loop below would wait forever.
  close(fds[1]);
  std::string out;
  char buf[512];
  // The pipe is drained before waitpid. A report larger than the pipe's capacity blocks the child
  // in write, so waiting for its exit first would deadlock.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

bool CanUnshare() { return geteuid() == 0; }

TEST(ValidateWebhookURL, RefusalsAndAllowedTargets) {
  if (!CanUnshare()) {
    LANTIX_MISSING_PEER() << "needs root for a network namespace";
  }
  std::string failures = InEmptyNetns([] {
    // An expected error is a prefix of the real message. The localhost row stops before the
    // address, since the name may resolve to an IPv4 or an IPv6 loopback.
    struct Case {
      const char* url;
      const char* error;  // nullptr: allowed
    } cases[] = {
        {"ftp://198.18.0.1/x", "unsupported scheme \"ftp\": only http and https are allowed"},
        {"HTTP://198.18.0.1/hook", nullptr},
        {"http://localhost/hook", "webhook target \"localhost\" resolves to private/internal IP"},
        {"http://[::1]:8080/hook", "webhook target \"::1\" resolves to private/internal IP ::1"},
        {"http://127.0.0.2/", "webhook target \"127.0.0.2\" resolves to private/internal IP 127.0.0.2"},
        {"http://0.0.0.0/", "webhook target \"0.0.0.0\" resolves to private/internal IP 0.0.0.0"},
        {"http://10.1.2.3/", "webhook target \"10.1.2.3\" resolves to private/internal IP 10.1.2.3"},
        {"http://[::ffff:10.0.0.1]/", "webhook target \"::ffff:10.0.0.1\" resolves to private/internal IP"},
        {"http:///path", "empty hostname"},
        {"http://224.0.0.1/", nullptr},
        {"https://198.18.0.1/", nullptr},
        {"http://[2001:db8::1]/", nullptr},
        {"not a url", "invalid URL"},
    };
    std::string out;
    for (const auto& c : cases) {
      Status st = ValidateWebhookURL(Context::Background(), c.url);
      if (!c.error && !st) out += std::string(c.url) + ": unexpected " + st.error().message() + "\n";
      if (c.error && st) out += std::string(c.url) + ": allowed\n";
      // find must return 0, so the expected text has to open the message; finding it further in
      // counts as a failure.
      if (c.error && !st && st.error().message().find(c.error) != 0) {
        out += std::string(c.url) + ": " + st.error().message() + "\n";
      }
    }
    // The connection-time guard of the HTTP client and the dialer: even a URL that
    // skipped the check cannot connect to a blocked address.
    SafeHTTPClient client;
    // The URL carries a path and a token, while the exact message expected below names only the
    // host: the error text must not repeat the rest of the URL.
    auto posted = client.Post(Context::Background(), "http://10.1.2.3:8080/secret/path?token=abc", "{}", {});
    if (posted) out += "post to 10.1.2.3 went through\n";
    else if (posted.error().message() != "post to 10.1.2.3: blocked connection to private/internal IP 10.1.2.3")
      out += "post refusal: " + posted.error().message() + "\n";
    // The dialer returns the guard's message as it is, without the "post to" prefix that the
    // client adds.
    auto dialled = SafeDialer(std::chrono::seconds(1)).Dial(Context::Background(), "192.168.1.10", 443);
    if (dialled) out += "dial to 192.168.1.10 went through\n";
    else if (dialled.error().message() != "blocked connection to private/internal IP 192.168.1.10")
      out += "dial refusal: " + dialled.error().message() + "\n";
    return out;
  });
  EXPECT_EQ(failures, "");
}

// The switch that lets a client reach private networks holds for every kind of
// request; without it each is refused at connection time. The peer is a listener on
// the loopback of an empty namespace that answers every request with 204.
TEST(SafeHTTPClient, AllowPrivateNetworkHoldsForEveryRequest) {
  if (!CanUnshare()) {
    LANTIX_MISSING_PEER() << "needs root for a network namespace";
  }
  std::string failures = InEmptyNetns([] {
    if (std::system("ip link set lo up") != 0) return std::string("cannot bring the loopback up");
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(18081);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0)
      return std::string("cannot listen on the loopback");
    // Written by the peer thread and read by the test body, hence atomic.
    std::atomic<int> answered{0};
    std::jthread peer([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd, POLLIN, 0};
        // The 50 ms timeout lets the loop look at the stop token again when no connection arrives;
        // a plain blocking accept would keep join waiting.
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        std::string req;
        char buf[1024];
        // A request may arrive in several pieces, so reading goes on until the blank line that
        // ends the head, or until the client closes or an error occurs.
        for (ssize_t k; req.find("\r\n\r\n") == std::string::npos && (k = read(c, buf, sizeof buf)) > 0;)
          req.append(buf, static_cast<size_t>(k));
        if (req.rfind("POST", 0) == 0) {  // the body follows the head
          // The body is read too, up to the {} that the cases send. Closing a socket with unread
          // data can reset the connection and lose the reply, so a case with another body must
          // change this marker.
          for (ssize_t k; req.find("\r\n\r\n{}") == std::string::npos && (k = read(c, buf, sizeof buf)) > 0;)
            req.append(buf, static_cast<size_t>(k));
        }
        // Connection: close makes each request open a new connection, which fits a peer that
        // serves one request per accept. The write sends sizeof reply - 1 bytes to leave out the
        // terminating zero.
        const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        (void)!write(c, reply, sizeof reply - 1);
        close(c);
        ++answered;
      }
    });
    const std::string url = "http://127.0.0.1:18081/hook";
    const Context ctx = Context::Background();
    std::string out;
    for (bool allow : {false, true}) {
      SafeHTTPClient client;
      client.SetTimeouts(std::chrono::seconds(2), std::chrono::seconds(2));
      client.SetAllowPrivateNetwork(allow);
      // The requests are sent while this array is being initialised, in row order; the loop below
      // only inspects the stored results.
      struct Case {
        const char* what;
        Result<int> status;
        const char* refusal;
      } cases[] = {
          {"Post", client.Post(ctx, url, "{}", {}), "post to 127.0.0.1: blocked connection to private/internal IP 127.0.0.1"},
          {"PostForResponse",
           [&]() -> Result<int> {
             // Reduces the full response to its status code, so that calls with different result
             // types fit one table; an error is passed on unchanged.
             auto r = client.PostForResponse(ctx, url, "{}", {}, 1024);
             if (!r) return Fail(r.error());
             return r->status;
           }(),
           "post to 127.0.0.1: blocked connection to private/internal IP 127.0.0.1"},
          {"Get",
           [&]() -> Result<int> {
             auto r = client.Get(ctx, url, {}, 1024);
             if (!r) return Fail(r.error());
             return r->status;
           }(),
           "get from 127.0.0.1: blocked connection to private/internal IP 127.0.0.1"},
      };
      for (const auto& c : cases) {
        std::string label = std::string(c.what) + (allow ? " allowed" : " guarded");
        if (allow && !c.status) out += label + ": " + c.status.error().message() + "\n";
        if (allow && c.status && *c.status != 204) out += label + ": HTTP " + std::to_string(*c.status) + "\n";
        if (!allow && c.status) out += label + ": went through\n";
        // The prefix differs by request kind, "post to" or "get from", so each row carries its
        // whole refusal text.
        if (!allow && !c.status && c.status.error().message() != c.refusal)
          out += label + ": " + c.status.error().message() + "\n";
      }
    }
    // The thread is stopped and joined before fd is closed, so it cannot poll a closed descriptor.
    // The join also has to precede the count below, because the peer increments only after it has
    // replied, when the client may already have returned.
    peer.request_stop();
    peer.join();
    close(fd);
    // Three is the number of allowed requests, one per row. A guarded request that got through
    // would raise the count, and an allowed one that got lost would lower it.
    if (answered.load() != 3) out += "the peer answered " + std::to_string(answered.load()) + " requests, not 3\n";
    return out;
  });
  EXPECT_EQ(failures, "");
}

// The host's own addresses are refused as its loopback is, whatever range they lie in:
// inside a namespace of its own the test gives an interface (one end of a veth pair)
// public-looking addresses (198.18.0.0/15 and 2001:db8::/32 pass the range check) and
// routes a whole range locally, listens on them, and no guarded request or dial
// reaches the listener. An address of the same subnet that this host does not own
// stays allowed.
TEST(OwnAddresses, AreRefusedLikeLoopback) {
  if (!CanUnshare()) {
    LANTIX_MISSING_PEER() << "needs root for a network namespace";
  }
  std::string failures = InEmptyNetns([] {
    // Linux limits interface names to 15 characters. The remainder keeps at most five digits of
    // the process ID: 4123456 gives lxob23456, and its peer lxob23456p has ten characters.
    const std::string dev = "lxob" + std::to_string(getpid() % 100000);
    const std::string setup = "ip link set lo up && ip link add " + dev + " type veth peer name " + dev +
                              "p && ip link set " + dev + "p up && ip link set " + dev +
                              " up && ip addr add 198.18.77.1/24 dev " + dev + " && ip -6 addr add 2001:db8:77::1/64 dev " +
                              dev + " nodad && ip route add local 198.19.77.0/24 dev lo";
    if (std::system(setup.c_str()) != 0) return std::string("cannot set up the namespace");
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0;
    // With IPV6_V6ONLY off, one IPv6 socket also takes IPv4 connections, so a single listener
    // covers the cases of both families. The option has to be set before bind.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(18082);
    a.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0)
      return std::string("cannot listen");
    std::atomic<int> accepted{0};
    std::jthread peer([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        // Counted on accept, before anything is sent, so that a bare connection that carries no
        // request shows up as well.
        ++accepted;
        const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        (void)!write(c, reply, sizeof reply - 1);
        close(c);
      }
    });
    std::string out;
    // The listener is reachable: without the guard a request gets its answer.
    {
      // Without this positive control, a count that stays put later would prove nothing, since the
      // listener might simply be unreachable.
      SafeHTTPClient open;
      open.SetTimeouts(std::chrono::seconds(2), std::chrono::seconds(2));
      open.SetAllowPrivateNetwork(true);
      auto r = open.Post(Context::Background(), "http://198.18.77.1:18082/hook", "{}", {});
      if (!r || *r != 204) out += "the listener did not answer an unguarded request\n";
    }
    // The baseline includes the unguarded request, which was counted before its reply went out.
    // The guarded attempts below must leave it unchanged.
    const int reached = accepted.load();
    struct Case {
      const char* host;   // as written in a URL
      const char* ip;     // the address the guard names
    } cases[] = {
        {"198.18.77.1", "198.18.77.1"},
        {"[2001:db8:77::1]", "2001:db8:77::1"},
        {"198.19.77.5", "198.19.77.5"},  // inside the locally routed range
        {"[::ffff:198.18.77.1]", "::ffff:198.18.77.1"},
    };
    for (const auto& c : cases) {
      const std::string url = std::string("http://") + c.host + ":18082/hook";
      Status st = ValidateWebhookURL(Context::Background(), url);
      // Searched for anywhere in the message, because the text opens with the webhook target and
      // its host.
      const std::string want = std::string("resolves to private/internal IP ") + c.ip;
      if (st) out += url + ": allowed by the check\n";
      else if (st.error().message().find(want) == std::string::npos) out += url + ": " + st.error().message() + "\n";
      SafeHTTPClient client;
      client.SetTimeouts(std::chrono::seconds(2), std::chrono::seconds(2));
      auto posted = client.Post(Context::Background(), url, "{}", {});
      if (posted) out += url + ": the post went through\n";
      else if (posted.error().message().find(std::string("blocked connection to private/internal IP ") + c.ip) ==
               std::string::npos)
        out += url + ": post refusal " + posted.error().message() + "\n";
      std::string bare = c.host;
      // The dialer gets the host without URL brackets: [2001:db8:77::1] has 16 characters, and
      // substr(1, 14) leaves 2001:db8:77::1.
      if (bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
      auto dialled = SafeDialer(std::chrono::seconds(1)).Dial(Context::Background(), bare, 18082);
      if (dialled) {
        out += bare + ": dialled\n";
        // A successful dial hands over an open descriptor, which the caller has to close.
        close(*dialled);
      }
    }
    // A neighbour on the same subnet is not this host.
    if (auto st = ValidateWebhookURL(Context::Background(), "http://198.18.77.2:18082/hook"); !st)
      out += "198.18.77.2 refused: " + st.error().message() + "\n";
    if (isPrivateIP("198.18.77.2")) out += "198.18.77.2 counted as private\n";
    if (!isPrivateIP("198.18.77.1")) out += "198.18.77.1 not counted as this host's\n";
    peer.request_stop();
    peer.join();
    close(fd);
    // Read after the join, when the peer can no longer change the count.
    if (accepted.load() != reached) out += "a guarded connection reached the listener\n";
    return out;
  });
  EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace lantix::urlsafe
