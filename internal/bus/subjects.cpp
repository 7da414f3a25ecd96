#include "internal/bus/subjects.h"

#include <charconv>

namespace lantix::bus {
namespace {

constexpr char kReplacement = '_';

// Characters that would split a token, turn it into a wildcard, or break the
// protocol line the subject travels on.
bool BreaksToken(unsigned char c) {
  return c == '.' || c == '*' || c == '>' || c <= 0x20 || c == 0x7f;
}

// Appends `text` with every token-breaking character replaced; `dash_too` also
// replaces "-", for the parts of the protocol token that "-" separates.
void AppendReplaced(std::string& out, std::string_view text, bool dash_too = false) {
  for (unsigned char c : text) {
    out.push_back(BreaksToken(c) || (dash_too && c == '-') ? kReplacement : static_cast<char>(c));
  }
}

// Appends `text` as one token; an empty one becomes the replacement character.
void AppendToken(std::string& out, std::string_view text) {
  if (text.empty()) {
    out.push_back(kReplacement);
  } else {
    AppendReplaced(out, text);
  }
}

// Appends dotted text (an area, a router address), keeping its dots; every segment
// between dots is a token, so "0..1" or a trailing dot cannot make an empty one.
void AppendTail(std::string& out, std::string_view text) {
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    AppendToken(out, text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return;
    out.push_back('.');
    start = dot + 1;
  }
}

void AppendNumber(std::string& out, uint32_t n) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

std::string AreaSubject(std::string_view prefix, std::string_view network, uint32_t asn,
                        std::string_view domain, std::string_view protocol,
                        std::string_view process_id, std::string_view address_family,
                        std::string_view area) {
  std::string out;
  out.reserve(prefix.size() + network.size() + domain.size() + protocol.size() + process_id.size() +
              address_family.size() + area.size() + 24);
  out.append(prefix);
  AppendToken(out, network);
  out.push_back('.');
  AppendNumber(out, asn);
  out.push_back('.');
  AppendToken(out, domain);
  out.push_back('.');
  // Inside the protocol token an empty protocol or process ID is harmless
  // ("ospfv2--ipv4" still reads back as protocol, empty ID, family), so only the
  // separator characters are replaced there.
  AppendReplaced(out, protocol, /*dash_too=*/true);
  out.push_back('-');
  AppendReplaced(out, process_id, /*dash_too=*/true);
  out.push_back('-');
  AppendToken(out, address_family.empty() ? std::string_view("ipv4") : address_family);
  out.append(".area-");
  // "area-" already makes the first segment non-empty.
  size_t first_dot = area.find('.');
  AppendReplaced(out, area.substr(0, first_dot));
  if (first_dot != std::string_view::npos) {
    out.push_back('.');
    AppendTail(out, area.substr(first_dot + 1));
  }
  return out;
}

std::string RouterSubject(std::string_view prefix, std::string_view network, uint32_t asn,
                          std::string_view router) {
  std::string out;
  out.reserve(prefix.size() + network.size() + router.size() + 12);
  out.append(prefix);
  AppendToken(out, network);
  out.push_back('.');
  AppendNumber(out, asn);
  out.push_back('.');
  AppendTail(out, router);
  return out;
}

std::string TokenSubject(std::string_view prefix, std::string_view token) {
  std::string out;
  out.reserve(prefix.size() + token.size());
  out.append(prefix);
  AppendToken(out, token);
  return out;
}

}  // namespace

std::string TopologySubject(std::string_view network, uint32_t asn, std::string_view domain,
                            std::string_view protocol, std::string_view process_id,
                            std::string_view address_family, std::string_view area) {
  return AreaSubject(kTopologyPrefix, network, asn, domain, protocol, process_id, address_family, area);
}

std::string LSDBSubject(std::string_view network, uint32_t asn, std::string_view domain,
                        std::string_view protocol, std::string_view process_id,
                        std::string_view address_family, std::string_view area) {
  return AreaSubject(kLSDBPrefix, network, asn, domain, protocol, process_id, address_family, area);
}

std::string AdjacencySubject(std::string_view network, uint32_t asn, std::string_view domain,
                             std::string_view protocol, std::string_view process_id,
                             std::string_view address_family, std::string_view area) {
  return AreaSubject(kAdjacencyPrefix, network, asn, domain, protocol, process_id, address_family, area);
}

std::string BGPRIBSubject(std::string_view network, uint32_t asn, std::string_view router) {
  return RouterSubject(kBGPRIBPrefix, network, asn, router);
}
std::string BGPPeerSubject(std::string_view network, uint32_t asn, std::string_view router) {
  return RouterSubject(kBGPPeerPrefix, network, asn, router);
}
std::string BGPSyncSubject(std::string_view network, uint32_t asn, std::string_view router) {
  return RouterSubject(kBGPSyncPrefix, network, asn, router);
}
std::string BGPStatsSubject(std::string_view network, uint32_t asn, std::string_view router) {
  return RouterSubject(kBGPStatsPrefix, network, asn, router);
}
std::string EVPNRIBSubject(std::string_view network, uint32_t asn, std::string_view router) {
  return RouterSubject(kEVPNRIBPrefix, network, asn, router);
}
std::string BGPLSRIBSubject(std::string_view network, uint32_t asn, std::string_view router) {
  return RouterSubject(kBGPLSRIBPrefix, network, asn, router);
}

std::string MPLSTunnelDiffSubject(std::string_view network_id) {
  return TokenSubject(kMPLSTunnelDiffPrefix, network_id);
}
std::string MPLSL3VPNDiffSubject(std::string_view network_id) {
  return TokenSubject(kMPLSL3VPNDiffPrefix, network_id);
}
std::string MPLSPWDiffSubject(std::string_view network_id) {
  return TokenSubject(kMPLSPWDiffPrefix, network_id);
}
std::string EigrpNeighborDiffSubject(std::string_view network_id) {
  return TokenSubject(kEigrpNeighborDiffPrefix, network_id);
}
std::string L2DiffSubject(std::string_view network_id) { return TokenSubject(kL2DiffPrefix, network_id); }

std::string TrafficSubject(std::string_view router_id) {
  std::string out(kTrafficPrefix);
  AppendTail(out, router_id);
  return out;
}

std::string LogsSubject(std::string_view service, std::string_view level) {
  std::string out(kLogsPrefix);
  AppendToken(out, service);
  out.push_back('.');
  AppendToken(out, level);
  return out;
}

}  // namespace lantix::bus
