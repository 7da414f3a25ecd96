// The device terminal's pure parts as tables: telnet filtering and option refusals,
// line editing at the proxy's prompts, line breaks, the refused dial ranges and the
// host:port forms.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <string>
#include <vector>

#include <condition_variable>
#include <map>
#include <mutex>

#include "internal/store/ssh.h"
#include "internal/terminal/dial.h"
#include "internal/terminal/hostkey.h"
#include "internal/terminal/input.h"
#include "internal/terminal/recorder.h"
#include "internal/terminal/telnet.h"

namespace lantix::terminal {
namespace {

// Builds strings from byte values: B({IAC, DO, 1}) is ff fd 01. Unlike a literal, it has no
// trouble with zero bytes or with a hex escape running into the letters after it.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}
constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

// Each case gets a parser of its own through filterTelnetNegotiation, so no state passes from one
// row to the next. The answers to the options are not looked at here.
TEST(FilterTelnetNegotiation, OneChunk) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain text", "login: ", "login: "},
      {"DO option then prompt", B({IAC, DO, 1}) + "login: ", "login: "},
      {"IAC IAC is one 255", "a" + B({IAC, IAC}) + "b", "a" + B({255}) + "b"},
      {"SB to SE vanishes", "x" + B({IAC, SB, 24, 1, IAC, SE}) + "y", "xy"},
      {"WILL WONT DONT", B({IAC, WILL, 1, IAC, WONT, 3, IAC, DONT, 5}) + "ok", "ok"},
      {"two-byte command", "a" + B({IAC, 241}) + "b", "ab"},
      {"the server's opening burst",
       B({IAC, WILL, 37, IAC, WILL, 38, IAC, DO, 24, IAC, DO, 32, IAC, DO, 35, IAC, DO, 39, IAC, DO, 36}), ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(filterTelnetNegotiation(c.in), c.want) << c.name;
}

// The split cases cut a command at different points. In "IAC at the end of one read" the first
// read gives "a" and keeps the IAC; the second completes DO 24, gives "b" and answers IAC WONT 24.
TEST(TelnetNegotiation, RefusesEveryOptionAndKeepsStateAcrossReads) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::string want_data, want_reply;
  } cases[] = {
      {"WILL gets DONT, DO gets WONT",
       {B({IAC, WILL, 37, IAC, WILL, 38, IAC, DO, 24, IAC, DO, 32, IAC, DO, 35, IAC, DO, 39, IAC, DO, 36})},
       "",
       B({IAC, DONT, 37, IAC, DONT, 38, IAC, WONT, 24, IAC, WONT, 32, IAC, WONT, 35, IAC, WONT, 39, IAC, WONT, 36})},
      {"refusals of refusals are not answered", {B({IAC, WONT, 1, IAC, DONT, 3}) + "hi"}, "hi", ""},
      {"IAC at the end of one read, DO in the next", {"a" + B({IAC}), B({DO, 24}) + "b"}, "ab", B({IAC, WONT, 24})},
      {"option byte in the next read", {B({IAC, WILL}), B({1}) + "login: "}, "login: ", B({IAC, DONT, 1})},
      {"subnegotiation across reads", {"x" + B({IAC, SB, 24, 1}), B({IAC, SE}) + "y"}, "xy", ""},
      {"IAC IAC across reads", {B({IAC}), B({IAC}) + "z"}, B({255}) + "z", ""},
      {"the same option asked twice is refused twice", {B({IAC, DO, 24}), B({IAC, DO, 24})}, "",
       B({IAC, WONT, 24, IAC, WONT, 24})},
  };
  for (const auto& c : cases) {
    // One parser for all reads of a case, as the state between them is what is tested. The reply
    // string is shared too, because Receive appends to it.
    TelnetNegotiation t;
    std::string data, reply;
    for (const auto& r : c.reads) data += t.Receive(r, &reply);
    EXPECT_EQ(data, c.want_data) << c.name;
    EXPECT_EQ(reply, c.want_reply) << c.name;
  }
}

// Three bytes a, 255, b become four; text without 255 passes unchanged, a bare carriage return
// included.
TEST(TelnetNegotiation, InputDoublesByte255) {
  TelnetNegotiation t;
  EXPECT_EQ(t.Send("ls\r"), "ls\r");
  EXPECT_EQ(t.Send(B({'a', 255, 'b'})), B({'a', 255, 255, 'b'}));
  EXPECT_EQ(t.Send(""), "");
}

// want_line is what the caller gets, want_shown the exact bytes sent to the terminal. An erased
// character shows as "\b \b": back, overwrite with a space, back again. So "ab\bc\r" shows "ab",
// the erasure, "c" and the line break, and returns "ac". Without echo just the line break appears.
TEST(ReadLine, EditsAtThePrompt) {
  struct Case {
    const char* name;
    std::vector<std::string> input;
    bool echo;
    std::string want_line, want_shown;
    bool closes = false;
  } cases[] = {
      {"a b backspace c enter, echoing", {"ab\bc\r"}, true, "ac", "ab\b \bc\r\n"},
      {"the same without echo", {"ab\bc\r"}, false, "ac", "\r\n"},
      {"delete (127) as backspace", {"xy", B({127}), "\n"}, true, "x", "xy\b \b\r\n"},
      {"backspace on an empty line shows nothing", {"\b\bq\r"}, true, "q", "q\r\n"},
      {"other control bytes are ignored", {B({'a', 1, 27, 'b', 13})}, true, "ab", "ab\r\n"},
      {"high bytes are kept (UTF-8 byte by byte)", {"\xc3\xa9\b\r"}, true, "\xc3", "\xc3\xa9\b \b\r\n"},
      {"rest of the message after the line is dropped", {"pw\rnext"}, false, "pw", "\r\n"},
      {"a line over several messages", {"se", "cr", "et\n"}, false, "secret", "\r\n"},
      {"input ends first", {"abc"}, true, "", "abc", true},
  };
  for (const auto& c : cases) {
    // Room for more messages than any case has, so Push does not wait for a reader that has not
    // started yet.
    InputQueue q(256);
    for (const auto& m : c.input) ASSERT_TRUE(q.Push(m));
    // Closed before reading: messages already queued are still delivered, and a case without an
    // Enter meets the end of input instead of blocking the test.
    q.Close();
    std::string shown;
    auto line = readLine(q, c.echo, [&](std::string_view b) { shown.append(b); });
    if (c.closes) {
      ASSERT_FALSE(line) << c.name;
      EXPECT_EQ(line.error().message(), kInputClosed) << c.name;
    } else {
      ASSERT_TRUE(line) << c.name << ": " << line.error().message();
      EXPECT_EQ(*line, c.want_line) << c.name;
    }
    EXPECT_EQ(shown, c.want_shown) << c.name;
  }
}

// With a capacity of one, the first message fills the queue, and the second Push can end just
// through the stop request made 50 ms later.
TEST(InputQueue, FullQueueWaitsAndGivesUpOnStop) {
  InputQueue q(1);
  ASSERT_TRUE(q.Push("a"));
  std::stop_source stop;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  EXPECT_FALSE(q.Push("b", stop.get_token()));  // waited, nothing dropped silently
  t.join();
  // Starts as true so that the check after the empty TryPop proves that false was written, not
  // that the variable was left alone.
  bool closed = true;
  auto m = q.TryPop(&closed);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "a");
  EXPECT_FALSE(q.TryPop(&closed));
  EXPECT_FALSE(closed);
  // An empty TryPop has two meanings, nothing yet or nothing more; `closed` tells them apart,
  // which is what the relays rely on to end their input.
  q.Close();
  EXPECT_FALSE(q.TryPop(&closed));
  EXPECT_TRUE(closed);
}

// A lone line feed gains a carriage return, an existing pair is not doubled, and a lone carriage
// return stays. In "a\r\n\nb\n" the first break is kept and the other two are expanded.
TEST(NormalizeCRLF, EveryBreakIsCRLF) {
  struct Case {
    std::string in, want;
  } cases[] = {{"a\nb", "a\r\nb"}, {"a\r\nb", "a\r\nb"}, {"a\r\n\nb\n", "a\r\n\r\nb\r\n"}, {"", ""}, {"a\rb", "a\rb"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeCRLF(c.in), c.want) << c.in;
}

TEST(RefusedDialHost, Ranges) {
  struct Case {
    const char* host;
    bool refused;
  } cases[] = {
      {"127.0.0.1", true},     {"127.255.0.9", true},      {"169.254.1.1", true},   {"224.0.0.5", true},
      {"239.1.1.1", true},     {"240.0.0.1", true},        {"255.255.255.255", true}, {"0.0.0.0", true},
      {"0.1.2.3", true},       {"::1", true},              {"fe80::1", true},       {"febf::1", true},
      {"ff02::1", true},       {"::ffff:127.0.0.1", true}, {"::ffff:169.254.0.1", true},
      // The unspecified address connects to loopback, in every spelling.
      {"::", true},            {"::0", true},              {"0:0:0:0:0:0:0:0", true}, {"::ffff:0.0.0.0", true},
      {"::ffff:0.1.2.3", true}, {"::ffff:7f00:1", true},   {"::0.0.0.1", true},     {"::1%lo", true},
      // Numeric forms the resolver reads as IPv4 addresses.
      {"127.1", true},         {"0", true},                {"2130706433", true},    {"0x7f.1", true},
      {"0177.0.0.1", true},    {"169.254", false},         {"10.1", false},
      {"10.0.0.1", false},     {"192.168.1.1", false},     {"172.16.0.1", false},   {"198.18.62.2", false},
      {"fec0::1", false},      {"2001:db8::1", false},     {"::ffff:10.0.0.1", false},
      {"router.example", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRefusedDialHost(c.host), c.refused) << c.host;
}

// Whatever has no usable port gets 22. An IPv6 address without brackets is taken whole, since its
// last group cannot be told from a port, and "[::1]" without a port keeps its brackets.
TEST(HostPort, SplitAndJoin) {
  struct Case {
    const char* addr;
    std::string host;
    int port;
  } cases[] = {
      {"10.0.0.1:22", "10.0.0.1", 22}, {"[2001:db8::1]:2222", "2001:db8::1", 2222}, {"host", "host", 22},
      {"host:abc", "host", 22},       {"2001:db8::1", "2001:db8::1", 22},           {"[::1]", "[::1]", 22},
  };
  for (const auto& c : cases) {
    auto [h, p] = SplitHostPort(c.addr);
    EXPECT_EQ(h, c.host) << c.addr;
    EXPECT_EQ(p, c.port) << c.addr;
  }
  // IPv6 hosts are bracketed when joined, so SplitHostPort can take the result apart again.
  EXPECT_EQ(JoinHostPort("2001:db8::1", 23), "[2001:db8::1]:23");
  EXPECT_EQ(JoinHostPort("10.0.0.1", 22), "10.0.0.1:22");
}

// The initializer gives host and port, then the old fingerprint and key type, then the new ones;
// the message must show them in that order.
TEST(HostKey, MismatchMessageAndFingerprint) {
  HostKeyMismatchError e{"10.0.0.1", 22, "SHA256:old", "ssh-rsa", "SHA256:new", "ssh-ed25519"};
  EXPECT_EQ(e.Message(),
            "SSH host key mismatch: host 10.0.0.1:22 key changed from SHA256:old (ssh-rsa) to SHA256:new (ssh-ed25519)");
  // sha256("") in unpadded base64.
  EXPECT_EQ(SSHFingerprint({}), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(DialTCP, RefusedIsConnectionLevel) {
  // A loopback port nothing listens on: bind, take its number, close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and bind picks a free one, which getsockname then reports.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  auto r = DialTCP(Context::Background(), "127.0.0.1", port, std::chrono::seconds(2));
  ASSERT_FALSE(r);
  EXPECT_TRUE(isConnLevelErr(r.error())) << r.error().message();
  EXPECT_NE(r.error().message().find("refused"), std::string::npos) << r.error().message();
  // A failure after the connection stands, such as a handshake error, must not count as a
  // connection failure.
  EXPECT_FALSE(isConnLevelErr(Error(Code::kInternal, "ssh: handshake failed")));
}

// A device's dial checks what the host resolves to, before any connection: a name
// that stands for loopback is refused, as a refusal rather than a connection failure
// (no retry, no fallback), and the listener there sees nothing; the plain dial of the
// same address connects.
TEST(DialDevice, RefusesWhatTheHostResolvesTo) {
  // Non-blocking, so that the accept further down returns at once when no connection is waiting
  // instead of hanging the test.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  // A name that needs resolving, the plain address and a hexadecimal short form of it: all lead to
  // loopback and must be refused alike.
  for (const char* host : {"localhost", "127.0.0.1", "0x7f.1"}) {
    auto r = DialDevice(Context::Background(), host, port, std::chrono::seconds(2));
    ASSERT_FALSE(r) << host;
    EXPECT_TRUE(isRefusedDialErr(r.error())) << host << ": " << r.error().message();
    EXPECT_FALSE(isConnLevelErr(r.error())) << host;
    EXPECT_NE(r.error().message().find(" is refused"), std::string::npos) << r.error().message();
  }
  // Has to come before the plain dial, which puts a connection of its own in the listener's queue.
  EXPECT_LT(::accept(fd, nullptr, nullptr), 0) << "a refused dial reached the listener";
  // Shows that the port did accept connections, so the refusals above came from the address check
  // and not from a dead listener.
  auto plain = DialTCP(Context::Background(), "127.0.0.1", port, std::chrono::seconds(2));
  ASSERT_TRUE(plain) << plain.error().message();
  ::close(*plain);
  // This text contains "refused" as well, but it is the device turning the connection down; the
  // two kinds must not be confused by that word.
  EXPECT_FALSE(isRefusedDialErr(Error(Code::kUnavailable, "dial tcp 10.0.0.1:22: connect: refused")));
  ::close(fd);
}

}  // namespace
}  // namespace lantix::terminal

namespace lantix::terminal {
namespace {

// A store whose chunk inserts wait on a gate: what the recorder does while the
// database is slow or stuck.
class GatedStore : public store::SSHStore {
 public:
  Status CreateSSHSession(const Context&, store::SSHSession&) override { return Ok(); }
  Status EndSSHSession(const Context&, const std::string&, int64_t, int64_t) override { return Ok(); }
  Status SetSSHSessionProtocol(const Context&, const std::string&, const std::string&) override { return Ok(); }
  // Records nothing, so a chunk stored through this call would be missing from the counts the
  // tests check.
  Status AppendSessionLog(const Context&, const std::string&, int, const std::vector<uint8_t>&) override {
    return Ok();
  }
  // Blocks until the gate opens, then notes each chunk's size under its index: first = 10 with
  // three chunks fills 10, 11 and 12. An index used twice would overwrite its entry and leave the
  // total short.
  Status AppendSessionLogs(const Context&, const std::string&, int first,
                           const std::vector<std::vector<uint8_t>>& chunks) override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    for (size_t i = 0; i < chunks.size(); ++i) stored[first + static_cast<int>(i)] = chunks[i].size();
    return Ok();
  }
  Result<std::pair<std::vector<store::SSHSession>, int64_t>> ListSSHSessions(const Context&,
                                                                             const store::SSHSessionFilter&) override {
    return std::pair<std::vector<store::SSHSession>, int64_t>{};
  }
  Result<store::SSHSession> GetSSHSession(const Context&, const std::string&) override {
    return Fail(Code::kNotFound, "none");
  }
  Result<int64_t> DeleteExpiredSSHSessions(const Context&, int) override { return 0; }
  Result<std::vector<store::SSHSessionLog>> GetSessionLogs(const Context&, const std::string&) override {
    return std::vector<store::SSHSessionLog>{};
  }
  Result<std::optional<store::SSHKnownHost>> GetSSHKnownHost(const Context&, const std::string&, int) override {
    return std::optional<store::SSHKnownHost>();
  }
  Status UpsertSSHKnownHost(const Context&, const store::SSHKnownHost&) override { return Ok(); }
  Result<store::SSHKnownHostPin> PinSSHKnownHost(const Context&, const store::SSHKnownHost&) override {
    return store::SSHKnownHostPin{};
  }
  Result<std::optional<store::SSHKnownHost>> DeleteSSHKnownHost(const Context&, const std::string&, int) override {
    return std::optional<store::SSHKnownHost>();
  }

  // Wakes all waiters because more than one insert can be held at the gate. It stays open from
  // then on, so later inserts pass straight through.
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }

  // Guards `open` and `stored`. The tests read `stored` without it, after Flush has waited for the
  // writer.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::map<int, size_t> stored;
};

logging::Logger Quiet() {
  logging::Options o;
  o.level = logging::Level::kError;
  return logging::Logger(o);
}

// The gate opens after 300 ms, well within kRecorderWait, so Record has to wait but must not drop
// anything.
TEST(SessionRecorder, ASlowStoreHoldsOutputBackInsteadOfDroppingIt) {
  GatedStore st;
  // No encryptor, so the stored sizes can be compared directly with the sizes recorded.
  auto rec = newSessionRecorder(st, "s", nullptr, Quiet());
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    st.Open();
  });
  // Exactly one chunk long, so each Record completes one chunk and the piece number equals the
  // chunk index.
  const std::string piece(kChunkSize, 'x');
  auto t0 = std::chrono::steady_clock::now();
  // Far more than the queue and the batches in flight hold: Record waits for room.
  for (int i = 0; i < 400; ++i) rec->Record(piece);
  // Set below the 300 ms because the opener's sleep may begin before t0 is taken.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  // Four bytes do not fill a chunk; they stay in the buffer until Flush stores them as chunk 400,
  // the 401st entry.
  rec->Record("tail");
  rec->Flush();
  opener.join();
  EXPECT_EQ(rec->Dropped(), 0);
  ASSERT_EQ(st.stored.size(), 401u);
  for (int i = 0; i < 400; ++i) EXPECT_EQ(st.stored[i], kChunkSize) << i;
  EXPECT_EQ(st.stored[400], 4u);
}

// The gate stays shut while pieces are offered, so the queue fills up and one Record runs through
// its whole wait.
TEST(SessionRecorder, AStuckStoreLosesPiecesAfterTheWaitAndCountsThem) {
  GatedStore st;
  auto rec = newSessionRecorder(st, "s", nullptr, Quiet());
  const std::string piece(kChunkSize, 'y');
  auto t0 = std::chrono::steady_clock::now();
  int offered = 0;
  // Ends at the first dropped piece; the limit of 1000 keeps the test finite should none be
  // dropped.
  while (rec->Dropped() == 0 && offered < 1000) {
    rec->Record(piece);
    ++offered;
  }
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(rec->Dropped(), 1);
  EXPECT_GE(waited, kRecorderWait);
  // Room for one wait of kRecorderWait plus a margin: pieces offered before the queue was full
  // must not have waited as well.
  EXPECT_LT(waited, kRecorderWait + std::chrono::seconds(2));
  // Must come before Flush, which waits for the writer and would hang while the inserts are held.
  st.Open();
  rec->Flush();
  // Everything but the dropped piece was stored, in order and without a gap.
  EXPECT_EQ(st.stored.size(), static_cast<size_t>(offered - 1));
  // Indices start at 0 and the last piece was the dropped one. With 100 offered, 99 are stored and
  // the highest index is 98; count and highest index together rule out a gap.
  EXPECT_EQ(st.stored.rbegin()->first, offered - 2);
}

}  // namespace
}  // namespace lantix::terminal
