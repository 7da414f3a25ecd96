// The SSH and telnet ends of a device terminal: an SSH client over a TCP connection
// this package makes itself (libssh speaks over the given socket), with the
// algorithm lists in a fixed order, keyboard-interactive and password logins asked
// for in the terminal, and the relays that carry a shell or a telnet connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/logging/logging.h"
#include "internal/terminal/hostkey.h"
#include "internal/terminal/input.h"

struct ssh_session_struct;
struct ssh_channel_struct;

namespace lantix::terminal {

// The algorithm lists offered on every dial, in preference order: the defaults
// first, then the additions for old devices. The host-key order decides which of a
// device's keys is presented and so which is pinned (RSA before Ed25519). Names this
// libssh lacks are left out (mlkem768x25519-sha256, hmac-sha1-96).
extern const char* const kKeyExchanges;
extern const char* const kCiphers;
extern const char* const kMACs;
extern const char* const kHostKeyAlgorithms;

inline constexpr std::chrono::seconds kConnectTimeout{10};
// How long a shell may stay open once the browser is gone and its input has ended.
inline constexpr std::chrono::seconds kInputEndGrace{5};

// What the login needs from the terminal.
class AuthIO {
 public:
  virtual ~AuthIO() = default;
  virtual void Write(std::string_view text) = 0;
  // Writes `text` (when non-empty) and reads one edited line.
  virtual Result<std::string> Prompt(std::string_view text, bool echo) = 0;
};

// Checks the offered host key of `addr` ("host:port"): Ok accepts it.
using HostKeyCheck = std::function<Status(std::string_view addr, const OfferedKey& key)>;

class SSHClient {
 public:
  ~SSHClient();
  SSHClient(const SSHClient&) = delete;
  SSHClient& operator=(const SSHClient&) = delete;

  // Connects (Code::kUnavailable for a failed TCP connection), runs the handshake,
  // checks the host key and logs in as `user`: keyboard-interactive first, then a
  // password asked for by "Password: " without echo.
  static Result<std::unique_ptr<SSHClient>> Dial(const Context& ctx, const std::string& host, int port,
                                                 const std::string& user, AuthIO& io, const HostKeyCheck& check);
  // Dial over a socket already connected to host and port, which it takes over
  // (closed on every failure too). Dial checks the address first (DialDevice); this
  // does not, so only a caller that made the connection itself, to a host it chose,
  // uses it.
  static Result<std::unique_ptr<SSHClient>> Connect(int fd, const std::string& host, int port,
                                                    const std::string& user, AuthIO& io, const HostKeyCheck& check);

  ssh_session_struct* session() { return s_; }

 private:
  SSHClient(ssh_session_struct* s, int fd) : s_(s), fd_(fd) {}
  ssh_session_struct* s_;
  int fd_;
};

// Where a relayed session's output goes: false once the browser can take no more.
using OutputFn = std::function<bool(std::string_view)>;

// A remote shell with a pseudo-terminal. Every libssh call on the session runs on
// the task that runs Relay; Resize only leaves the new size for it.
class SSHShell {
 public:
  enum class Stage { kSession, kPTY, kShell };
  struct OpenError {
    Stage stage;
    Error err;
  };
  ~SSHShell();
  SSHShell(const SSHShell&) = delete;
  SSHShell& operator=(const SSHShell&) = delete;

  // Opens a session channel, requests "xterm-256color" at 24 rows by 80 columns
  // (libssh 0.10 has no call for terminal modes: the device's own defaults stay) and
  // starts the shell.
  static std::expected<std::unique_ptr<SSHShell>, OpenError> Open(SSHClient& client);

  // Thread-safe: applied by Relay with a window change.
  void Resize(int rows, int cols, InputQueue& in);

  // Carries output (stdout and stderr, reads of up to 4096 bytes, one call each) to
  // `out` and queued input to the shell until the device ends the session. When the
  // input queue ends (the browser is gone) the shell gets end of file and, if it is
  // still open kInputEndGrace later, the channel is closed. A stop request (the
  // server shutting down) ends it within a second.
  void Relay(InputQueue& in, const OutputFn& out, std::atomic<int64_t>& bytes_sent, const logging::Logger& log,
             std::stop_token stop = {});

 private:
  SSHShell(SSHClient& c, ssh_channel_struct* ch) : client_(c), ch_(ch) {}
  SSHClient& client_;
  ssh_channel_struct* ch_;
  std::mutex mu_;
  std::optional<std::pair<int, int>> pending_resize_;
};

// Relays a telnet connection: device output through the option refusals to `out`,
// their answers back to the device, and queued input (byte 255 doubled) to the
// device. Returns when the device closes the connection, or kInputEndGrace after the
// input queue ended.
void RelayTelnet(int fd, InputQueue& in, const OutputFn& out, std::atomic<int64_t>& bytes_sent,
                 std::stop_token stop = {});

}  // namespace lantix::terminal
