/*
 * Decodes LLDP and CDP neighbour bindings into L2NeighborResult records and folds the two lists
 * into one. Index parsers cut the row key out of a binding's name, normalisers turn raw octets
 * into comparable text, and the decoders collect cells per row key until Finish builds the
 * records. Raw LLDP IDs are held until then because their meaning depends on a subtype that
 * arrives in another column. Local port cells must all be in before LLDPDecoder::Finish, which
 * maps port numbers to ifIndexes. The merge pairs finished records by local interface alone and
 * does not compare the remote devices.
 */
#include "internal/snmp/l2.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "internal/snmp/abbreviate.h"
#include "internal/snmp/oid.h"

namespace lantix::snmp {

namespace {

constexpr std::string_view kLocPortIDSubtype = "1.0.8802.1.1.2.1.3.7.1.2";
constexpr std::string_view kLocPortID = "1.0.8802.1.1.2.1.3.7.1.3";
constexpr std::string_view kLocPortDesc = "1.0.8802.1.1.2.1.3.7.1.4";
constexpr std::string_view kRemTable = "1.0.8802.1.1.2.1.4.1.1";
// This names the table, not a column, so an index cut off after it still begins with the entry and
// column numbers; extractLLDPManAddrIndex counts on that.
constexpr std::string_view kManAddrTable = "1.0.8802.1.1.2.1.4.2";
constexpr std::string_view kCDPCache = ".1.3.6.1.4.1.9.9.23.1.2.1.1";

std::string Dotted(std::string_view oid) {
  if (!oid.empty() && oid.front() == '.') return std::string(oid);
  return "." + std::string(oid);
}

// nullopt for text lets callers fall back to the octets of a cell that some agents send as a
// number and others as a string.
std::optional<int64_t> AsInt(const client::Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*u);
  return std::nullopt;
}

// Points into the value itself, so the result is usable only while the binding lives; null when
// the value is not a string.
const std::string* AsOctets(const client::Value& v) { return std::get_if<std::string>(&v); }

// The rest of `name` after "." + column + "." or column + "."; nullopt when neither.
std::optional<std::string_view> StripColumn(std::string_view name, std::string_view column) {
  if (!column.empty() && column.front() == '.') column.remove_prefix(1);
  // The dot required right after the column keeps column 1 from matching column 12. The strict
  // size test guarantees at least one character of index.
  if (name.size() > column.size() + 2 && name[0] == '.' && name.substr(1, column.size()) == column &&
      name[column.size() + 1] == '.')
    return name.substr(column.size() + 2);
  if (name.size() > column.size() + 1 && name.substr(0, column.size()) == column && name[column.size()] == '.')
    return name.substr(column.size() + 1);
  return std::nullopt;
}

// A component: decimal with an optional leading minus; anything else reads as 0.
int64_t Component(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be consumed, so "12x" and a number too large for int64_t both become 0.
  // Callers reject ports and indexes that are not positive, which turns that 0 into a parse
  // failure.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// The parts are views into `s` and must not outlive it. The result has at least one part: empty
// text gives one empty part, and "1..2" gives three with an empty middle.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string Hex(std::string_view octets) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(octets.size() * 2);
  // Iterating as unsigned char matters: a negative char would give a negative shift result and
  // index outside kDigits.
  for (unsigned char b : octets) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Reads six octets without looking at the size; callers check it first.
std::string Mac(std::string_view o) {
  auto b = [&](int i) { return static_cast<unsigned char>(o[i]); };
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", b(0), b(1), b(2), b(3), b(4), b(5));
}

std::string DottedQuad(std::string_view o, size_t from) {
  auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(o[from + i])); };
  return fmt::format("{}.{}.{}.{}", b(0), b(1), b(2), b(3));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}


// A guess by shape: six or more characters, only digits and capital letters, at least one digit.
// "AB12CD34" passes, "SWITCH" lacks a digit, and "core-sw1" has lower case and a hyphen.
bool LooksLikeSerial(std::string_view s) {
  if (s.size() < 6) return false;
  bool digit = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (!(c >= 'A' && c <= 'Z')) {
      return false;
    }
  }
  return digit;
}

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- normalisers ----

std::string normalizeLLDPChassisID(int64_t subtype, std::string_view octets) {
  // Empty text tells LLDPDecoder::Finish to drop the neighbour, so it is returned only for empty
  // input.
  if (octets.empty()) return {};
  switch (subtype) {
    case 4:
      // A MAC address subtype with any length but six is kept as hex, so no octet is lost.
      return octets.size() == 6 ? Mac(octets) : Hex(octets);
    case 5:
      // In a network address the first octet is the address family, and 1 is IPv4; other families
      // and lengths stay hex.
      return octets.size() == 5 && octets[0] == 1 ? DottedQuad(octets, 1) : Hex(octets);
    default: {
      auto t = Trim(octets);
      // An ID made of blanks still has to identify something, so two spaces become "2020" instead
      // of an empty ID.
      return t.empty() ? Hex(octets) : std::string(t);
    }
  }
}

std::string normalizeLLDPPortID(int64_t subtype, std::string_view octets) {
  if (octets.empty()) return {};
  // Port ID subtypes are numbered differently from chassis ones: MAC address is 3 and network
  // address is 4 here, against 4 and 5 above.
  switch (subtype) {
    case 3:
      return octets.size() == 6 ? Mac(octets) : Hex(octets);
    case 4:
      return octets.size() == 5 && octets[0] == 1 ? DottedQuad(octets, 1) : Hex(octets);
    default: {
      auto t = Trim(octets);
      if (t.empty()) return Hex(octets);
      // One byte outside printable ASCII turns the whole ID into hex, taken from the untrimmed
      // octets. This catches binary IDs whose subtype is missing or claims text.
      for (unsigned char ch : t)
        if (ch < 0x20 || ch > 0x7E) return Hex(octets);
      return std::string(t);
    }
  }
}

int64_t lldpBitsToPositionCaps(std::string_view octets) {
  if (octets.empty()) return 0;
  const auto b = static_cast<unsigned char>(octets[0]);
  int64_t caps = 0;
  // SNMP BITS count from the most significant bit, while the result has position n at value 1 <<
  // n. An octet of 0x28 has positions 2 and 4 set and gives 4 + 16 = 20. Only the first octet is
  // read.
  for (int bit = 0; bit < 8; ++bit)
    if (b & (0x80 >> bit)) caps |= int64_t{1} << bit;
  return caps;
}

std::string parseCDPAddress(std::string_view octets) {
  // The bare four-octet form is tested first, so an address that happens to start with 1 is not
  // mistaken for one with a leading family octet.
  if (octets.size() == 4) return DottedQuad(octets, 0);
  if (octets.size() >= 5 && octets[0] == 1) return DottedQuad(octets, 1);
  return {};
}

// A device ID that is a MAC address in some notation is brought to the colon form LLDP chassis IDs
// use: "0011.2233.4455" becomes "00:11:22:33:44:55". Everything else is returned trimmed but
// otherwise as sent.
std::string normalizeCDPDeviceID(std::string_view id) {
  std::string stripped;
  for (char c : id)
    if (c != ':' && c != '-' && c != '.') stripped.push_back(c);
  if (stripped.size() == 12) {
    std::string raw;
    for (size_t i = 0; i < 12; i += 2) {
      int hi = HexNibble(stripped[i]), lo = HexNibble(stripped[i + 1]);
      // Twelve characters are not proof of a MAC: "core-switch-01" also strips to twelve. The
      // first non-hex character sends back the original text with its punctuation.
      if (hi < 0 || lo < 0) return std::string(Trim(id));
      raw.push_back(static_cast<char>(hi * 16 + lo));
    }
    return Mac(raw);
  }
  return std::string(Trim(id));
}

std::string sanitizeSysName(std::string_view name) {
  auto t = Trim(name);
  if (t.empty()) return {};
  size_t open = t.find('(');
  size_t close = t.rfind(')');
  // Only the shape "text(text)" with the closing parenthesis at the very end is taken apart; a
  // name with parentheses elsewhere is returned whole.
  if (open == std::string_view::npos || open == 0 || close == std::string_view::npos || close < open ||
      close != t.size() - 1)
    return std::string(t);
  auto before = Trim(t.substr(0, open));
  auto inside = Trim(t.substr(open + 1, close - open - 1));
  // The serial can stand on either side: "core-sw1(AB12CD34)" and "AB12CD34(core-sw1)" both give
  // "core-sw1". When both or neither look like a serial, the text before the parenthesis wins.
  if (LooksLikeSerial(before) && !LooksLikeSerial(inside)) return std::string(inside);
  return std::string(before);
}

bool remotePortIsSubIf(std::string_view p) {
  size_t dot = p.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot == p.size() - 1) return false;
  for (size_t i = dot + 1; i < p.size(); ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  for (size_t i = 0; i < dot; ++i)
    if (std::isalpha(static_cast<unsigned char>(p[i]))) return true;
  return false;
}

bool preferAsCDPTarget(const L2NeighborResult& candidate, const L2NeighborResult& current) {
  const bool a = remotePortIsSubIf(candidate.RemotePortID), b = remotePortIsSubIf(current.RemotePortID);
  if (a != b) return b;  // the one that is not a sub-interface wins
  // Text order, not numeric order: "Gi1/0/10" comes before "Gi1/0/2". It serves as a tie-break,
  // and equal IDs leave the current record in place.
  return candidate.RemotePortID < current.RemotePortID;
}

// The CDP bits are renumbered to the positions LLDP uses, with three kinds of bridging folded into
// one. For 0x29 the result is router and bridge; 0x20 has no counterpart here and is dropped.
int64_t cdpCapsToPositionCaps(int64_t bits) {
  int64_t caps = 0;
  if (bits & 0x01) caps |= kCapRouter;
  if (bits & (0x02 | 0x04 | 0x08)) caps |= kCapBridge;
  if (bits & 0x10) caps |= kCapStationOnly;
  if (bits & 0x40) caps |= kCapRepeater;
  if (bits & 0x80) caps |= kCapTelephone;
  return caps;
}

// ---- index parsers ----

std::optional<int64_t> extractLastOIDComponent(std::string_view name, std::string_view column) {
  auto rest = StripColumn(name, column);
  // The index must be a single number, so a name with anything further below the column is
  // refused.
  if (!rest || rest->find('.') != std::string_view::npos) return std::nullopt;
  int64_t port = Component(*rest);
  if (port <= 0) return std::nullopt;
  return port;
}

std::optional<LLDPRemIndex> extractLLDPRemIndex(std::string_view name, std::string_view column) {
  auto rest = StripColumn(name, column);
  if (!rest) return std::nullopt;
  auto parts = Split(*rest);
  if (parts.size() < 3) return std::nullopt;
  // Part 0 is the time mark and is left out of the key, so cells of one neighbour meet in one
  // entry even when their time marks differ.
  LLDPRemIndex out{Component(parts[1]), Component(parts[2])};
  if (out.portNum <= 0 || out.remIndex <= 0) return std::nullopt;
  return out;
}

std::optional<LLDPManAddrIndex> extractLLDPManAddrIndex(std::string_view name, std::string_view table) {
  auto rest = StripColumn(name, table);
  if (!rest) return std::nullopt;
  auto parts = Split(*rest);
  // entry, column, time mark, port, remote index, subtype, length, octets...
  if (parts.size() < 7) return std::nullopt;
  LLDPManAddrIndex out;
  out.portNum = Component(parts[3]);
  out.remIndex = Component(parts[4]);
  out.subtype = Component(parts[5]);
  const int64_t n = Component(parts[6]);
  // The bound on n comes before the cast and the loop below, so a zero, negative or huge length
  // never reaches them. In "1.3.0.5.2.1.4.10.0.0.1" the port is 5, the remote index 2, the subtype
  // 1 and the length 4.
  if (out.portNum <= 0 || out.remIndex <= 0 || n < 1 || n > 16) return std::nullopt;
  if (parts.size() < 7 + static_cast<size_t>(n)) return std::nullopt;
  for (int64_t i = 0; i < n; ++i) {
    int64_t o = Component(parts[7 + i]);
    if (o < 0 || o > 255) return std::nullopt;
    out.address.push_back(static_cast<uint8_t>(o));
  }
  return out;
}

std::optional<CDPIndex> extractCDPIndex(std::string_view name, std::string_view column) {
  // Unlike StripColumn this insists on the leading dot in the name. The closing dot keeps column 1
  // from matching column 11.
  const std::string prefix = Dotted(column) + ".";
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  auto parts = Split(name.substr(prefix.size()));
  if (parts.size() < 2) return std::nullopt;
  CDPIndex out{Component(parts[0]), Component(parts[1])};
  if (out.ifIndex <= 0 || out.deviceIndex <= 0) return std::nullopt;
  return out;
}

std::optional<std::pair<int64_t, int64_t>> extractIfStackIndex(std::string_view name, std::string_view column) {
  auto rest = StripColumn(name, column);
  if (!rest) return std::nullopt;
  auto parts = Split(*rest);
  if (parts.size() != 2) return std::nullopt;
  int64_t hi = Component(parts[0]), lo = Component(parts[1]);
  // In ifStackTable a 0 on either side means there is no interface above or below, so such a row
  // describes no pair.
  if (hi <= 0 || lo <= 0) return std::nullopt;
  return std::pair{hi, lo};
}

// ---- LLDP ----

void resolveLLDPLocalPortIfIndexes(std::map<int64_t, int64_t>& port_to_if, const std::map<int64_t, std::string>& port_ids,
                                   const std::map<int64_t, std::string>& port_descs, const IfNameMap& if_names,
                                   const IfNameMap* if_descrs) {
  // emplace keeps the first entry for a text, so names take precedence over descriptions, which
  // are added second. Each is indexed in full and abbreviated, to let either spelling from LLDP
  // find it.
  std::map<std::string, int64_t, std::less<>> index;
  auto add_all = [&](const IfNameMap& m) {
    for (const auto& [ifx, name] : m) {
      if (name.empty()) continue;
      index.emplace(name, ifx);
      auto ab = AbbreviateInterfaceName(name);
      if (ab != name) index.emplace(ab, ifx);
    }
  };
  add_all(if_names);
  if (if_descrs) add_all(*if_descrs);
  // 0 means not found, which cannot clash with a real ifIndex since those start at 1.
  auto look = [&](const std::string& text) -> int64_t {
    if (text.empty()) return 0;
    if (auto it = index.find(text); it != index.end()) return it->second;
    if (auto it = index.find(AbbreviateInterfaceName(text)); it != index.end()) return it->second;
    return 0;
  };
  // The union of both maps, so a port known only by its ID or only by its description is still
  // resolved.
  std::set<int64_t> ports;
  for (const auto& [p, _] : port_ids) ports.insert(p);
  for (const auto& [p, _] : port_descs) ports.insert(p);
  for (int64_t port : ports) {
    // An ifIndex learned from the agent is final; a stored 0 or negative value counts as
    // unresolved and may be replaced.
    if (auto it = port_to_if.find(port); it != port_to_if.end() && it->second >= 1) continue;
    int64_t found = 0;
    if (auto it = port_ids.find(port); it != port_ids.end()) found = look(it->second);
    if (!found)
      if (auto it = port_descs.find(port); it != port_descs.end()) found = look(it->second);
    // Last resort: the port number is taken as the ifIndex itself, but only if an interface with
    // that index is known.
    if (!found && (if_names.count(port) || (if_descrs && if_descrs->count(port)))) found = port;
    if (found) port_to_if[port] = found;
  }
}

std::optional<int64_t> LLDPDecoder::Integer(const client::Value& v) { return AsInt(v); }

void LLDPDecoder::LocalPortDesc(const client::Varbind& vb) {
  auto port = extractLastOIDComponent(vb.Name, kLocPortDesc);
  if (!port) return;
  // An integer in the description column is taken as the port's ifIndex, and the resolver then
  // leaves it alone if it is 1 or more.
  if (auto i = AsInt(vb.Val)) {
    portToIf_[*port] = *i;
  } else if (AsOctets(vb.Val)) {
    auto s = snmpString(vb.Val);
    if (!s.empty()) portDescs_[*port] = std::move(s);
  }
}

void LLDPDecoder::LocalPortIDSubtype(const client::Varbind& vb) {
  auto port = extractLastOIDComponent(vb.Name, kLocPortIDSubtype);
  if (!port) return;
  // A subtype that is not a number is stored as 0, which normalizeLLDPPortID treats as text.
  portIDSubtypes_[*port] = AsInt(vb.Val).value_or(0);
}

void LLDPDecoder::LocalPortID(const client::Varbind& vb) {
  auto port = extractLastOIDComponent(vb.Name, kLocPortID);
  if (!port) return;
  // Stored raw, because the subtype that says how to read it may not have arrived yet.
  if (const auto* o = AsOctets(vb.Val); o && !o->empty()) portIDRaw_[*port] = *o;
}

// Subtypes alone do not count, as they give nothing to resolve a port with.
bool LLDPDecoder::HasLocalPorts() const { return !portToIf_.empty() || !portDescs_.empty() || !portIDRaw_.empty(); }

void LLDPDecoder::Remote(int column, const client::Varbind& vb) {
  const std::string col = fmt::format("{}.{}", kRemTable, column);
  auto idx = extractLLDPRemIndex(vb.Name, col);
  if (!idx) return;
  // The entry is created by any cell with a valid index, even one whose value is then ignored;
  // Finish drops those that never received a chassis ID.
  auto& e = rem_[{idx->portNum, idx->remIndex}];
  const auto* oct = AsOctets(vb.Val);
  switch (column) {
    case 4: e.chassisSubtype = AsInt(vb.Val).value_or(0); break;
    case 5: if (oct) e.chassisRaw = *oct; break;
    case 6: e.portSubtype = AsInt(vb.Val).value_or(0); break;
    case 7: if (oct) e.portRaw = *oct; break;
    case 8: e.portDesc = snmpString(vb.Val); break;
    case 9: e.sysName = snmpString(vb.Val); break;
    case 10: e.sysDesc = snmpString(vb.Val); break;
    case 12:
      // A number is stored unchanged as position bits, while octets need their bit order turned
      // round first.
      if (auto i = AsInt(vb.Val)) {
        e.capBits = *i;
      } else if (oct) {
        e.capBits = lldpBitsToPositionCaps(*oct);
      }
      break;
    default: break;
  }
}

void LLDPDecoder::ManAddr(const client::Varbind& vb) {
  auto idx = extractLLDPManAddrIndex(vb.Name, kManAddrTable);
  // The address is taken from the index, not from the value, so any column of the table will do.
  // Only IPv4 passes: subtype 1 with four octets.
  if (!idx || idx->subtype != 1 || idx->address.size() != 4) return;
  const auto& a = idx->address;
  // emplace keeps the first address seen for a neighbour; later ones do not replace it.
  addr_.emplace(std::pair{idx->portNum, idx->remIndex}, fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]));
}

std::vector<L2NeighborResult> LLDPDecoder::Finish(const IfNameMap& if_names, const IfNameMap* if_descrs) {
  // The local port ID read by its subtype: a MAC-address port ID is colon MAC text, not
  // six raw bytes standing in for a port name.
  std::map<int64_t, std::string> port_ids;
  for (const auto& [port, raw] : portIDRaw_) {
    auto st = portIDSubtypes_.find(port);
    auto text = normalizeLLDPPortID(st == portIDSubtypes_.end() ? 0 : st->second, raw);
    if (!text.empty()) port_ids[port] = std::move(text);
  }
  // Writes the resolved ifIndexes into portToIf_, so it must run before the loop below looks them
  // up.
  resolveLLDPLocalPortIfIndexes(portToIf_, port_ids, portDescs_, if_names, if_descrs);
  std::vector<L2NeighborResult> out;
  out.reserve(rem_.size());
  for (const auto& [key, e] : rem_) {
    auto chassis = normalizeLLDPChassisID(e.chassisSubtype, e.chassisRaw);
    if (chassis.empty()) continue;
    const int64_t port = key.first;
    int64_t ifx = 0;
    if (auto it = portToIf_.find(port); it != portToIf_.end()) ifx = it->second;
    // The local name falls back step by step: interface name, interface description, the port ID
    // text, and last a name made from the port number, so it is not empty when abbreviated.
    std::string name;
    if (ifx > 0)
      if (auto it = if_names.find(ifx); it != if_names.end()) name = it->second;
    if (name.empty() && ifx > 0 && if_descrs)
      if (auto it = if_descrs->find(ifx); it != if_descrs->end()) name = it->second;
    if (name.empty())
      if (auto it = port_ids.find(port); it != port_ids.end()) name = it->second;
    if (name.empty()) name = fmt::format("lldp-port-{}", port);
    L2NeighborResult r;
    r.LocalIfIndex = ifx;
    r.LocalPortName = AbbreviateInterfaceName(name);
    r.RemoteChassisID = std::move(chassis);
    r.RemotePortID = normalizeLLDPPortID(e.portSubtype, e.portRaw);
    r.RemotePortDescr = AbbreviateInterfaceName(e.portDesc);
    r.RemoteSysName = sanitizeSysName(e.sysName);
    if (auto it = addr_.find(key); it != addr_.end()) r.RemoteMgmtIP = it->second;
    r.RemoteCapabilities = e.capBits;
    r.SoftwareVersion = e.sysDesc;
    r.Protocol = "lldp";
    out.push_back(std::move(r));
  }
  return out;
}

// ---- CDP ----

void CDPDecoder::Row(int column, const client::Varbind& vb) {
  const std::string col = fmt::format("{}.{}", kCDPCache, column);
  auto idx = extractCDPIndex(vb.Name, col);
  if (!idx) return;
  const auto key = std::pair{idx->ifIndex, idx->deviceIndex};
  const auto* oct = AsOctets(vb.Val);
  // nullopt for empty or non-text cells keeps the cases below from touching entries_, so such a
  // cell neither creates an entry nor wipes a value already stored.
  auto text = [&]() -> std::optional<std::string> {
    if (!oct) return std::nullopt;
    auto s = snmpString(vb.Val);
    if (s.empty()) return std::nullopt;
    return s;
  };
  switch (column) {
    case 4:
      if (oct) {
        auto a = parseCDPAddress(*oct);
        if (!a.empty()) entries_[key].address = std::move(a);
      }
      break;
    case 5: if (auto t = text()) entries_[key].version = std::move(*t); break;
    case 6: if (auto t = text()) entries_[key].deviceID = std::move(*t); break;
    case 7: if (auto t = text()) entries_[key].devicePort = std::move(*t); break;
    case 8: if (auto t = text()) entries_[key].platform = std::move(*t); break;
    case 9:
      if (auto i = AsInt(vb.Val)) {
        entries_[key].capabilities = *i;
      } else if (oct) {
        int64_t v = 0;
        // The octets are read most significant first: 00 00 00 29 gives 0x29.
        for (unsigned char b : *oct) v = (v << 8) | b;
        entries_[key].capabilities = v;
      }
      break;
    case 11: if (auto i = AsInt(vb.Val)) entries_[key].nativeVLAN = *i; break;
    default: break;
  }
}

std::vector<L2NeighborResult> CDPDecoder::Finish(const IfNameMap* if_names) const {
  std::vector<L2NeighborResult> out;
  for (const auto& [key, e] : entries_) {
    // Without a device ID there is nothing to identify the neighbour by, whatever else the row
    // delivered.
    if (e.deviceID.empty()) continue;
    std::string name;
    if (if_names)
      if (auto it = if_names->find(key.first); it != if_names->end()) name = it->second;
    if (name.empty()) name = fmt::format("ifIndex-{}", key.first);
    L2NeighborResult r;
    r.LocalIfIndex = key.first;
    r.LocalPortName = AbbreviateInterfaceName(name);
    // The device ID serves twice: here as the chassis ID, in colon form if it is a MAC address,
    // and below as the system name with a serial in parentheses removed.
    r.RemoteChassisID = normalizeCDPDeviceID(e.deviceID);
    r.RemotePortID = AbbreviateInterfaceName(e.devicePort);
    r.RemoteSysName = sanitizeSysName(e.deviceID);
    r.RemoteMgmtIP = e.address;
    r.RemoteCapabilities = cdpCapsToPositionCaps(e.capabilities);
    r.RemotePlatform = e.platform;
    r.SoftwareVersion = e.version;
    r.NativeVLAN = e.nativeVLAN;
    r.Protocol = "cdp";
    out.push_back(std::move(r));
  }
  return out;
}

// ---- merge ----

std::vector<L2NeighborResult> mergeCDPIntoLLDP(std::vector<L2NeighborResult> lldp,
                                               const std::vector<L2NeighborResult>& cdp) {
  // Both maps hold the last CDP record for their key, and one record may sit in both. Records with
  // neither an ifIndex nor a local name are in neither map and do not reach the result.
  std::map<int64_t, size_t> by_if;
  std::map<std::string, size_t, std::less<>> by_name;
  for (size_t i = 0; i < cdp.size(); ++i) {
    if (cdp[i].LocalIfIndex > 0) by_if[cdp[i].LocalIfIndex] = i;
    if (!cdp[i].LocalPortName.empty()) by_name[cdp[i].LocalPortName] = i;
  }
  std::map<size_t, size_t> target;  // CDP record -> LLDP record
  for (size_t j = 0; j < lldp.size(); ++j) {
    std::optional<size_t> ci;
    // The ifIndex decides first; the local name is tried only when the index is unknown or has no
    // CDP record.
    if (auto it = by_if.find(lldp[j].LocalIfIndex); lldp[j].LocalIfIndex > 0 && it != by_if.end()) {
      ci = it->second;
    } else if (auto it2 = by_name.find(lldp[j].LocalPortName); it2 != by_name.end()) {
      ci = it2->second;
    }
    if (!ci) continue;
    auto t = target.find(*ci);
    // Several LLDP records on one interface can claim the same CDP record, but only one receives
    // it. Of "Gi0/1" and "Gi0/1.100" it is the first, whichever comes earlier in the list.
    if (t == target.end()) {
      target[*ci] = j;
    } else if (preferAsCDPTarget(lldp[j], lldp[t->second])) {
      t->second = j;
    }
  }
  std::set<size_t> merged;
  for (const auto& [ci, j] : target) {
    const auto& c = cdp[ci];
    // A reference into `lldp`, so appending has to wait until this loop is done: push_back may
    // move the elements.
    auto& l = lldp[j];
    if (l.RemotePlatform.empty()) l.RemotePlatform = c.RemotePlatform;
    // The one field where CDP overrides LLDP; the others are filled only where LLDP left them
    // empty or 0.
    if (!c.SoftwareVersion.empty()) l.SoftwareVersion = c.SoftwareVersion;
    if (l.NativeVLAN == 0 && c.NativeVLAN > 0) l.NativeVLAN = c.NativeVLAN;
    if (l.RemoteSysName.empty()) l.RemoteSysName = c.RemoteSysName;
    if (l.RemoteMgmtIP.empty()) l.RemoteMgmtIP = c.RemoteMgmtIP;
    l.Protocol = "lldp+cdp";
    merged.insert(ci);
  }
  // Guards against adding a CDP record twice when it is found by ifIndex and again by name.
  std::set<size_t> appended;
  for (const auto& [_, ci] : by_if)
    if (!merged.count(ci) && appended.insert(ci).second) lldp.push_back(cdp[ci]);
  for (const auto& [_, ci] : by_name)
    if (!merged.count(ci) && appended.insert(ci).second) lldp.push_back(cdp[ci]);
  return lldp;
}

}  // namespace lantix::snmp
