#include "internal/collector/wire/capture.h"

#include <fmt/format.h>
#include <pcap/pcap.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lantix::collector::wire {

namespace {

Code PcapCode(int rc) {
  switch (rc) {
    case PCAP_ERROR_PERM_DENIED:
    case PCAP_ERROR_PROMISC_PERM_DENIED:
      return Code::kPermissionDenied;
    case PCAP_ERROR_NO_SUCH_DEVICE:
      return Code::kNotFound;
    default:
      return Code::kUnavailable;
  }
}

// The library's message for a failed activation: the handle's own text when it has
// one, otherwise the text of the code.
std::string ActivateMessage(pcap_t* h, int rc) {
  const char* text = pcap_geterr(h);
  if (text && *text) return text;
  return pcap_statustostr(rc);
}

}  // namespace

Capture::Capture(pcap_t* handle, std::string iface, int select_fd, int wake_fd)
    : iface_(std::move(iface)), link_type_(pcap_datalink(handle)), handle_(handle),
      select_fd_(select_fd), wake_fd_(wake_fd) {}

Capture::~Capture() { Close(); }

Result<std::shared_ptr<Capture>> Capture::OpenLive(const std::string& iface) {
  auto fail = [&](Code code, const std::string& cause) {
    return Fail(code, fmt::format("pcap open {}: {} (need root or CAP_NET_RAW)", iface, cause));
  };
  char errbuf[PCAP_ERRBUF_SIZE] = {0};
  pcap_t* h = pcap_create(iface.c_str(), errbuf);
  if (!h) return fail(Code::kUnavailable, errbuf);
  if (pcap_set_snaplen(h, kCaptureSnapLength) != 0 ||
      pcap_set_promisc(h, kCapturePromiscuous ? 1 : 0) != 0 ||
      pcap_set_timeout(h, static_cast<int>(kCaptureReadTimeout.count())) != 0) {
    std::string cause = pcap_geterr(h);
    pcap_close(h);
    return fail(Code::kInternal, cause);
  }
  int rc = pcap_activate(h);
  if (rc < 0) {
    std::string cause = ActivateMessage(h, rc);
    pcap_close(h);
    return fail(PcapCode(rc), cause);
  }
  if (pcap_setnonblock(h, 1, errbuf) != 0) {
    pcap_close(h);
    return fail(Code::kInternal, errbuf);
  }
  int select_fd = pcap_get_selectable_fd(h);
  if (select_fd < 0) {
    pcap_close(h);
    return fail(Code::kInternal, "the capture has no descriptor to wait on");
  }
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    std::string cause = std::strerror(errno);
    pcap_close(h);
    return fail(Code::kInternal, cause);
  }
  return std::shared_ptr<Capture>(new Capture(h, iface, select_fd, wake_fd));
}

Status Capture::SetFilter(const std::string& text) {
  std::lock_guard lk(read_mu_);
  auto fail = [&](const std::string& cause) {
    return Fail(Code::kInvalid, fmt::format("set BPF filter \"{}\": {}", text, cause));
  };
  if (!handle_) return fail("capture closed");
  bpf_program prog;
  if (pcap_compile(handle_, &prog, text.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    return fail(pcap_geterr(handle_));
  }
  int rc = pcap_setfilter(handle_, &prog);
  pcap_freecode(&prog);
  if (rc != 0) return fail(pcap_geterr(handle_));
  return Ok();
}

void Capture::Close() {
  std::lock_guard close_lock(close_mu_);
  // Only Close clears the handle, and Close runs one at a time: reading it without
  // the read lock is safe here.
  pcap_t* h = handle_;
  if (!h) return;
  // Wakes a read that waits in poll(); the read then returns and drops read_mu_.
  // One write per handle cannot fail on a fresh eventfd; were it to, a waiting read
  // would still end at its time-out.
  const uint64_t one = 1;
  ssize_t written = ::write(wake_fd_, &one, sizeof one);
  (void)written;
  std::lock_guard read_lock(read_mu_);
  pcap_close(h);
  handle_ = nullptr;
  ::close(wake_fd_);
  wake_fd_ = -1;
}

bool Capture::Closed() const {
  std::lock_guard lk(read_mu_);
  return handle_ == nullptr;
}

CaptureSource::CaptureSource(std::shared_ptr<Capture> capture) : capture_(std::move(capture)) {
  buffer_.reserve(kCaptureSnapLength);
}

Result<Packet> CaptureSource::Next() {
  if (!capture_) return Fail(Code::kUnavailable, "capture closed");
  std::lock_guard lk(capture_->read_mu_);
  pcap_t* h = capture_->handle_;
  if (!h) return Fail(Code::kUnavailable, "capture closed");
  pcap_pkthdr* hdr = nullptr;
  const u_char* data = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + kCaptureReadTimeout;
  int rc;
  for (;;) {
    rc = pcap_next_ex(h, &hdr, &data);
    if (rc != 0) break;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                             std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{capture_->select_fd_, POLLIN, 0}, {capture_->wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) {
      return Fail(Code::kUnavailable, fmt::format("read packet: {}", std::strerror(errno)));
    }
    if (n > 0 && fds[1].revents) return Fail(Code::kUnavailable, "capture closed");
  }
  if (rc == 1) {
    // The library's buffer is reused by the next read and freed by Close, which may
    // run on another thread while the packet is handled; the frame is copied once
    // into this source's own buffer and decoded from there without further copies.
    size_t n = std::min<size_t>(hdr->caplen, kCaptureSnapLength);
    buffer_.resize(n);
    if (n) std::memcpy(buffer_.data(), data, n);
    Time ts{std::chrono::seconds(hdr->ts.tv_sec) + std::chrono::microseconds(hdr->ts.tv_usec)};
    return Packet(capture_->link_type_, buffer_, ts, hdr->len);
  }
  if (rc == 0) return Fail(Code::kDeadlineExceeded, "capture read timed out");
  if (rc == PCAP_ERROR_BREAK) return Fail(Code::kUnavailable, "capture closed");
  return Fail(Code::kUnavailable, fmt::format("read packet: {}", pcap_geterr(h)));
}

}  // namespace lantix::collector::wire
