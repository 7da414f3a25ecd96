/*
 * Writes a topology graph as JSON text straight into a string, without building a JSON tree. A
 * table per record type pairs each key with a function that writes it through Writer, and the same
 * table serves both key orders. AppendGraphJSON puts the lists in order, cuts their rows into
 * pieces, lets the caller's thread and, for large graphs, some helpers take pieces from a shared
 * counter, and then joins the texts in sequence. Each piece has its own string and Writer, so the
 * threads share only the counter, the end flag and the graph they read.
 */
#include "internal/store/graph_json.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/base/time.h"
#include "internal/base/work_pool.h"

namespace lantix::store {

namespace {

// Whether the byte needs more than a copy: a control character, a quote, a backslash
// or the start of a multi-byte sequence.
constexpr bool Special(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// The length of the valid UTF-8 sequence that starts at `s[i]` (a byte of 0x80 or
// more), or 0. Overlong forms, surrogates and code points past U+10FFFF are invalid,
// as is a sequence cut short by the end of the text.
size_t SequenceLength(std::string_view s, size_t i) {
  // Past the end this answers 0, which no range below accepts, so a sequence cut short fails the
  // same checks as a wrong byte.
  auto at = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
  const unsigned c = at(0);
  // Lead bytes from 0x80 to 0xC1 match no branch and give 0: continuation bytes cannot start a
  // sequence, and 0xC0 and 0xC1 could only begin overlong forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // Two leads narrow the second byte: 0xE0 to keep out overlong forms, 0xED to keep out
    // surrogates. E2 82 AC passes with the plain range and gives 3; ED A0 80 would be U+D800 and
    // fails, A0 being above 9F.
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // The same narrowing for four bytes: F0 must go on with 0x90 or more to need four bytes at
    // all, and F4 90 would already be U+110000.
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

// Appends JSON tokens to a string it does not own, which must outlive it. It checks no nesting:
// callers pair open() with close() and write exactly one value after each key(). Invalid UTF-8
// does not throw but turns ok() false, and the text written so far is then unfit for use.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  bool ok() const { return ok_; }

  // The start of a member: a comma before every member but an object's first.
  void key(std::string_view k) {
    // One flag is enough for nested objects: open() sets it, and close() clears it, because a
    // closed object is itself a value that the next member must follow with a comma.
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    // The key is copied unescaped, so it must be plain text without quotes, backslashes or control
    // characters.
    out_.append(k);
    out_ += "\":";
  }
  void open() {
    out_ += '{';
    first_ = true;
  }
  void close() {
    out_ += '}';
    first_ = false;
  }

  void text(std::string_view s) {
    out_ += '"';
    // Plain bytes and valid multi-byte sequences stay in the run and are copied in one go; only an
    // escaped byte ends it.
    size_t run = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (!Special(c)) {
        ++i;
        continue;
      }
      if (c >= 0x80) {
        const size_t n = SequenceLength(s, i);
        if (n == 0) {
          // Leaves the string without its closing quote and the pending run uncopied, so the
          // caller has to look at ok() before using the text.
          ok_ = false;
          return;
        }
        i += n;
        continue;
      }
      // For a"b the run a is copied here, the escaped quote follows, and the run starts again at
      // b, which the append after the loop writes.
      out_.append(s.substr(run, i - run));
      escape(c);
      run = ++i;
    }
    out_.append(s.substr(run));
    out_ += '"';
  }

  template <typename T>
  void number(T v) {
    // A 64-bit integer takes at most 20 characters, sign included, so such a value always fits and
    // the error code needs no look.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out_.append(buf, end);
  }
  void flag(bool b) { out_.append(b ? "true" : "false"); }

  void time(Time t) {
    // A time equal to the one before it reuses its text, so a record whose first_seen and
    // created_at match formats it once. Without haveTime_, a first time equal to the default Time
    // would match lastTime_ and come out as an empty string.
    if (!haveTime_ || t != lastTime_) {
      lastTime_ = t;
      haveTime_ = true;
      formatTime(t, lastText_);
    }
    out_ += '"';
    out_.append(lastText_);
    out_ += '"';
  }

  // Members left out when empty, as the records' JSON form leaves them out.
  void textOmitEmpty(std::string_view k, const std::string& v) {
    if (v.empty()) return;
    key(k);
    text(v);
  }
  void textIfSet(std::string_view k, const std::optional<std::string>& v) {
    // Only an absent value is left out: an optional that holds an empty string is written as "",
    // unlike in textOmitEmpty.
    if (!v) return;
    key(k);
    text(*v);
  }
  template <typename T>
  void numberIfSet(std::string_view k, const std::optional<T>& v) {
    // Absence decides, not the value, so a number set to 0 is written.
    if (!v) return;
    key(k);
    number(*v);
  }
  void textMember(std::string_view k, std::string_view v) {
    key(k);
    text(v);
  }
  template <typename T>
  void numberMember(std::string_view k, T v) {
    key(k);
    number(v);
  }
  void flagMember(std::string_view k, bool v) {
    key(k);
    flag(v);
  }
  void timeMember(std::string_view k, Time v) {
    key(k);
    time(v);
  }

  template <typename T>
  void numbers(const std::vector<T>& items) {
    out_ += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      number(items[i]);
    }
    out_ += ']';
  }

  // A list of records, each written by `one`.
  template <typename T, typename F>
  void list(const std::vector<T>& items, F&& one) {
    out_ += '[';
    for (size_t i = 0; i < items.size() && ok_; ++i) {
      if (i) out_ += ',';
      open();
      one(items[i]);
      close();
    }
    out_ += ']';
  }

 private:
  // Takes only what text() sends it: a quote, a backslash or a byte below 0x20. Bytes of 0x80 and
  // up are handled there before this is reached.
  void escape(unsigned char c) {
    switch (c) {
      case '"': out_.append("\\\""); return;
      case '\\': out_.append("\\\\"); return;
      case 0x08: out_.append("\\b"); return;
      case 0x09: out_.append("\\t"); return;
      case 0x0A: out_.append("\\n"); return;
      case 0x0C: out_.append("\\f"); return;
      case 0x0D: out_.append("\\r"); return;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(u, sizeof u);
      }
    }
  }

  // The RFC 3339 form FormatRFC3339 gives, written digit by digit.
  static void formatTime(Time t, std::string& out) {
    using namespace std::chrono;
    // floor rounds towards earlier days, so the time of day below is not negative for moments
    // before 1970: one second before the epoch is 23:59:59 on 1969-12-31.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const int year = int(ymd.year());
    // The digit writer has room for exactly four year digits and no sign, so other years go to the
    // general formatter.
    if (year < 0 || year > 9999) {
      out = FormatRFC3339(t);
      return;
    }
    const hh_mm_ss<nanoseconds> hms{t - day};
    char buf[32];
    // Writes exactly two digits; v must be below 100, which is why the year is split: 2026 becomes
    // 20 and 26.
    auto two = [&](char* p, unsigned v) {
      p[0] = static_cast<char>('0' + v / 10);
      p[1] = static_cast<char>('0' + v % 10);
    };
    two(buf, static_cast<unsigned>(year / 100));
    two(buf + 2, static_cast<unsigned>(year % 100));
    buf[4] = '-';
    two(buf + 5, unsigned(ymd.month()));
    buf[7] = '-';
    two(buf + 8, unsigned(ymd.day()));
    buf[10] = 'T';
    two(buf + 11, static_cast<unsigned>(hms.hours().count()));
    buf[13] = ':';
    two(buf + 14, static_cast<unsigned>(hms.minutes().count()));
    buf[16] = ':';
    two(buf + 17, static_cast<unsigned>(hms.seconds().count()));
    size_t n = 19;
    long long frac = hms.subseconds().count();
    if (frac != 0) {
      // Nine digits with leading zeros kept, filled from the last one backwards: 250000000 ns
      // gives 250000000, and 5 ns gives 000000005.
      char digits[9];
      for (int i = 8; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
      }
      // Trailing zeros are dropped, so 250000000 leaves .25. The fraction is not zero here, so at
      // least one digit remains after the point.
      int len = 9;
      while (len > 0 && digits[len - 1] == '0') --len;
      buf[n++] = '.';
      for (int i = 0; i < len; ++i) buf[n++] = digits[i];
    }
    // The longest text is 19 characters, a point, nine digits and the Z, 30 in all, which the
    // 32-byte buffer holds.
    buf[n++] = 'Z';
    out.assign(buf, n);
  }

  std::string& out_;
  // Goes false at the first invalid text and does not come back, so one look at the end covers
  // everything written.
  bool ok_ = true;
  bool first_ = true;
  bool haveTime_ = false;
  Time lastTime_{};
  std::string lastText_;
};

// A record's members in field order: each writes its key `k` and value, or nothing
// when the field is left out.
template <typename T>
struct Member {
  std::string_view key;
  // A plain function pointer, which a lambda without captures converts to, so the tables can be
  // constexpr. The key is handed in rather than repeated in the lambda, which keeps the sorted key
  // and the written key the same.
  void (*write)(Writer&, std::string_view, const T&);
};

// The sequence of entries is the output order for kFields, so moving one changes the text. Flags
// and the textMember fields are written even when false or empty; the textOmitEmpty ones, the
// protocol list and a crawl depth of 0 leave no key.
constexpr Member<Device> kDeviceMembers[] = {
    {"id", [](Writer& w, std::string_view k, const Device& v) { w.textMember(k, v.ID); }},
    {"router_id", [](Writer& w, std::string_view k, const Device& v) { w.textMember(k, v.RouterID); }},
    {"system_id", [](Writer& w, std::string_view k, const Device& v) { w.textOmitEmpty(k, v.SystemID); }},
    {"hostname", [](Writer& w, std::string_view k, const Device& v) { w.textOmitEmpty(k, v.Hostname); }},
    {"dns_name", [](Writer& w, std::string_view k, const Device& v) { w.textOmitEmpty(k, v.DNSName); }},
    {"vendor", [](Writer& w, std::string_view k, const Device& v) { w.textMember(k, v.Vendor); }},
    {"device_type", [](Writer& w, std::string_view k, const Device& v) { w.textMember(k, v.DeviceType); }},
    {"model", [](Writer& w, std::string_view k, const Device& v) { w.textMember(k, v.Model); }},
    {"platform", [](Writer& w, std::string_view k, const Device& v) { w.textMember(k, v.Platform); }},
    {"software_version", [](Writer& w, std::string_view k, const Device& v) { w.textMember(k, v.SoftwareVersion); }},
    {"sys_object_id", [](Writer& w, std::string_view k, const Device& v) { w.textOmitEmpty(k, v.SysObjectID); }},
    {"is_ospf_abr", [](Writer& w, std::string_view k, const Device& v) { w.flagMember(k, v.IsOSPFABR); }},
    {"is_isis_l1l2", [](Writer& w, std::string_view k, const Device& v) { w.flagMember(k, v.IsISISL1L2); }},
    {"is_abr", [](Writer& w, std::string_view k, const Device& v) { w.flagMember(k, v.IsABR); }},
    {"is_asbr", [](Writer& w, std::string_view k, const Device& v) { w.flagMember(k, v.IsASBR); }},
    {"is_collector", [](Writer& w, std::string_view k, const Device& v) { w.flagMember(k, v.IsCollector); }},
    {"protocols_supported",
     [](Writer& w, std::string_view k, const Device& v) {
       // The test comes before key(), since a key once written has to be followed by a value.
       if (v.ProtocolsSupported.empty()) return;
       w.key(k);
       w.numbers(v.ProtocolsSupported);
     }},
    {"crawl_depth",
     [](Writer& w, std::string_view k, const Device& v) { if (v.CrawlDepth != 0) w.numberMember(k, v.CrawlDepth); }},
    {"first_seen", [](Writer& w, std::string_view k, const Device& v) { w.timeMember(k, v.FirstSeen); }},
    {"last_seen", [](Writer& w, std::string_view k, const Device& v) { w.timeMember(k, v.LastSeen); }},
    {"created_at", [](Writer& w, std::string_view k, const Device& v) { w.timeMember(k, v.CreatedAt); }},
    {"updated_at", [](Writer& w, std::string_view k, const Device& v) { w.timeMember(k, v.UpdatedAt); }},
    {"management_ip", [](Writer& w, std::string_view k, const Device& v) { w.textMember(k, v.ManagementIP); }},
    {"management_ip_source",
     [](Writer& w, std::string_view k, const Device& v) { w.textMember(k, v.ManagementIPSource); }},
    {"evidence_source", [](Writer& w, std::string_view k, const Device& v) { w.textMember(k, v.EvidenceSource); }},
};

// The two ends differ in how they are left out: an empty destination device ID drops its key,
// while an interface ID drops it only when unset. Both costs are written even when 0.
constexpr Member<Link> kLinkMembers[] = {
    {"id", [](Writer& w, std::string_view k, const Link& v) { w.textMember(k, v.ID); }},
    {"source_device_id", [](Writer& w, std::string_view k, const Link& v) { w.textMember(k, v.SourceDeviceID); }},
    {"destination_device_id", [](Writer& w, std::string_view k, const Link& v) { w.textOmitEmpty(k, v.DestDeviceID); }},
    {"source_interface_id", [](Writer& w, std::string_view k, const Link& v) { w.textIfSet(k, v.SourceInterfaceID); }},
    {"destination_interface_id",
     [](Writer& w, std::string_view k, const Link& v) { w.textIfSet(k, v.DestInterfaceID); }},
    {"cost_forward", [](Writer& w, std::string_view k, const Link& v) { w.numberMember(k, v.CostForward); }},
    {"cost_reverse", [](Writer& w, std::string_view k, const Link& v) { w.numberMember(k, v.CostReverse); }},
    {"link_type", [](Writer& w, std::string_view k, const Link& v) { w.textMember(k, v.LinkType); }},
    {"state", [](Writer& w, std::string_view k, const Link& v) { w.textMember(k, v.State); }},
    {"area_id", [](Writer& w, std::string_view k, const Link& v) { w.textMember(k, v.AreaID); }},
    {"segment_key", [](Writer& w, std::string_view k, const Link& v) { w.textIfSet(k, v.SegmentKey); }},
    {"reported_by_collector_id",
     [](Writer& w, std::string_view k, const Link& v) { w.textIfSet(k, v.ReportedByCollectorID); }},
    {"evidence_source", [](Writer& w, std::string_view k, const Link& v) { w.textOmitEmpty(k, v.EvidenceSource); }},
    {"first_seen", [](Writer& w, std::string_view k, const Link& v) { w.timeMember(k, v.FirstSeen); }},
    {"last_seen", [](Writer& w, std::string_view k, const Link& v) { w.timeMember(k, v.LastSeen); }},
    {"created_at", [](Writer& w, std::string_view k, const Link& v) { w.timeMember(k, v.CreatedAt); }},
    {"updated_at", [](Writer& w, std::string_view k, const Link& v) { w.timeMember(k, v.UpdatedAt); }},
};

// The reporting collector is the only member that can be missing; a cost of 0 is written.
constexpr Member<StubNetwork> kStubMembers[] = {
    {"id", [](Writer& w, std::string_view k, const StubNetwork& v) { w.textMember(k, v.ID); }},
    {"network", [](Writer& w, std::string_view k, const StubNetwork& v) { w.textMember(k, v.Network); }},
    {"device_id", [](Writer& w, std::string_view k, const StubNetwork& v) { w.textMember(k, v.DeviceID); }},
    {"cost", [](Writer& w, std::string_view k, const StubNetwork& v) { w.numberMember(k, v.Cost); }},
    {"area_id", [](Writer& w, std::string_view k, const StubNetwork& v) { w.textMember(k, v.AreaID); }},
    {"reported_by_collector_id",
     [](Writer& w, std::string_view k, const StubNetwork& v) { w.textIfSet(k, v.ReportedByCollectorID); }},
    {"first_seen", [](Writer& w, std::string_view k, const StubNetwork& v) { w.timeMember(k, v.FirstSeen); }},
    {"last_seen", [](Writer& w, std::string_view k, const StubNetwork& v) { w.timeMember(k, v.LastSeen); }},
};

// no_transit is written only as true, so a reader has to take a missing key as false.
constexpr Member<DeviceAreaMembership> kMembershipMembers[] = {
    {"id", [](Writer& w, std::string_view k, const DeviceAreaMembership& v) { w.textMember(k, v.ID); }},
    {"device_id", [](Writer& w, std::string_view k, const DeviceAreaMembership& v) { w.textMember(k, v.DeviceID); }},
    {"area_id", [](Writer& w, std::string_view k, const DeviceAreaMembership& v) { w.textMember(k, v.AreaID); }},
    {"area_label", [](Writer& w, std::string_view k, const DeviceAreaMembership& v) { w.textMember(k, v.AreaLabel); }},
    {"area_type", [](Writer& w, std::string_view k, const DeviceAreaMembership& v) { w.textMember(k, v.AreaType); }},
    {"role", [](Writer& w, std::string_view k, const DeviceAreaMembership& v) { w.textOmitEmpty(k, v.Role); }},
    {"no_transit",
     [](Writer& w, std::string_view k, const DeviceAreaMembership& v) { if (v.NoTransit) w.flagMember(k, true); }},
    {"protocol", [](Writer& w, std::string_view k, const DeviceAreaMembership& v) { w.textOmitEmpty(k, v.Protocol); }},
    {"process_id",
     [](Writer& w, std::string_view k, const DeviceAreaMembership& v) { w.textOmitEmpty(k, v.ProcessID); }},
    {"protocol_instance_id",
     [](Writer& w, std::string_view k, const DeviceAreaMembership& v) { w.textOmitEmpty(k, v.ProtocolInstanceID); }},
    {"address_family",
     [](Writer& w, std::string_view k, const DeviceAreaMembership& v) { w.textOmitEmpty(k, v.AddressFamily); }},
};

// Most numbers here are optionals, so an unknown value leaves no key while a known 0 is written;
// cost is a plain number and is written in any case.
constexpr Member<Interface> kInterfaceMembers[] = {
    {"id", [](Writer& w, std::string_view k, const Interface& v) { w.textMember(k, v.ID); }},
    {"device_id", [](Writer& w, std::string_view k, const Interface& v) { w.textMember(k, v.DeviceID); }},
    {"area_id", [](Writer& w, std::string_view k, const Interface& v) { w.textOmitEmpty(k, v.AreaID); }},
    {"ip_address", [](Writer& w, std::string_view k, const Interface& v) { w.textMember(k, v.IPAddress); }},
    {"mask", [](Writer& w, std::string_view k, const Interface& v) { w.textOmitEmpty(k, v.Mask); }},
    {"ipv6_address", [](Writer& w, std::string_view k, const Interface& v) { w.textOmitEmpty(k, v.IPv6Address); }},
    {"ipv6_prefix_len", [](Writer& w, std::string_view k, const Interface& v) { w.numberIfSet(k, v.IPv6PrefixLen); }},
    {"peer_id", [](Writer& w, std::string_view k, const Interface& v) { w.textOmitEmpty(k, v.PeerID); }},
    {"peer_system_id", [](Writer& w, std::string_view k, const Interface& v) { w.textOmitEmpty(k, v.PeerSystemID); }},
    {"cost", [](Writer& w, std::string_view k, const Interface& v) { w.numberMember(k, v.Cost); }},
    {"link_type", [](Writer& w, std::string_view k, const Interface& v) { w.textMember(k, v.LinkType); }},
    {"source", [](Writer& w, std::string_view k, const Interface& v) { w.textOmitEmpty(k, v.Source); }},
    {"if_index", [](Writer& w, std::string_view k, const Interface& v) { w.numberIfSet(k, v.IfIndex); }},
    {"if_name", [](Writer& w, std::string_view k, const Interface& v) { w.textOmitEmpty(k, v.IfName); }},
    {"if_descr", [](Writer& w, std::string_view k, const Interface& v) { w.textOmitEmpty(k, v.IfDescr); }},
    {"if_alias", [](Writer& w, std::string_view k, const Interface& v) { w.textOmitEmpty(k, v.IfAlias); }},
    {"speed_mbps", [](Writer& w, std::string_view k, const Interface& v) { w.numberIfSet(k, v.SpeedMbps); }},
    {"if_mtu", [](Writer& w, std::string_view k, const Interface& v) { w.numberIfSet(k, v.IfMtu); }},
    {"dns_name", [](Writer& w, std::string_view k, const Interface& v) { w.textOmitEmpty(k, v.DNSName); }},
    {"ospf_hello_interval",
     [](Writer& w, std::string_view k, const Interface& v) { w.numberIfSet(k, v.OSPFHelloInterval); }},
    {"ospf_dead_interval",
     [](Writer& w, std::string_view k, const Interface& v) { w.numberIfSet(k, v.OSPFDeadInterval); }},
    {"ospf_auth_type", [](Writer& w, std::string_view k, const Interface& v) { w.textOmitEmpty(k, v.OSPFAuthType); }},
    {"ospf_network_type",
     [](Writer& w, std::string_view k, const Interface& v) { w.textOmitEmpty(k, v.OSPFNetworkType); }},
    {"isis_hello_interval",
     [](Writer& w, std::string_view k, const Interface& v) { w.numberIfSet(k, v.ISISHelloInterval); }},
    {"isis_hold_time", [](Writer& w, std::string_view k, const Interface& v) { w.numberIfSet(k, v.ISISHoldTime); }},
    {"isis_metric", [](Writer& w, std::string_view k, const Interface& v) { w.numberIfSet(k, v.ISISMetric); }},
    {"isis_circuit_type",
     [](Writer& w, std::string_view k, const Interface& v) { w.textOmitEmpty(k, v.ISISCircuitType); }},
    {"isis_level", [](Writer& w, std::string_view k, const Interface& v) { w.textOmitEmpty(k, v.ISISLevel); }},
    {"isis_priority", [](Writer& w, std::string_view k, const Interface& v) { w.numberIfSet(k, v.ISISPriority); }},
    {"first_seen", [](Writer& w, std::string_view k, const Interface& v) { w.timeMember(k, v.FirstSeen); }},
    {"last_seen", [](Writer& w, std::string_view k, const Interface& v) { w.timeMember(k, v.LastSeen); }},
};

// The positions of `members` in stored order (shorter keys first, then byte-wise).
template <typename T, size_t N>
std::array<size_t, N> StoredOrder(const Member<T> (&members)[N]) {
  std::array<size_t, N> order;
  for (size_t i = 0; i < N; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const std::string_view x = members[a].key, y = members[b].key;
    // For stub networks this gives id, cost, area_id, network, device_id, last_seen and so on:
    // length decides first, and bytes only between keys of equal length. Keys within a table
    // differ, so the unstable sort has no ties to settle.
    return x.size() != y.size() ? x.size() < y.size() : x < y;
  });
  return order;
}

// Writes one record's members in the order asked for.
template <typename T, size_t N>
void WriteRecord(Writer& w, const T& v, const Member<T> (&members)[N], GraphKeyOrder order) {
  if (order == GraphKeyOrder::kFields) {
    for (const auto& m : members) m.write(w, m.key, v);
    return;
  }
  // Worked out on the first call for a given T and N and then reused; the language initialises a
  // local static once even when several threads arrive together. The order belongs to the type and
  // table length, not to the table passed, so it holds as long as a record type has a single
  // table.
  static const std::array<size_t, N> stored = StoredOrder(members);
  // Members that are left out are still called and simply write nothing, so no gap or stray comma
  // appears.
  for (size_t i : stored) members[i].write(w, members[i].key, v);
}


// Rows from which a record's lists are written by several threads: below it a thread
// costs more than it saves.
constexpr size_t kParallelRows = 2000;
// Threads for one record, the caller's own included.
constexpr size_t kMaxThreads = 4;

// One list of the record: its key, and the text of rows [from, to) written by `write`
// into a piece of its own.
struct ListPart {
  std::string_view key;
  size_t rows = 0;
  // Each list's WriteRows instance has this one signature, because the field and the member table
  // are template arguments; lists of different record types can therefore sit in one vector.
  bool (*write)(std::string&, const TopologyGraph&, size_t, size_t, GraphKeyOrder) = nullptr;
};

// The rows [from, to) of the list `items` of `graph`, comma-separated, without the
// brackets; false when a text is not UTF-8.
template <typename T, size_t N, const std::vector<T> TopologyGraph::*items, const Member<T> (&members)[N]>
bool WriteRows(std::string& out, const TopologyGraph& graph, size_t from, size_t to, GraphKeyOrder order) {
  // The graph is only read, and the Writer made for this call keeps its comma flag, cached time
  // and error state apart from those of other pieces.
  const std::vector<T>& rows = graph.*items;
  Writer w(out);
  for (size_t i = from; i < to && w.ok(); ++i) {
    // The comma goes between rows of this range only; a piece neither starts nor ends with one,
    // and the join adds those between pieces.
    if (i != from) out += ',';
    w.open();
    WriteRecord(w, rows[i], members, order);
    w.close();
  }
  return w.ok();
}

}  // namespace

// Appends the graph as one JSON object and tells whether the text can be used. If the context
// ended, nothing has been appended. If a text was not UTF-8, the outer brackets are there but a
// piece inside is cut short, so on false the caller must drop whatever was added to out.
bool AppendGraphJSON(std::string& out, const TopologyGraph& graph, GraphKeyOrder order, const Context& ctx) {
  // About 350 bytes per row of a typical area: the text rarely grows more than once.
  const size_t rows = graph.Devices.size() + graph.Links.size() + graph.StubNetworks.size() +
                      graph.Interfaces.size() + graph.Memberships.size();
  // Memberships count half as much as other rows: 10 rows with 2 memberships reserve 512 * 8 + 256
  // * 2 + 64 = 4672 bytes. This is only an estimate; the string still grows if the text is longer.
  out.reserve(out.size() + 512 * (rows - graph.Memberships.size()) + 256 * graph.Memberships.size() + 64);

  const ListPart devices{"devices", graph.Devices.size(), WriteRows<Device, std::size(kDeviceMembers), &TopologyGraph::Devices, kDeviceMembers>};
  const ListPart links{"links", graph.Links.size(), WriteRows<Link, std::size(kLinkMembers), &TopologyGraph::Links, kLinkMembers>};
  const ListPart stubs{"stub_networks", graph.StubNetworks.size(),
                       WriteRows<StubNetwork, std::size(kStubMembers), &TopologyGraph::StubNetworks, kStubMembers>};
  const ListPart memberships{
      "memberships", graph.Memberships.size(),
      WriteRows<DeviceAreaMembership, std::size(kMembershipMembers), &TopologyGraph::Memberships, kMembershipMembers>};
  const ListPart interfaces{"interfaces", graph.Interfaces.size(),
                            WriteRows<Interface, std::size(kInterfaceMembers), &TopologyGraph::Interfaces, kInterfaceMembers>};
  // Memberships and interfaces are left out when empty, the other lists never.
  std::vector<ListPart> lists;
  if (order == GraphKeyOrder::kFields) {
    // An empty list among these three is still written as [], so a reader finds its key even for
    // an empty graph.
    lists = {devices, links, stubs};
    if (memberships.rows) lists.push_back(memberships);
    if (interfaces.rows) lists.push_back(interfaces);
  } else {
    // "links", "devices", "interfaces", "memberships", "stub_networks".
    lists = {links, devices};
    // The lists follow the same rule as the keys inside a record, shorter names first, so
    // interfaces comes before memberships here and after it in field order.
    if (interfaces.rows) lists.push_back(interfaces);
    if (memberships.rows) lists.push_back(memberships);
    lists.push_back(stubs);
  }

  // The rows cut into pieces of about equal count, in text order; a large record's
  // pieces (several per thread, so that a slow one holds no thread up long) are
  // written by several threads at once and joined after.
  struct Piece {
    // list is an index into lists, and the rows run from `from` up to but not including `to`. A
    // piece is written by the one thread that took its index, so text and ok need no lock.
    size_t list, from, to;
    std::string text;
    bool ok = true;
  };
  // Sized by the cores this process may run on, not those of the machine.
  const size_t threads = rows >= kParallelRows ? std::min(kMaxThreads, processorCount()) : 1;
  // About four pieces per thread, rounded up: 2200 rows on 4 threads give (2200 + 15) / 16 = 138
  // rows each. With one thread a piece is as large as the whole graph, so every non-empty list is
  // one piece. The lower bound keeps the step of the loop below from being 0.
  const size_t per = threads > 1 ? std::max<size_t>(1, (rows + 4 * threads - 1) / (4 * threads)) : std::max<size_t>(1, rows);
  std::vector<Piece> pieces;
  for (size_t l = 0; l < lists.size(); ++l) {
    // A piece does not cross from one list into the next, so there can be a few more than planned:
    // 1500 devices and 700 links at 138 rows make 11 and 6 pieces, the last of them with 10 rows.
    // The join relies on this push order.
    for (size_t from = 0; from < lists[l].rows; from += per) pieces.push_back({l, from, std::min(lists[l].rows, from + per), {}});
  }
  auto write = [&](Piece& p) {
    // Reserved up front so that the text seldom moves while it grows; 138 rows take 70656 bytes.
    p.text.reserve(512 * (p.to - p.from));
    p.ok = lists[p.list].write(p.text, graph, p.from, p.to, order);
  };
  // A record of a whole network is written for seconds: the pieces stop being taken
  // once the caller's context ends, and the text is then refused as incomplete.
  std::atomic<bool> ended{false};
  // The next piece to take. fetch_add gives each index to one thread only, and indexes past the
  // end just stop the loop.
  std::atomic<size_t> next{0};
  auto drain = [&] {
    for (size_t i; (i = next.fetch_add(1)) < pieces.size();) {
      // Looked at before each piece, so a piece already begun is finished. An index taken here but
      // not written is lost to the other threads, which is why the whole text is refused. If the
      // context ends after the last piece was taken, the text is still completed.
      if (ctx.Done()) {
        ended = true;
        return;
      }
      write(pieces[i]);
    }
  };
  if (threads > 1 && pieces.size() > 1) {
    std::vector<RequestThread> helpers;
    try {
      // Counts from 1 because the calling thread is one of the writers, so 4 threads mean 3
      // helpers.
      for (size_t t = 1; t < threads; ++t) helpers.emplace_back(ctx, drain);
    } catch (const std::system_error&) {
      // No thread to be had: the pieces are written by those that started.
    }
    // The caller works too, so the pieces get written even when no helper could be started.
    drain();
    // The join has to come before ended and the pieces are read: until then a helper may still be
    // writing into them.
    helpers.clear();  // joins
  } else {
    drain();
  }
  if (ended) return false;

  bool ok = true;
  out += '{';
  // Runs through all pieces once and is not reset per list; this works because the pieces were
  // pushed list by list with rows ascending.
  size_t at = 0;
  for (size_t l = 0; l < lists.size(); ++l) {
    if (l) out += ',';
    out += '"';
    out.append(lists[l].key);
    out += "\":[";
    // A list without rows has no piece, so the loop ends at once and the list comes out as [].
    for (bool first = true; at < pieces.size() && pieces[at].list == l; ++at, first = false) {
      if (!first) out += ',';
      out.append(pieces[at].text);
      // A failed piece does not stop the join; it only makes the result false.
      ok = ok && pieces[at].ok;
    }
    out += ']';
  }
  out += '}';
  return ok;
}

}  // namespace lantix::store
