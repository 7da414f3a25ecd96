/*
 * Turns the administrator's HOST:PORT texts into typed entries and decides which connections they
 * admit. Parse classifies the host of each text and refuses the whole list at the first one it
 * cannot read. AdmitsPort can be asked before a name is resolved; Admits then judges one resolved
 * address together with the server name. One matching entry is enough, so their order does not
 * matter.
 */
#include "internal/mail/destinations.h"

#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>
#include <span>

#include <fmt/format.h>

namespace lantix::mail {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Checks length and characters only; 253 is the longest a DNS name can be in text form. A space or
// a slash fails here.
bool HostNameText(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// An address alone is the prefix of its full length.
std::optional<IPPrefix> AddressOrPrefix(std::string_view text, int family) {
  std::optional<IPPrefix> p;
  if (text.find('/') != std::string_view::npos) {
    p = ParseIPPrefix(text);
  } else if (auto a = ParseIPAddrNoZone(text)) {
    p = IPPrefix{*a, a->Family == 4 ? 32 : 128};
  }
  if (!p || p->Address.Family != family) return std::nullopt;
  // An IPv4-mapped prefix is written, and compared, as IPv4.
  if (family == 6 && p->Bits >= 96 && IsIPv4Mapped(p->Address)) {
    p = IPPrefix{Unmap(p->Address), p->Bits - 96};
  }
  return p;
}

}  // namespace

const std::vector<std::string>& Destinations::DefaultEntries() {
  static const std::vector<std::string> entries = {"*:25", "*:465", "*:587"};
  return entries;
}

// The result is dereferenced unchecked, so Parse must accept every default entry.
Destinations::Destinations() : Destinations(*Parse(DefaultEntries())) {}

Result<Destinations> Destinations::Parse(const std::vector<std::string>& entries) {
  // The Empty tag avoids the default constructor, which calls Parse itself and would recurse
  // without end. An empty list leaves this state, which admits nothing.
  Destinations out{Empty{}};
  for (const std::string& text : entries) {
    auto bad = [&](std::string_view why) {
      return Fail(Code::kInvalid, fmt::format("\"{}\" {} (write HOST:PORT, e.g. *:25, 127.0.0.1:2525, "
                                              "10.0.0.0/8:587, [::1]:25 or relay.example.org:587)",
                                              text, why));
    };
    // The last colon separates the port, so those inside "[fd00::/8]:587" stay with the host.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return bad("has no port");
    std::string_view host = std::string_view(text).substr(0, colon), port = std::string_view(text).substr(colon + 1);
    Entry e;
    if (port == "*") {
      e.port = 0;
    } else {
      // A written 0 is refused below because 0 in an entry means any port.
      int p = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
      if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535)
        return bad("has no port from 1 to 65535 or *");
      e.port = p;
    }
    if (host == "*") {
      e.kind = Entry::Kind::kAnyHost;
    } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      auto p = AddressOrPrefix(host.substr(1, host.size() - 2), 6);
      if (!p) return bad("has no IPv6 address or prefix in its brackets");
      e.kind = Entry::Kind::kPrefix;
      e.prefix = *p;
    } else if (host.find(':') != std::string_view::npos) {
      return bad("needs brackets around an IPv6 host");
    } else if (auto p = AddressOrPrefix(host, 4)) {
      e.kind = Entry::Kind::kPrefix;
      e.prefix = *p;
    } else if (host.find('/') == std::string_view::npos && HostNameText(host) &&
               !std::all_of(host.begin(), host.end(), [](unsigned char c) { return std::isdigit(c) || c == '.'; })) {
      // Text of digits and dots only, such as "127.1", never gets here: it is a malformed address,
      // not a name.
      e.kind = Entry::Kind::kName;
      e.name = Lower(host);
    } else {
      return bad("has no host: *, an address, a prefix or a host name");
    }
    out.entries_.push_back(std::move(e));
    out.texts_.push_back(text);
  }
  return out;
}

bool Destinations::AdmitsPort(int port) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.port == 0 || e.port == port; });
}

bool Destinations::Admits(std::string_view host, const sockaddr* addr, int port) const {
  IPAddr ip;
  if (addr->sa_family == AF_INET) {
    ip = IPv4Addr(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr), 4));
  } else if (addr->sa_family == AF_INET6) {
    // Unmapped to match the prefixes, which AddressOrPrefix stores in IPv4 form.
    ip = Unmap(IPv6Addr(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr), 16)));
  } else {
    return false;
  }
  const std::string name = Lower(host);
  for (const Entry& e : entries_) {
    if (e.port != 0 && e.port != port) continue;
    switch (e.kind) {
      case Entry::Kind::kAnyHost: return true;
      case Entry::Kind::kPrefix:
        if (PrefixContains(e.prefix, ip)) return true;
        break;
      case Entry::Kind::kName:
        if (e.name == name) return true;
        break;
    }
  }
  return false;
}

}  // namespace lantix::mail
