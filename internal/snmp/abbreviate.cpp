/*
 * Shortens interface names by prefix and recognises names that cannot be a routed link's end. Both
 * work on fixed tables scanned in order. Abbreviation is case-sensitive, while the link check
 * compares lower-cased text.
 */
#include "internal/snmp/abbreviate.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace lantix::snmp {

namespace {

// Longer names first where one begins another ("TenGigabitEthernet" before "TenGigE",
// "GigabitEthernet" after every "...GigabitEthernet").
constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kAbbreviations{{
    {"FourHundredGigabitEthernet", "Fh"},
    {"FourHundredGigE", "Fh"},
    {"TwentyFiveGigabitEthernet", "Twe"},
    {"TwentyFiveGigE", "Twe"},
    {"HundredGigabitEthernet", "Hu"},
    {"HundredGigE", "Hu"},
    {"FortyGigabitEthernet", "Fo"},
    {"TenGigabitEthernet", "Te"},
    {"TenGigE", "Te"},
    {"FiveGigabitEthernet", "Fi"},
    {"TwoGigabitEthernet", "Tw"},
    {"GigabitEthernet", "Gi"},
    {"FastEthernet", "Fa"},
    {"Ethernet", "Et"},
    {"Port-channel", "Po"},
    {"Loopback", "Lo"},
    {"Tunnel", "Tu"},
    {"Vlan", "Vl"},
    {"BDI", "BDI"},
    {"Serial", "Se"},
    {"Dialer", "Di"},
    {"Virtual-Access", "Vi"},
    {"Virtual-Template", "Vt"},
    {"Multilink", "Mu"},
    {"NVE", "NVE"},
    {"Management", "Mgmt"},
    {"mgmt", "mgmt"},
    {"AppGigabitEthernet", "Ap"},
}};

// The short forms that kAbbreviations can produce, each listed once; they mark a name as already
// abbreviated.
constexpr std::array<std::string_view, 24> kShortForms{"Fh", "Twe", "Hu", "Fo",  "Te", "Fi",  "Tw",   "Gi",
                                                      "Fa", "Et",  "Po", "Lo",  "Tu", "Vl",  "BDI",  "Se",
                                                      "Di", "Vi",  "Vt", "Mu",  "NVE", "Mgmt", "mgmt", "Ap"};

constexpr std::array<std::string_view, 16> kNonLinkPrefixes{
    "Nu",   "Null", "Lo",         "Loopback", "Tu",       "Tunnel",    "Mgmt", "mgmt",
    "Ma",   "Management", "NVE",  "ucse",     "Embedded", "VoIP-Null", "Ap",   "AppGi"};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The lower-cased copy made once at start; only it is used.
const std::vector<std::string>& LowerNonLinkPrefixes() {
  static const std::vector<std::string> lowered = [] {
    std::vector<std::string> v;
    for (std::string_view p : kNonLinkPrefixes) v.push_back(Lower(p));
    return v;
  }();
  return lowered;
}
// Calling the function from this initializer builds the list during static initialization. A
// static initializer that runs earlier still gets a complete list, since the function builds it on
// first use.
[[maybe_unused]] const bool kLoweredAtStart = !LowerNonLinkPrefixes().empty();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string AbbreviateInterfaceName(std::string_view name) {
  if (name.empty()) return std::string(name);
  for (std::string_view s : kShortForms) {
    if (!name.starts_with(s)) continue;
    // A short form counts only as the whole name or before a digit or "/": "Te1/1" is returned as
    // it is, but in "TenGigE0/1" an "n" follows "Te", so the name goes on to the table and becomes
    // "Te0/1".
    if (name.size() == s.size() || name[s.size()] == '/' || IsDigit(name[s.size()])) return std::string(name);
  }
  for (const auto& [long_prefix, short_form] : kAbbreviations) {
    // The first match wins, and everything after the prefix is kept: "Vlan100" becomes "Vl100".
    if (name.starts_with(long_prefix)) return std::string(short_form) + std::string(name.substr(long_prefix.size()));
  }
  return std::string(name);
}

bool isBogusLinkInterface(std::string_view name) {
  if (name.find("--") != std::string_view::npos) return true;
  const std::string lower = Lower(name);
  for (const std::string& p : LowerNonLinkPrefixes()) {
    // A bare prefix is enough, with no digit required after it: "Loopback0" and "lo0" both match
    // "lo". An empty name matches nothing and gives false.
    if (lower.starts_with(p)) return true;
  }
  return false;
}

}  // namespace lantix::snmp
