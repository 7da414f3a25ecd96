/*
 * Logs in to a device over SSH and carries a shell, or a telnet connection, between the device's
 * socket and the terminal. Connect sets the options, runs the handshake, has the host key checked
 * and then authenticates; SSHShell::Open builds a shell on the client it returns, so the client
 * must outlive the shell. Both relays are loops on one task that poll the device socket together
 * with the input queue's wake descriptor. When the queue ends, both tell the device that no more
 * input comes and allow it kInputEndGrace to finish.
 */
#include "internal/terminal/ssh.h"

#include <libssh/libssh.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <vector>

#include "internal/base/base64.h"
#include "internal/terminal/dial.h"
#include "internal/terminal/telnet.h"

namespace lantix::terminal {

// SSH takes the first name in the client's list that the server also offers. A device that knows
// just the group14-sha1 and group1-sha1 exchanges therefore gets group14-sha1.
const char* const kKeyExchanges =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
    "diffie-hellman-group14-sha256,diffie-hellman-group16-sha512,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1,diffie-hellman-group-exchange-sha1";
const char* const kCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr,"
    "aes128-cbc,3des-cbc";
// Used with the CTR and CBC ciphers; the GCM and ChaCha20-Poly1305 ones authenticate packets
// themselves.
const char* const kMACs =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512,hmac-sha1";
const char* const kHostKeyAlgorithms =
    "rsa-sha2-256-cert-v01@openssh.com,rsa-sha2-512-cert-v01@openssh.com,ecdsa-sha2-nistp256-cert-v01@openssh.com,"
    "ecdsa-sha2-nistp384-cert-v01@openssh.com,ecdsa-sha2-nistp521-cert-v01@openssh.com,"
    "ssh-ed25519-cert-v01@openssh.com,rsa-sha2-256,rsa-sha2-512,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,"
    "ecdsa-sha2-nistp521,ssh-ed25519,ssh-rsa";

namespace {

// Reads the session's latest error text, so it must run before another libssh call on the session
// and before the session is freed.
Error SSHError(ssh_session s, std::string_view what) {
  return Error(Code::kInternal, fmt::format("ssh: {}: {}", what, ssh_get_error(s)));
}

// Needs a finished handshake. A failed export and undecodable base64 both end up in rc, which is
// looked at after the key has been freed, so neither path leaks it.
Result<OfferedKey> ServerKey(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) return Fail(SSHError(s, "server host key"));
  OfferedKey out;
  // The wire form, as libssh 0.10 exports it: base64 of the key blob.
  char* b64 = nullptr;
  int rc = ssh_pki_export_pubkey_base64(key, &b64);
  if (rc == SSH_OK) {
    auto blob = DecodeBase64(b64);
    ssh_string_free_char(b64);
    if (blob) out.PublicKey = std::move(*blob);
    else rc = SSH_ERROR;
  }
  enum ssh_keytypes_e type = ssh_key_type(key);
  const char* name = ssh_key_type_to_char(type);
  out.KeyType = name ? name : "";
  ssh_key_free(key);
  if (rc != SSH_OK) return Fail(Code::kInternal, "ssh: cannot read the server host key");
  out.Fingerprint = SSHFingerprint(out.PublicKey);
  return out;
}

// Keyboard-interactive rounds until the server decides; the prompts are answered in
// the terminal.
Result<int> KeyboardInteractive(ssh_session s, AuthIO& io) {
  // Each call sends the answers set in the round before and fetches the next prompts.
  // SSH_AUTH_INFO means another round; success, denial and errors go back to the caller as a
  // value, while a failed prompt is an error Result. A round without prompts skips the inner loop
  // and is answered empty.
  for (;;) {
    int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    if (rc != SSH_AUTH_INFO) return rc;
    std::string name = ssh_userauth_kbdint_getname(s) ? ssh_userauth_kbdint_getname(s) : "";
    std::string instruction = ssh_userauth_kbdint_getinstruction(s) ? ssh_userauth_kbdint_getinstruction(s) : "";
    if (!name.empty()) io.Write(normalizeCRLF(name) + "\r\n");
    if (!instruction.empty()) io.Write(normalizeCRLF(instruction) + "\r\n");
    int n = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < n; ++i) {
      char echo = 0;
      const char* q = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
      auto answer = io.Prompt(normalizeCRLF(q ? q : ""), echo != 0);
      if (!answer) return Fail(answer.error());
      if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), answer->c_str()) < 0)
        return Fail(SSHError(s, "keyboard-interactive answer"));
    }
  }
}

}  // namespace

// fd_ is still set here just when Connect stopped before ssh_connect; after that it is -1 and
// libssh has the socket.
SSHClient::~SSHClient() {
  if (s_) {
    ssh_disconnect(s_);
    ssh_free(s_);
  }
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<SSHClient>> SSHClient::Dial(const Context& ctx, const std::string& host, int port,
                                                   const std::string& user, AuthIO& io, const HostKeyCheck& check) {
  // Connect takes the descriptor over even when it fails, so it is not closed here.
  auto fd = DialDevice(ctx, host, port, kConnectTimeout);
  if (!fd) return Fail(fd.error());
  return Connect(*fd, host, port, user, io, check);
}

Result<std::unique_ptr<SSHClient>> SSHClient::Connect(int fd, const std::string& host, int port,
                                                      const std::string& user, AuthIO& io, const HostKeyCheck& check) {
  ssh_session s = ssh_new();
  if (!s) {
    ::close(fd);
    return Fail(Code::kInternal, "ssh: cannot allocate a session");
  }
  // From here the client owns both the session and the socket, and every early return below
  // releases them through its destructor.
  std::unique_ptr<SSHClient> client(new SSHClient(s, fd));
  // libssh reads these options through untyped pointers, so each variable must have the exact type
  // its option expects: int for the socket, unsigned int for the port, bool for the config switch.
  int sock = fd;
  // Keeps ssh_connect from reading the ssh configuration files of the account the server runs
  // under, which could change the options set here.
  bool no_config = false;
  unsigned int uport = static_cast<unsigned>(port);
  struct {
    ssh_options_e opt;
    const void* value;
  } opts[] = {
      {SSH_OPTIONS_HOST, host.c_str()},
      {SSH_OPTIONS_PORT, &uport},
      {SSH_OPTIONS_USER, user.c_str()},
      {SSH_OPTIONS_PROCESS_CONFIG, &no_config},
      {SSH_OPTIONS_KEY_EXCHANGE, kKeyExchanges},
      {SSH_OPTIONS_HOSTKEYS, kHostKeyAlgorithms},
      {SSH_OPTIONS_CIPHERS_C_S, kCiphers},
      {SSH_OPTIONS_CIPHERS_S_C, kCiphers},
      {SSH_OPTIONS_HMAC_C_S, kMACs},
      {SSH_OPTIONS_HMAC_S_C, kMACs},
      {SSH_OPTIONS_FD, &sock},
  };
  for (const auto& o : opts)
    if (ssh_options_set(s, o.opt, o.value) != SSH_OK) return Fail(SSHError(s, "options"));
  // From ssh_connect on, libssh owns the socket and closes it (even when the
  // handshake fails): closing it again here could close another task's descriptor.
  client->fd_ = -1;
  if (ssh_connect(s) != SSH_OK) return Fail(SSHError(s, "handshake failed"));
  auto key = ServerKey(s);
  if (!key) return Fail(key.error());
  // The key is checked before the first authentication request, so neither the user name nor a
  // password reaches a host whose key was refused.
  if (auto st = check(JoinHostPort(host, port), *key); !st) return Fail(st.error());

  // Logs in at once on a device that asks for nothing. Otherwise its failure brings the list of
  // methods that ssh_userauth_list reports below.
  int rc = ssh_userauth_none(s, nullptr);
  if (rc == SSH_AUTH_ERROR) return Fail(SSHError(s, "authentication"));
  if (rc == SSH_AUTH_SUCCESS) return client;
  if (char* banner = ssh_get_issue_banner(s)) {
    io.Write(normalizeCRLF(banner));
    ssh_string_free_char(banner);
  }
  int methods = ssh_userauth_list(s, nullptr);
  if (methods & SSH_AUTH_METHOD_INTERACTIVE) {
    auto r = KeyboardInteractive(s, io);
    if (!r) return Fail(r.error());
    if (*r == SSH_AUTH_SUCCESS) return client;
    if (*r == SSH_AUTH_ERROR) return Fail(SSHError(s, "keyboard-interactive"));
    // The server sends a new list with each refusal, and after a partial success it names what is
    // still required, so the earlier value may be out of date.
    methods = ssh_userauth_list(s, nullptr);
  }
  if (methods & SSH_AUTH_METHOD_PASSWORD) {
    auto pw = io.Prompt("Password: ", false);
    if (!pw) return Fail(pw.error());
    // One attempt: a denied password, or one that is not enough alone, falls through to the final
    // error.
    rc = ssh_userauth_password(s, nullptr, pw->c_str());
    if (rc == SSH_AUTH_SUCCESS) return client;
    if (rc == SSH_AUTH_ERROR) return Fail(SSHError(s, "password"));
  }
  return Fail(Code::kUnauthenticated, "ssh: unable to authenticate, no supported methods remain");
}

// Uses the client's session, so the shell has to be destroyed before the client.
SSHShell::~SSHShell() {
  if (ch_) {
    ssh_channel_close(ch_);
    ssh_channel_free(ch_);
  }
}

std::expected<std::unique_ptr<SSHShell>, SSHShell::OpenError> SSHShell::Open(SSHClient& client) {
  ssh_session s = client.session();
  ssh_channel ch = ssh_channel_new(s);
  if (!ch) return std::unexpected(OpenError{Stage::kSession, SSHError(s, "new channel")});
  std::unique_ptr<SSHShell> sh(new SSHShell(client, ch));
  // A channel that did not open is freed here without a close, and ch_ is cleared so that the
  // destructor does not free it again. After the later failures the destructor does both.
  if (ssh_channel_open_session(ch) != SSH_OK) {
    ssh_channel_free(ch);
    sh->ch_ = nullptr;
    return std::unexpected(OpenError{Stage::kSession, SSHError(s, "open session")});
  }
  if (ssh_channel_request_pty_size(ch, "xterm-256color", 80, 24) != SSH_OK)
    return std::unexpected(OpenError{Stage::kPTY, SSHError(s, "pty request")});
  if (ssh_channel_request_shell(ch) != SSH_OK)
    return std::unexpected(OpenError{Stage::kShell, SSHError(s, "shell request")});
  return sh;
}

// Keeps just the latest size: two calls before Relay comes round give one window change. The size
// is stored before the wake, so the woken loop finds it.
void SSHShell::Resize(int rows, int cols, InputQueue& in) {
  {
    std::lock_guard lock(mu_);
    pending_resize_ = {rows, cols};
  }
  in.Wake();
}

void SSHShell::Relay(InputQueue& in, const OutputFn& out, std::atomic<int64_t>& bytes_sent,
                     const logging::Logger& log, std::stop_token stop) {
  ssh_session s = client_.session();
  std::vector<char> buf(4096);
  // Once `out` refuses, output is still read and thrown away, so the device does not stall on a
  // full window and its end of file is still noticed.
  bool out_ok = true, input_ended = false;
  auto input_end_deadline = std::chrono::steady_clock::time_point::max();
  for (;;) {
    // Output already decrypted by libssh, then what the socket holds.
    bool failed = false;
    for (int stream : {0, 1}) {
      for (;;) {
        int n = ssh_channel_read_nonblocking(ch_, buf.data(), static_cast<uint32_t>(buf.size()), stream);
        if (n == SSH_ERROR) {
          failed = true;
          break;
        }
        // Zero means nothing at the moment; the other negative results, such as end of file, end
        // this stream's pass too and are sorted out below.
        if (n <= 0) break;
        if (out_ok) out_ok = out(std::string_view(buf.data(), static_cast<size_t>(n)));
      }
    }
    if (failed || ssh_channel_is_eof(ch_) || ssh_channel_is_closed(ch_)) {
      // Anything left in the channel after the device's end of file.
      for (int stream : {0, 1}) {
        int n;
        while ((n = ssh_channel_read_nonblocking(ch_, buf.data(), static_cast<uint32_t>(buf.size()), stream)) > 0)
          if (out_ok) out_ok = out(std::string_view(buf.data(), static_cast<size_t>(n)));
      }
      return;
    }
    // Cleared before the queue and the pending size are read: whatever arrives during the reading
    // signals anew and ends the next poll. Clearing afterwards could wipe out the signal for input
    // not yet taken.
    in.ClearWake();
    bool closed = false;
    while (auto m = in.TryPop(&closed)) {
      bytes_sent.fetch_add(static_cast<int64_t>(m->size()));
      size_t at = 0;
      // A write may take part of the message: if 6 of 10 bytes go out, the next one starts at
      // offset 6.
      while (at < m->size()) {
        int n = ssh_channel_write(ch_, m->data() + at, static_cast<uint32_t>(m->size() - at));
        if (n == SSH_ERROR) return;
        at += static_cast<size_t>(n);
      }
    }
    // input_ended lets this run once, so the deadline is not pushed back on later rounds.
    if (closed && !input_ended) {
      input_ended = true;
      ssh_channel_send_eof(ch_);
      input_end_deadline = std::chrono::steady_clock::now() + kInputEndGrace;
    }
    // Taken out under the lock and applied after it, so a caller of Resize does not wait for the
    // network.
    std::optional<std::pair<int, int>> resize;
    {
      std::lock_guard lock(mu_);
      resize.swap(pending_resize_);
    }
    // The pair holds rows first, libssh wants columns first: {24, 80} is passed as 80, 24.
    if (resize) ssh_channel_change_pty_size(ch_, resize->second, resize->first);
    auto now = std::chrono::steady_clock::now();
    if (input_ended && now >= input_end_deadline) {
      log.Info("closing SSH session: the browser is gone and the device kept it open");
      return;
    }
    if (stop.stop_requested()) return;
    // libssh reads the socket for one stream while it finds nothing for it, and may
    // then hold the other stream's data where polling the socket cannot see it: ask
    // again until a round finds both buffers empty (and wake up every 100 ms anyway).
    bool buffered = false;
    for (int round = 0; round < 3 && !buffered; ++round)
      buffered = ssh_channel_poll(ch_, 0) > 0 || ssh_channel_poll(ch_, 1) > 0;
    if (buffered) continue;
    int timeout_ms = 100;
    // The division truncates, so 1 ms is added: with 40.3 ms left the poll lasts 41 ms and wakes
    // past the deadline instead of spinning just before it.
    if (input_ended)
      timeout_ms = static_cast<int>(std::clamp<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(input_end_deadline - now).count() + 1, 1, 100));
    // poll ignores a negative descriptor, so an ended queue cannot wake the loop again.
    pollfd p[2] = {{ssh_get_fd(s), POLLIN, 0}, {input_ended ? -1 : in.WakeFD(), POLLIN, 0}};
    int n = ::poll(p, 2, timeout_ms);
    if (n < 0 && errno != EINTR) return;
    // A hang-up together with POLLIN still has data to read, so the loop goes on until that is
    // gone.
    if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL) && !(p[0].revents & POLLIN)) return;
  }
}

// The caller keeps ownership of fd; it is shut down for writing here but not closed. One
// TelnetNegotiation serves the whole connection, because a command may be split between reads.
void RelayTelnet(int fd, InputQueue& in, const OutputFn& out, std::atomic<int64_t>& bytes_sent,
                 std::stop_token stop) {
  TelnetNegotiation tn;
  std::vector<char> buf(4096);
  bool out_ok = true, input_ended = false;
  auto input_end_deadline = std::chrono::steady_clock::time_point::max();
  // Repeats until everything is sent, since send may take a part. MSG_NOSIGNAL turns a closed
  // connection into an error return instead of a SIGPIPE that would end the process.
  auto send_all = [fd](std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      b.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if ((input_ended && now >= input_end_deadline) || stop.stop_requested()) return;
    // Also the longest a stop request goes unnoticed while both descriptors are quiet.
    int timeout_ms = 1000;
    if (input_ended)
      timeout_ms = static_cast<int>(std::clamp<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(input_end_deadline - now).count() + 1, 1, 1000));
    pollfd p[2] = {{fd, POLLIN, 0}, {input_ended ? -1 : in.WakeFD(), POLLIN, 0}};
    int n = ::poll(p, 2, timeout_ms);
    if (n < 0 && errno != EINTR) return;
    // Hang-ups and errors come here as well: recv then delivers what is left, a zero or the error,
    // and the last two end the relay.
    if (p[0].revents) {
      ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) return;  // the device closed the connection
      std::string reply;
      std::string data = tn.Receive(std::string_view(buf.data(), static_cast<size_t>(r)), &reply);
      // The answers go out before the data is shown, and also after `out` has refused, as the
      // device may be waiting for them.
      if (!reply.empty() && !send_all(reply)) return;
      if (!data.empty() && out_ok) out_ok = out(data);
    }
    if (p[1].revents) {
      in.ClearWake();
      bool closed = false;
      while (auto m = in.TryPop(&closed)) {
        // Counts the bytes as typed: a message of "a" and byte 255 counts 2 although 3 are sent.
        bytes_sent.fetch_add(static_cast<int64_t>(m->size()));
        if (!send_all(tn.Send(*m))) return;
      }
      // Shutting down the write side lets the device see the end of input while its remaining
      // output can still arrive.
      if (closed && !input_ended) {
        input_ended = true;
        ::shutdown(fd, SHUT_WR);
        input_end_deadline = std::chrono::steady_clock::now() + kInputEndGrace;
      }
    }
  }
}

}  // namespace lantix::terminal
