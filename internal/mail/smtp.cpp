/*
 * Delivers one message over SMTP, with TLS from the start or through STARTTLS. SendMail checks the
 * fields that go into commands, then drives a single Conn through dialing, greeting, EHLO,
 * authentication, envelope and data, stopping at the first failure. Conn hides whether bytes
 * travel in plain text or TLS, and its non-blocking socket waits in one place, Wait, which obeys
 * both the deadline and the context. Cmd pairs a command with its reply, so the conversation stays
 * in step. Errors carry reply codes or fixed reasons rather than text the server chose.
 */
#include "internal/mail/smtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

#include "internal/base/base64.h"

namespace lantix::mail {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kNotSMTP = "not an SMTP reply";
constexpr std::string_view kClosed = "connection closed by the server";

std::string SSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  // An empty queue means OpenSSL recorded no reason, so only the caller's words are returned.
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  // ERR_get_error took just the oldest entry. The rest are dropped because the queue belongs to
  // the thread, and leftovers would be blamed on a later call.
  ERR_clear_error();
  return fmt::format("{}: {}", what, buf);
}

// CR or LF would end the command line and let the remainder be read as another command. NUL
// separates the fields in PlainAuth, so it would shift the password.
Status HasNoControl(std::string_view field, std::string_view v) {
  for (char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return Fail(Code::kInvalid, fmt::format("{} must not contain CR, LF or NUL characters", field));
    }
  }
  return Ok();
}

// The envelope commands carry the address inside "<" and ">": a ">" in it would end
// the path and let the rest pass as parameters of the command.
Status IsBareAddress(std::string_view field, std::string_view v) {
  if (v.find_first_of("<>") != std::string_view::npos) {
    return Fail(Code::kInvalid, fmt::format("{} must be a bare address, without < or >", field));
  }
  return Ok();
}

// The reason of a failed connect or socket call, by kind: the same text for every
// refusal, so that the answers do not tell closed ports from absent hosts.
Error ConnectFailure(int err) {
  // Failed send, recv and poll calls are reported through here too, so they share the same two
  // reasons.
  if (err == ETIMEDOUT) return Error(Code::kDeadlineExceeded, "i/o timeout");
  return Error(Code::kUnavailable, "connection failed");
}

// Splits "host:port" / "[v6]:port".
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  // getaddrinfo and the empty check below need the bare address: "[::1]:25" gives host "::1" and
  // port "25".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !host.empty() && !port.empty();
}

// One TCP (and later TLS) connection under deadlines; every way out closes it.
class Conn {
 public:
  // SSL_set_fd does not hand the socket over, so SSL_free leaves it open and it is closed here.
  // Each member is tested because a failure can end the connection at any stage.
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }

  // Connects to the first address of `address` that `allowed` admits for the server
  // `server_name`; every address is judged before a packet goes to it.
  Status Dial(const Context& ctx, const std::string& address, const std::string& server_name,
              const Destinations& allowed, std::chrono::milliseconds timeout) {
    std::string host, port;
    if (!SplitHostPort(address, host, port)) return Fail(Code::kInvalid, "missing port in address");
    int port_number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
    // A service name such as "smtp", or a number that overflows, counts as port 0. That equals no
    // numbered entry, so only an any-port entry can admit it.
    if (ec != std::errc() || end != port.data() + port.size()) port_number = 0;
    const std::string not_allowed = fmt::format("destination not allowed by {}", kAllowedDestinationsKey);
    // Refused before the lookup, so a port outside the list causes no name query.
    if (!allowed.AdmitsPort(port_number)) return Fail(Code::kPermissionDenied, not_allowed);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      return Fail(Code::kUnavailable, fmt::format("lookup {}: {}", host, gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
    // One deadline covers all the addresses together, and starts after the lookup. It also covers
    // the handshake when TLS is used from the start.
    deadline_ = SteadyClock::now() + timeout;
    // Reported when an address was admitted but no connection attempt left a reason, as when
    // socket() fails.
    Error last(Code::kUnavailable, "no address");
    bool admitted = false;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (!allowed.Admits(server_name, ai->ai_addr, port_number)) continue;
      admitted = true;
      int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) continue;
      int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
      if (rc != 0 && errno != EINPROGRESS) {
        last = ConnectFailure(errno);
        close(fd);
        continue;
      }
      if (rc != 0) {
        // Wait polls fd_, so the socket is lent to it and taken back at once. Leaving it there
        // would make the destructor close a descriptor already closed below.
        fd_ = fd;
        auto st = Wait(ctx, POLLOUT);
        fd_ = -1;
        if (!st) {
          close(fd);
          // A timeout or cancellation ends the whole dial; the deadline is shared, so the next
          // address would have no time left either.
          return st;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // Becoming writable only says that the attempt has ended; SO_ERROR says whether it
        // succeeded.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          last = ConnectFailure(err);
          close(fd);
          continue;
        }
      }
      fd_ = fd;
      return Ok();
    }
    // Tells a list that admits none of the resolved addresses from admitted addresses that could
    // not be reached.
    if (!admitted) return Fail(Code::kPermissionDenied, not_allowed);
    return Fail(last);
  }

  void SetDeadline(SteadyClock::time_point d) { deadline_ = d; }

  // Wraps the connection in TLS (client side), verifying `server_name`.
  Status StartTLS(const Context& ctx, const std::string& server_name, const std::string& ca_file) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return Fail(Code::kInternal, SSLError("TLS context"));
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx_);
    // The CA file is added to the system's default certificates and does not replace them.
    if (!ca_file.empty() && SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1) {
      return Fail(Code::kInvalid, SSLError("load CA file"));
    }
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return Fail(Code::kInternal, SSLError("TLS session"));
    SSL_set_fd(ssl_, fd_);
    in6_addr a6;
    in_addr a4;
    bool literal = inet_pton(AF_INET, server_name.c_str(), &a4) == 1 || inet_pton(AF_INET6, server_name.c_str(), &a6) == 1;
    // An IP literal is matched against the addresses in the certificate. It is not sent as a
    // server name, because that TLS extension carries DNS names only.
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), server_name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, server_name.c_str());
      SSL_set1_host(ssl_, server_name.c_str());
    }
    for (;;) {
      int rc = SSL_connect(ssl_);
      if (rc == 1) break;
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        // The handshake may need to read or write at any point, so the direction comes from
        // OpenSSL and SSL_connect is then called again.
        if (auto st = Wait(ctx, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !st) return st;
        continue;
      }
      // Asked first so that a rejected certificate gets its own code and reason instead of a
      // general handshake failure.
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        return Fail(Code::kPermissionDenied,
                    fmt::format("certificate verification failed: {}", X509_verify_cert_error_string(verify)));
      }
      return Fail(Code::kUnavailable, SSLError("TLS handshake failed"));
    }
    // Drops bytes that arrived in plain text before the handshake, so that they are not taken for
    // replies sent under TLS.
    rbuf_.clear();
    return Ok();
  }

  // ssl_ is set before the handshake, so the answer means something only once StartTLS has
  // returned Ok. SendMail returns on any failure and never asks in between.
  bool Encrypted() const { return ssl_ != nullptr; }

  Status WriteAll(const Context& ctx, std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_) {
        size_t written = 0;
        int rc = SSL_write_ex(ssl_, data.data(), data.size(), &written);
        if (rc != 1) {
          int err = SSL_get_error(ssl_, rc);
          if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (auto st = Wait(ctx, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !st) return st;
            // data has not moved, so the retry passes the same buffer, as OpenSSL requires after a
            // partial attempt.
            continue;
          }
          return Fail(Code::kUnavailable, SSLError("TLS write"));
        }
        n = static_cast<ssize_t>(written);
      } else {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
        // end the process.
        n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            if (auto st = Wait(ctx, POLLOUT); !st) return st;
            continue;
          }
          return Fail(ConnectFailure(errno));
        }
      }
      // Either branch may accept only part of the data, so the loop goes on with what is left.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  // One reply: its code and the text of its lines joined by "\n".
  Result<std::pair<int, std::string>> ReadReply(const Context& ctx) {
    std::string text;
    for (;;) {
      auto line = ReadLine(ctx);
      if (!line) return Fail(line.error());
      // Whatever answers that is not an SMTP server gets one reason, its bytes none.
      if (line->size() < 3) return Fail(Code::kInvalid, std::string(kNotSMTP));
      int code = 0;
      for (int i = 0; i < 3; ++i) {
        if (!std::isdigit(static_cast<unsigned char>((*line)[i]))) return Fail(Code::kInvalid, std::string(kNotSMTP));
        code = code * 10 + ((*line)[i] - '0');
      }
      if (code < 200 || code > 599) return Fail(Code::kInvalid, std::string(kNotSMTP));
      if (!text.empty()) text += "\n";
      // Skips the code and its separator: "250-a" followed by "250 b" gives "a\nb".
      text += line->size() > 4 ? line->substr(4) : std::string();
      // A space after the code, or nothing at all, marks the last line; a hyphen promises another.
      // The code returned is the one on that last line.
      if (line->size() == 3 || (*line)[3] == ' ') return std::make_pair(code, text);
      if ((*line)[3] != '-') return Fail(Code::kInvalid, std::string(kNotSMTP));
    }
  }

 private:
  Status Wait(const Context& ctx, short events) {
    for (;;) {
      if (ctx.Done()) return Fail(ctx.Err().error());
      // Rounds down to whole milliseconds, so less than 1 ms left already counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now()).count();
      if (left <= 0) return Fail(Code::kDeadlineExceeded, "i/o timeout");
      pollfd p{fd_, events, 0};
      // Sleeps at most 100 ms at a time so that a cancelled context is noticed soon, even with a
      // long deadline.
      int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
      // Error and hang-up events also land here; the caller's next socket call reports what
      // happened.
      if (n > 0) return Ok();
      if (n < 0 && errno != EINTR) return Fail(ConnectFailure(errno));
    }
  }

  Result<std::string> ReadLine(const Context& ctx) {
    for (;;) {
      if (auto pos = rbuf_.find("\r\n"); pos != std::string::npos) {
        std::string line = rbuf_.substr(0, pos);
        // Bytes after the line stay buffered for the next call, since one read may bring several
        // lines.
        rbuf_.erase(0, pos + 2);
        return line;
      }
      // Bounds the memory a peer can take by never ending its line. Reads add up to 4096 bytes, so
      // the buffer can pass 64 KiB by less than one read.
      if (rbuf_.size() > 64 * 1024) return Fail(Code::kInvalid, std::string(kNotSMTP));
      char buf[4096];
      if (ssl_) {
        size_t got = 0;
        int rc = SSL_read_ex(ssl_, buf, sizeof buf, &got);
        if (rc != 1) {
          int err = SSL_get_error(ssl_, rc);
          if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (auto st = Wait(ctx, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !st) return Fail(st.error());
            continue;
          }
          // The peer ended TLS in an orderly way, which gets the same reason as a plain
          // connection's zero-byte read.
          if (err == SSL_ERROR_ZERO_RETURN) return Fail(Code::kUnavailable, std::string(kClosed));
          return Fail(Code::kUnavailable, SSLError("TLS read"));
        }
        rbuf_.append(buf, got);
      } else {
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n == 0) return Fail(Code::kUnavailable, std::string(kClosed));
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            if (auto st = Wait(ctx, POLLIN); !st) return Fail(st.error());
            continue;
          }
          return Fail(ConnectFailure(errno));
        }
        rbuf_.append(buf, static_cast<size_t>(n));
      }
    }
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string rbuf_;
  SteadyClock::time_point deadline_{};
};

// A command and its expected reply class; an unexpected code is an error naming it.
Status Cmd(const Context& ctx, Conn& c, const std::string& line, std::initializer_list<int> want,
           std::string* reply_text = nullptr) {
  // An empty line sends nothing and only reads, which is how SendMail takes the server's greeting.
  if (!line.empty()) {
    if (auto st = c.WriteAll(ctx, line + "\r\n"); !st) return st;
  }
  auto reply = c.ReadReply(ctx);
  if (!reply) return Fail(reply.error());
  // Filled before the code is judged, so the text is set even when the reply is refused.
  if (reply_text) *reply_text = reply->second;
  if (std::find(want.begin(), want.end(), reply->first) == want.end()) {
    // The code alone: the text after it is the peer's to choose.
    return Fail(reply->first >= 500 ? Code::kInvalid : Code::kUnavailable,
                fmt::format("server replied {}", reply->first));
  }
  return Ok();
}

// The EHLO extensions, upper-cased keywords to their parameters.
struct Extensions {
  bool starttls = false;
  // Unset when AUTH was not offered, but an empty string when it came without mechanisms.
  std::optional<std::string> auth;  // mechanisms
};

Result<Extensions> Hello(const Context& ctx, Conn& c) {
  std::string text;
  Extensions ext;
  if (auto st = Cmd(ctx, c, "EHLO localhost", {250}, &text); !st) {
    // When EHLO fails, the older HELO is tried, and its error is the one reported. HELO announces
    // no extensions, so the result offers neither STARTTLS nor AUTH.
    if (auto st2 = Cmd(ctx, c, "HELO localhost", {250}); !st2) return Fail(st2.error());
    return ext;
  }
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string l = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The first line is the server's greeting, not an extension.
    if (!first) {
      std::string kw = l.substr(0, l.find(' '));
      std::transform(kw.begin(), kw.end(), kw.begin(), [](unsigned char ch) { return std::toupper(ch); });
      if (kw == "STARTTLS") ext.starttls = true;
      // The keyword and its space take five characters: "AUTH PLAIN LOGIN" leaves "PLAIN LOGIN".
      if (kw == "AUTH") ext.auth = l.size() > 5 ? l.substr(5) : "";
    }
    first = false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return ext;
}

// The body with bare LFs made CRLF and leading dots doubled, ended by ".".
std::string DataBody(const std::string& msg) {
  std::string out;
  out.reserve(msg.size() + 16);
  bool line_start = true;
  for (size_t i = 0; i < msg.size(); ++i) {
    char ch = msg[i];
    // A line holding a single dot would end the message early, so the receiver removes one leading
    // dot. ".a\nb" goes out as "..a\r\nb\r\n".
    if (line_start && ch == '.') out += '.';
    if (ch == '\n' && (i == 0 || msg[i - 1] != '\r')) out += '\r';
    out += ch;
    line_start = ch == '\n';
  }
  // The closing dot, which SendMail sends separately, must begin a line of its own. An empty
  // message therefore becomes a bare CRLF.
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

std::string PlainAuth(const std::string& user, const std::string& pass) {
  std::string raw;
  // The leading NUL leaves the authorization identity empty, so the server derives it from the
  // user name.
  raw.push_back('\0');
  raw += user;
  raw.push_back('\0');
  raw += pass;
  return EncodeBase64(std::vector<uint8_t>(raw.begin(), raw.end()));
}

}  // namespace

bool IsLocalHost(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// All fields that go into commands are checked before anything is sent. Address is what gets
// dialed, while Host is the name matched against the allowed list and the certificate.
Status SendMail(const Context& ctx, const SMTPMessage& msg, const SMTPOptions& opts) {
  if (auto st = HasNoControl("from address", msg.From); !st) return st;
  if (auto st = IsBareAddress("from address", msg.From); !st) return st;
  for (const auto& r : msg.To) {
    if (auto st = HasNoControl("recipient address", r); !st) return st;
    if (auto st = IsBareAddress("recipient address", r); !st) return st;
  }
  if (auto st = HasNoControl("username", msg.Username); !st) return st;
  if (auto st = HasNoControl("password", msg.Password); !st) return st;

  Conn c;
  if (auto st = c.Dial(ctx, msg.Address, msg.Host, opts.Allowed, opts.ConnectTimeout); !st) {
    return Fail(Wrap(st.error(), fmt::format("{} to {}", opts.ImplicitTLS ? "TLS connect" : "connect", msg.Address)));
  }
  if (opts.ImplicitTLS) {
    if (auto st = c.StartTLS(ctx, msg.Host, opts.CAFile); !st) {
      return Fail(Wrap(st.error(), fmt::format("TLS connect to {}", msg.Address)));
    }
  }
  // Replaces the dial deadline, so the conversation has its own time however long connecting took.
  // A STARTTLS handshake counts against this one.
  c.SetDeadline(SteadyClock::now() + opts.ConversationTimeout);

  if (auto st = Cmd(ctx, c, "", {220}); !st) return Fail(Wrap(st.error(), "SMTP client"));
  auto ext = Hello(ctx, c);
  if (!ext) return Fail(Wrap(ext.error(), "SMTP client"));
  if (!opts.ImplicitTLS && ext->starttls) {
    // Once the server offers STARTTLS, a failure ends the delivery; there is no return to plain
    // text.
    if (auto st = Cmd(ctx, c, "STARTTLS", {220}); !st) return Fail(Wrap(st.error(), "STARTTLS"));
    if (auto st = c.StartTLS(ctx, msg.Host, opts.CAFile); !st) return Fail(Wrap(st.error(), "STARTTLS"));
    // What was announced before encryption no longer holds, and servers often offer AUTH only
    // under TLS, so the extensions are asked for again.
    ext = Hello(ctx, c);
    if (!ext) return Fail(Wrap(ext.error(), "STARTTLS"));
  }
  // Authentication is skipped when either the user name or the password is empty.
  if (!msg.Username.empty() && !msg.Password.empty()) {
    if (!c.Encrypted() && !IsLocalHost(msg.Host)) {
      return Fail(Code::kPermissionDenied, "SMTP auth: unencrypted connection");
    }
    if (!ext->auth) return Fail(Code::kInvalid, "SMTP auth: server doesn't support AUTH");
    if (auto st = Cmd(ctx, c, "AUTH PLAIN " + PlainAuth(msg.Username, msg.Password), {235}); !st) {
      return Fail(Wrap(st.error(), "SMTP auth"));
    }
  }
  if (auto st = Cmd(ctx, c, "MAIL FROM:<" + msg.From + ">", {250}); !st) return Fail(Wrap(st.error(), "MAIL FROM"));
  for (const auto& r : msg.To) {
    // 251 also accepts the recipient, with the server forwarding the mail. One refused recipient
    // ends the delivery before DATA, so nobody receives the message.
    if (auto st = Cmd(ctx, c, "RCPT TO:<" + r + ">", {250, 251}); !st) {
      return Fail(Wrap(st.error(), fmt::format("RCPT TO {}", r)));
    }
  }
  if (auto st = Cmd(ctx, c, "DATA", {354}); !st) return Fail(Wrap(st.error(), "DATA"));
  // Written without Cmd because the server stays silent until the closing dot, which the next step
  // sends and whose 250 confirms acceptance.
  if (auto st = c.WriteAll(ctx, DataBody(msg.Message)); !st) return Fail(Wrap(st.error(), opts.WritePhrase));
  if (auto st = Cmd(ctx, c, ".", {250}); !st) return Fail(Wrap(st.error(), "close DATA"));
  return Cmd(ctx, c, "QUIT", {221});
}

}  // namespace lantix::mail
