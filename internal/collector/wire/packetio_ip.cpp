#include "internal/collector/wire/packetio_ip.h"

#include <charconv>
#include <cstring>

#include "internal/base/ipaddr.h"

namespace lantix::collector::wire {

namespace {
constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

IPAddr IPAddr::V4(const std::array<uint8_t, 4>& bytes) {
  IPAddr a;
  a.kind_ = Kind::kV4;
  std::memcpy(a.bytes_.data(), bytes.data(), 4);
  return a;
}

IPAddr IPAddr::V4(uint32_t host_order) {
  return V4({static_cast<uint8_t>(host_order >> 24), static_cast<uint8_t>(host_order >> 16),
             static_cast<uint8_t>(host_order >> 8), static_cast<uint8_t>(host_order)});
}

IPAddr IPAddr::V6(const std::array<uint8_t, 16>& bytes) {
  IPAddr a;
  a.kind_ = Kind::kV6;
  a.bytes_ = bytes;
  return a;
}

IPAddr IPAddr::FromBytes(const uint8_t* data, size_t size) {
  if (size == 4) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), data, 4);
    return V4(b);
  }
  if (size == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), data, 16);
    return V6(b);
  }
  return {};
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  auto parsed = ParseIPAddr(text);
  if (!parsed || !parsed->Zone.empty()) return std::nullopt;
  if (parsed->Family == 4) return V4({parsed->Bytes[0], parsed->Bytes[1], parsed->Bytes[2], parsed->Bytes[3]});
  return V6(parsed->Bytes);
}

IPAddr IPAddr::ParseOrEmpty(std::string_view text) { return Parse(text).value_or(IPAddr{}); }

bool IPAddr::Is4() const {
  if (kind_ == Kind::kV4) return true;
  return kind_ == Kind::kV6 && std::memcmp(bytes_.data(), kV4MappedPrefix.data(), 12) == 0;
}

std::optional<std::array<uint8_t, 4>> IPAddr::To4() const {
  if (!Is4()) return std::nullopt;
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), bytes_.data() + (kind_ == Kind::kV4 ? 0 : 12), 4);
  return b;
}

std::optional<std::array<uint8_t, 16>> IPAddr::To16() const {
  if (kind_ == Kind::kNone) return std::nullopt;
  if (kind_ == Kind::kV6) return bytes_;
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), kV4MappedPrefix.data(), 12);
  std::memcpy(b.data() + 12, bytes_.data(), 4);
  return b;
}

uint32_t IPAddr::V4Number() const {
  auto b = To4();
  if (!b) return 0;
  return (uint32_t{(*b)[0]} << 24) | (uint32_t{(*b)[1]} << 16) | (uint32_t{(*b)[2]} << 8) | (*b)[3];
}

bool IPAddr::IsLinkLocalUnicast() const {
  return kind_ == Kind::kV6 && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

std::string IPAddr::String() const {
  if (auto v4 = To4()) return FormatIPv4(v4->data());
  if (kind_ == Kind::kV6) return FormatIPv6(bytes_.data());
  return "";
}

bool IPAddr::operator==(const IPAddr& other) const { return To16() == other.To16(); }

std::optional<IPPrefix> IPPrefix::Parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IPAddr::Parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  int bits = 0;
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (ec != std::errc() || p != len.data() + len.size()) return std::nullopt;
  // The text's own family decides the bound: "::ffff:10.0.0.1/120" is an IPv6 prefix.
  bool dotted = text.substr(0, slash).find(':') == std::string_view::npos;
  if (bits < 0 || bits > (dotted ? 32 : 128)) return std::nullopt;
  return IPPrefix{*addr, bits};
}

std::string IPPrefix::String() const { return addr.String() + "/" + std::to_string(bits); }

}  // namespace lantix::collector::wire
