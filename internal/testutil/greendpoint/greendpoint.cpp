/*
 * Carries packets between a TUN or TAP device and a raw GRE socket. ParseArgs turns flag and value
 * pairs into Options, and Run uses them to create and configure the device, bind the socket and
 * then loop in poll. What is read from the device is classified, wrapped and sent to the one
 * remote; what arrives on the socket loses its IP and GRE headers and is rebuilt for the device.
 * The framing functions keep no state and return nothing for input they refuse, which Run counts
 * as dropped.
 */
#include "internal/testutil/greendpoint/greendpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

extern char** environ;

namespace lantix::greendpoint {
namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Reads errno at the time of the call, so callers build the message before close() can overwrite
// it.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Owns one descriptor and closes it when the scope ends, which covers the early returns in Run. It
// cannot be copied, since two owners would close the same number twice. A negative value means
// nothing is owned, so a failed eventfd result can be wrapped first and checked afterwards.
class FD {
 public:
  FD() = default;
  explicit FD(int fd) : fd_(fd) {}
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

bool ValidIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool ValidCIDR(const std::string& s) {
  auto slash = s.find('/');
  if (slash == std::string::npos) return false;
  std::string addr = s.substr(0, slash), len = s.substr(slash + 1);
  int bits = -1;
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (ec != std::errc() || p != len.data() + len.size()) return false;
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, addr.c_str(), &a4) == 1) return bits >= 0 && bits <= 32;
  if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1) return bits >= 0 && bits <= 128;
  return false;
}

bool ValidIfName(const std::string& s) {
  // IFNAMSIZ counts the terminating zero, so a name of exactly that size is already too long.
  if (s.empty() || s.size() >= IFNAMSIZ) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Runs `ip` with the given arguments, no shell in between.
Status RunIP(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  std::vector<char*> argv;
  // argv points into the strings of args, so args must be complete before this loop and must not
  // change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc) below
  // rather than Errno.
  int rc = posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ);
  std::string cmd;
  for (auto& a : args) cmd += (cmd.empty() ? "" : " ") + a;
  if (rc != 0) return Fail(Code::kUnavailable, cmd + ": " + std::strerror(rc));
  int status = 0;
  // A signal can interrupt the wait; trying again on EINTR keeps the child from being left
  // unreaped and its result from being lost.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Code::kInternal, Errno("wait for " + cmd));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(Code::kInternal, cmd + " failed");
  }
  return Ok();
}

// The plain descriptor returned here belongs to the caller. It is non-blocking because Run reads
// it until nothing is left.
Result<int> OpenTunTap(const Options& opts) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Code::kUnavailable, Errno("open /dev/net/tun"));
  ifreq ifr{};
  // Without IFF_NO_PI the kernel puts a 4-byte prefix before each packet, and IPProtoOf and
  // ISISFromFrame would look at the wrong bytes.
  ifr.ifr_flags = static_cast<short>((opts.mode == Mode::kIP ? IFF_TUN : IFF_TAP) | IFF_NO_PI);
  std::strncpy(ifr.ifr_name, opts.name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto err = Errno("create " + opts.name);
    close(fd);
    return Fail(Code::kUnavailable, err);
  }
  return fd;
}

Result<int> OpenUnderlay(const Options& opts) {
  // With this protocol the kernel delivers incoming IPv4 GRE packets and writes the outer IP
  // header on sending, so Run passes sendto just the GRE part.
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_GRE);
  if (fd < 0) return Fail(Code::kUnavailable, Errno("raw GRE socket"));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, opts.local.c_str(), &local.sin_addr);
  // Binding fixes the outer source address and limits reception to packets sent to the local
  // address.
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    auto err = Errno("bind raw GRE socket to " + opts.local);
    close(fd);
    return Fail(Code::kUnavailable, err);
  }
  // Let the kernel fragment big tunnel packets, as a kernel GRE device does with
  // pmtudisc off, instead of refusing them.
  int pmtu = IP_PMTUDISC_DONT;
  setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  return fd;
}

}  // namespace

std::vector<uint8_t> EncapGRE(uint16_t proto, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(kGREHeaderSize + payload.size());
  out[0] = 0;
  out[1] = 0;
  // The type goes out in network order: 0x86DD becomes 0x86, 0xDD.
  out[2] = static_cast<uint8_t>(proto >> 8);
  out[3] = static_cast<uint8_t>(proto);
  std::memcpy(out.data() + kGREHeaderSize, payload.data(), payload.size());
  return out;
}

std::optional<GREPacket> DecapGRE(std::span<const uint8_t> packet) {
  if (packet.size() < kGREHeaderSize) return std::nullopt;
  // C, R, K, S, s, recursion control and flags all zero; version 0.
  if (packet[0] != 0 || packet[1] != 0) return std::nullopt;
  // The payload is a view into `packet`, usable only while that buffer keeps its content. A packet
  // of exactly four bytes yields an empty payload, not a refusal.
  return GREPacket{Be16(&packet[2]), packet.subspan(kGREHeaderSize)};
}

std::optional<uint16_t> IPProtoOf(std::span<const uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  switch (packet[0] >> 4) {
    case 4:
      return kGREProtoIPv4;
    case 6:
      return kGREProtoIPv6;
    default:
      return std::nullopt;
  }
}

std::optional<std::span<const uint8_t>> ISISFromFrame(std::span<const uint8_t> frame) {
  // These 17 bytes cover the reads of the length field and the LLC header below.
  if (frame.size() < kEthHeaderSize + kLLCHeaderSize) return std::nullopt;
  uint16_t length = Be16(&frame[12]);
  // Above 1500 the field is an EtherType (IP, ARP, ...), not an 802.3 length.
  if (length > 1500 || length < kLLCHeaderSize) return std::nullopt;
  if (frame.size() < kEthHeaderSize + length) return std::nullopt;
  const uint8_t* llc = &frame[kEthHeaderSize];
  if (llc[0] != 0xFE || llc[1] != 0xFE || llc[2] != 0x03) return std::nullopt;
  // For a 60-byte frame with length 11, this returns 8 bytes from offset 17 and leaves out the 35
  // bytes of padding. The result is a view into `frame`.
  return frame.subspan(kEthHeaderSize + kLLCHeaderSize, length - kLLCHeaderSize);
}

std::optional<std::vector<uint8_t>> FrameForISIS(std::span<const uint8_t> pdu,
                                                 const std::array<uint8_t, 6>& src) {
  size_t length = pdu.size() + kLLCHeaderSize;
  if (length > 1500) return std::nullopt;
  // An 8-byte PDU needs 14 + 3 + 8 = 25 bytes and is zero-filled to 60. The length field still
  // says 11, which lets the receiver cut the padding off.
  std::vector<uint8_t> out(std::max<size_t>(kEthHeaderSize + length, 60), 0);
  std::memcpy(out.data(), kAllISs.data(), 6);
  std::memcpy(out.data() + 6, src.data(), 6);
  out[12] = static_cast<uint8_t>(length >> 8);
  out[13] = static_cast<uint8_t>(length);
  out[14] = 0xFE;
  out[15] = 0xFE;
  out[16] = 0x03;
  std::memcpy(out.data() + kEthHeaderSize + kLLCHeaderSize, pdu.data(), pdu.size());
  return out;
}

Result<Options> ParseArgs(std::span<char* const> args) {
  Options o;
  // Options starts out with kIP, so the mode alone cannot show whether --mode was given.
  bool have_mode = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    // Flags come strictly in pairs, so a last flag without a partner is refused before its value
    // is read. A repeated flag overwrites the earlier value, except --address, which adds to the
    // list.
    if (i + 1 >= args.size()) return Fail(Code::kInvalid, flag + " needs a value");
    std::string value = args[++i];
    if (flag == "--mode") {
      if (value == "ip") {
        o.mode = Mode::kIP;
      } else if (value == "isis-llc") {
        o.mode = Mode::kISISLLC;
      } else {
        return Fail(Code::kInvalid, "--mode must be ip or isis-llc, not " + value);
      }
      have_mode = true;
    } else if (flag == "--name") {
      if (!ValidIfName(value)) return Fail(Code::kInvalid, "--name: invalid interface name");
      o.name = value;
    } else if (flag == "--local" || flag == "--remote") {
      if (!ValidIPv4(value)) return Fail(Code::kInvalid, flag + ": not an IPv4 address: " + value);
      (flag == "--local" ? o.local : o.remote) = value;
    } else if (flag == "--mtu") {
      int mtu = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), mtu);
      if (ec != std::errc() || p != value.data() + value.size() || mtu < 576 || mtu > 9000) {
        return Fail(Code::kInvalid, "--mtu must be a number from 576 to 9000");
      }
      o.mtu = mtu;
    } else if (flag == "--address") {
      if (!ValidCIDR(value)) return Fail(Code::kInvalid, "--address: not an address/length: " + value);
      o.addresses.push_back(value);
    } else {
      return Fail(Code::kInvalid, "unknown flag " + flag);
    }
  }
  if (!have_mode || o.name.empty() || o.local.empty() || o.remote.empty()) {
    return Fail(Code::kInvalid, "--mode, --name, --local and --remote are required");
  }
  return o;
}

Result<Counters> Run(const Options& opts, std::stop_token stop, void (*ready)(const Options&)) {
  auto dev = OpenTunTap(opts);
  if (!dev) return Fail(dev.error());
  FD devfd(*dev);
  if (auto st = RunIP({"link", "set", "dev", opts.name, "mtu", std::to_string(opts.mtu)}); !st) {
    return Fail(st.error());
  }
  for (const auto& a : opts.addresses) {
    bool v6 = a.find(':') != std::string::npos;
    std::vector<std::string> args = {"addr", "add", a, "dev", opts.name};
    // Without nodad a new IPv6 address stays tentative during duplicate address detection and
    // cannot be used at once.
    if (v6) args.push_back("nodad");
    if (auto st = RunIP(args); !st) return Fail(st.error());
  }
  if (auto st = RunIP({"link", "set", "dev", opts.name, "up"}); !st) return Fail(st.error());
  auto raw = OpenUnderlay(opts);
  if (!raw) return Fail(raw.error());
  FD rawfd(*raw);
  FD wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return Fail(Code::kInternal, Errno("eventfd"));
  // poll below waits without a timeout, so a stop request has to make a descriptor readable. The
  // callback is declared after `wake` and thus destroyed before it, so it cannot write to a closed
  // descriptor. If stop was requested earlier, it runs right here.
  std::stop_callback on_stop(stop, [&] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake.get(), &one, sizeof one);
  });

  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  inet_pton(AF_INET, opts.remote.c_str(), &remote.sin_addr);
  Counters c;
  if (ready) ready(opts);

  // Larger than the biggest IPv4 packet (65535 bytes), so no packet is cut. Both directions share
  // the buffer, and each packet is copied into `out` before the next read.
  std::vector<uint8_t> buf(65536);
  while (!stop.stop_requested()) {
    pollfd fds[3] = {{devfd.get(), POLLIN, 0}, {rawfd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(Code::kInternal, Errno("poll"));
    }
    // Checked before the traffic, so a stop request wins over packets still waiting.
    if (fds[2].revents) break;
    if (fds[0].revents & POLLIN) {
      // Drains the device until read fails, normally because it would block, then returns to the
      // other descriptors.
      for (;;) {
        ssize_t n = read(devfd.get(), buf.data(), buf.size());
        if (n <= 0) break;
        std::span<const uint8_t> in(buf.data(), static_cast<size_t>(n));
        std::optional<std::vector<uint8_t>> out;
        if (opts.mode == Mode::kIP) {
          if (auto proto = IPProtoOf(in)) out = EncapGRE(*proto, in);
        } else if (auto pdu = ISISFromFrame(in)) {
          out = EncapGRE(kGREProtoISIS, *pdu);
        }
        if (!out) {
          ++c.dropped;
          continue;
        }
        if (sendto(rawfd.get(), out->data(), out->size(), 0, reinterpret_cast<sockaddr*>(&remote),
                   sizeof remote) < 0) {
          ++c.dropped;
        } else {
          ++c.to_underlay;
        }
      }
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        sockaddr_in from{};
        socklen_t fromlen = sizeof from;
        ssize_t n = recvfrom(rawfd.get(), buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n <= 0) break;
        std::span<const uint8_t> in(buf.data(), static_cast<size_t>(n));
        // A raw IPv4 socket hands over the IP header too.
        if (in.size() < 20 || from.sin_addr.s_addr != remote.sin_addr.s_addr) {
          ++c.dropped;
          continue;
        }
        // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24 with
        // options. The GRE header starts right after.
        size_t ihl = static_cast<size_t>(in[0] & 0x0F) * 4;
        if (ihl < 20 || in.size() < ihl) {
          ++c.dropped;
          continue;
        }
        auto gre = DecapGRE(in.subspan(ihl));
        if (!gre) {
          ++c.dropped;
          continue;
        }
        std::optional<std::vector<uint8_t>> out;
        if (opts.mode == Mode::kIP) {
          // The GRE type and the version nibble must agree: type 0x0800 around a packet starting
          // with 0x60 is dropped.
          if ((gre->proto == kGREProtoIPv4 || gre->proto == kGREProtoIPv6) &&
              IPProtoOf(gre->payload) == gre->proto) {
            out.emplace(gre->payload.begin(), gre->payload.end());
          }
        } else if (gre->proto == kGREProtoISIS) {
          out = FrameForISIS(gre->payload, kPeerMAC);
        }
        // An empty `out` skips the write, so refused packets and failed writes share one path, and
        // each packet adds to just one counter.
        if (!out || write(devfd.get(), out->data(), out->size()) < 0) {
          ++c.dropped;
          continue;
        }
        ++c.from_underlay;
      }
    }
  }
  return c;
}

}  // namespace lantix::greendpoint
