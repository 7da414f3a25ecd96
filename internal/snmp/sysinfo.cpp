/*
 * Picks the vendor by the first keyword found in a lower-case copy of sysDescr, then hands the
 * original text to that vendor's extractor, so the version keeps its case. An extractor finds its
 * keyword ignoring case and cuts the text after it; cleanSoftwareVersion then drops trailing
 * phrases. The small helpers pass views into the caller's text, and strings are copied only for
 * results. The Cisco model guess and the SNMP read of the chassis entity are separate paths that
 * share just these helpers and keep no state.
 */
#include "internal/snmp/sysinfo.h"

#include <algorithm>
#include <cctype>

#include "internal/snmp/oid.h"

namespace lantix::snmp {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char above 0x7F may give, hence
  // unsigned char. One byte stays one byte, so FindFold's positions in the copy hold in the
  // original.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Cuts `s` at the first of `stops`.
std::string_view CutAt(std::string_view s, std::string_view stops) {
  size_t p = s.find_first_of(stops);
  return p == std::string_view::npos ? s : s.substr(0, p);
}

// Where `keyword` begins in `text`, ignoring case.
size_t FindFold(std::string_view text, std::string_view keyword) {
  return Lower(text).find(Lower(keyword));
}

// The text after the keyword, trimmed, without leading ":" and blanks.
std::string_view AfterKeyword(std::string_view text, size_t pos, size_t keyword_len) {
  // Trim skips line breaks too, but the loop below takes only colons and blanks: "Version:\n1.2"
  // leaves "\n1.2", which extractVersion cuts to nothing.
  std::string_view rest = Trim(text.substr(pos + keyword_len));
  while (!rest.empty() && (rest.front() == ':' || IsBlank(rest.front()))) rest.remove_prefix(1);
  return rest;
}

bool Contains(const std::string& lower, std::string_view what) { return lower.find(what) != std::string::npos; }

}  // namespace

// The phrases are matched with their case: "15.2(4)M7 RELEASE SOFTWARE (fc2)" gives "15.2(4)M7",
// while "1.0 release software" stays whole.
std::string cleanSoftwareVersion(std::string_view text) {
  if (text.empty()) return {};
  std::string_view s = text;
  if (size_t p = s.find(" RELEASE SOFTWARE"); p != std::string_view::npos) s = s.substr(0, p);
  if (size_t p = s.find(" running on "); p != std::string_view::npos) s = s.substr(0, p);
  if (s.size() >= 8 && s.ends_with(" RELEASE")) s.remove_suffix(8);
  return std::string(Trim(s));
}

std::string extractVersion(std::string_view sys_descr, std::string_view keyword) {
  size_t pos = FindFold(sys_descr, keyword);
  if (pos == std::string::npos) return {};
  // Blanks do not end the version here, so "4.28.3M running on an Arista" comes back whole and is
  // shortened later by cleanSoftwareVersion.
  return std::string(Trim(CutAt(AfterKeyword(sys_descr, pos, keyword.size()), "\n\r,")));
}

std::string extractJunosVersion(std::string_view sys_descr) {
  size_t pos = FindFold(sys_descr, "junos");
  if (pos == std::string::npos) return {};
  // Here a blank does end the version: "JUNOS 21.4R3-S1.5 #0" gives "21.4R3-S1.5".
  return std::string(Trim(CutAt(AfterKeyword(sys_descr, pos, 5), "\n ,")));
}

std::string extractNokiaVersion(std::string_view sys_descr) {
  size_t pos = FindFold(sys_descr, "timos");
  if (pos == std::string::npos) return {};
  std::string_view rest = sys_descr.substr(pos);
  size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return std::string(Trim(rest));
  return std::string(rest.substr(0, blank));
}

std::string extractMikroTikVersion(std::string_view sys_descr) {
  size_t pos = FindFold(sys_descr, "routeros");
  if (pos == std::string::npos) return {};
  std::string_view rest = Trim(sys_descr.substr(pos + 8));
  size_t blank = rest.find(' ');
  return std::string(blank == std::string_view::npos ? rest : rest.substr(0, blank));
}

std::string extractHuaweiVersion(std::string_view sys_descr) {
  // Once "version" is found, the rest of its line is the answer, even if empty; "vrp" is tried
  // only when that word is absent.
  if (size_t pos = FindFold(sys_descr, "version"); pos != std::string::npos) {
    return std::string(Trim(CutAt(AfterKeyword(sys_descr, pos, 7), "\n\r")));
  }
  size_t pos = FindFold(sys_descr, "vrp");
  if (pos == std::string::npos) return {};
  std::string_view rest = Trim(sys_descr.substr(pos + 3));
  // The bound i + 1 < size keeps rest[i + 1] in range and does not wrap when `rest` is empty.
  for (size_t i = 0; i + 1 < rest.size(); ++i) {
    if (rest[i] == 'V' && IsDigit(rest[i + 1])) {
      std::string_view v = rest.substr(i);
      size_t end = v.find_first_of(" ,\n\r");
      return std::string(end == std::string_view::npos ? Trim(v) : v.substr(0, end));
    }
  }
  return {};
}

SysDescrInfo ParseSysDescr(std::string_view d) {
  if (d.empty()) return {};
  const std::string l = Lower(d);
  auto with = [](std::string vendor, std::string os, std::string version) {
    return SysDescrInfo{std::move(vendor), std::move(os), cleanSoftwareVersion(version)};
  };
  // Order decides: the specific Cisco families must stand before the bare "cisco" test, which
  // would report them as IOS. "iosd" and "nexus" match even without the word "cisco".
  if (Contains(l, "cisco ios xr")) return with("Cisco", "IOS-XR", extractVersion(d, "Version"));
  if (Contains(l, "cisco ios-xe") || Contains(l, "iosd")) return with("Cisco", "IOS-XE", extractVersion(d, "Version"));
  if (Contains(l, "cisco nx-os") || Contains(l, "nexus")) return with("Cisco", "NX-OS", extractVersion(d, "version"));
  if (Contains(l, "cisco")) return with("Cisco", "IOS", extractVersion(d, "Version"));
  if (Contains(l, "junos") || Contains(l, "juniper")) return with("Juniper", "JunOS", extractJunosVersion(d));
  if (Contains(l, "arista")) {
    std::string v = extractVersion(d, "EOS version");
    if (v.empty()) v = extractVersion(d, "version");
    return with("Arista", "EOS", v);
  }
  if (Contains(l, "nokia") || Contains(l, "timos")) return with("Nokia", "SR OS", extractNokiaVersion(d));
  if (Contains(l, "mikrotik") || Contains(l, "routeros")) return with("MikroTik", "RouterOS", extractMikroTikVersion(d));
  if (Contains(l, "huawei") || Contains(l, "versatile routing platform") || Contains(l, "vrp")) {
    return with("Huawei", "VRP", extractHuaweiVersion(d));
  }
  // No known vendor: the first word stands in, so "Linux fw01 5.15.0" gives "Linux" without family
  // or version.
  std::string_view t = d;
  while (!t.empty() && IsSpace(t.front())) t.remove_prefix(1);
  size_t end = 0;
  while (end < t.size() && !IsSpace(t[end])) ++end;
  return SysDescrInfo{std::string(t.substr(0, end)), {}, {}};
}

std::string ExtractCiscoModel(std::string_view d) {
  if (size_t p = d.find("Catalyst "); p != std::string_view::npos) {
    size_t i = p + 9;
    size_t digits = i;
    while (digits < d.size() && IsDigit(d[digits])) ++digits;
    // "Catalyst 9300L Switch" gives "Catalyst 9300L"; "Catalyst L3" has no digit and falls through
    // to the parentheses.
    if (digits > i) {
      size_t end = digits;
      while (end < d.size() && d[end] >= 'A' && d[end] <= 'Z') ++end;
      return std::string(d.substr(p, end - p));
    }
  }
  // Tries one "(" after another for a hyphenated image name: "(fc1)" has no hyphen and is passed
  // over, "(C2960X-UNIVERSALK9-M)" gives "C2960X".
  for (size_t open = d.find('('); open != std::string_view::npos; open = d.find('(', open + 1)) {
    size_t close = d.find(')', open + 1);
    if (close == std::string_view::npos) continue;
    std::string_view inside = d.substr(open + 1, close - open - 1);
    size_t dash = inside.find('-');
    if (dash == std::string_view::npos) continue;
    std::string_view part = inside.substr(0, dash);
    if (Lower(part).starts_with("cat")) return std::string(part);
    if (part.size() >= 2 && part[0] == 'C' && IsDigit(part[1])) return std::string(part);
  }
  return {};
}

EntityInfo FetchEntityInfo(const Context& ctx, client::SNMPClient& c) {
  EntityInfo out;
  auto r = c.Get(ctx, {std::string(kEntPhysicalModelName1), std::string(kEntPhysicalSoftwareRev1)});
  if (!r) return out;
  for (const client::Varbind& vb : r->Variables) {
    // Both objects are text; any other type (an exception, a broken agent's OID or
    // number) is not a model name.
    if (vb.Type != client::ber::kOctetString) continue;
    // `text` must outlive `t`, which is a view into it.
    std::string text = snmpString(vb.Val);
    std::string_view t = Trim(text);
    if (t.empty()) continue;
    // Matching on the end of the OID, not on the position in the response, keeps a skipped varbind
    // from shifting the other's value into its field.
    if (vb.Name.ends_with(".1.13.1")) {
      out.Model = std::string(t);
    } else if (vb.Name.ends_with(".1.10.1")) {
      out.SoftwareRevision = std::string(t);
    }
  }
  return out;
}

}  // namespace lantix::snmp
