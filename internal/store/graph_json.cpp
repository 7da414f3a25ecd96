#include "internal/store/graph_json.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/time.h"

namespace lantix::store {

namespace {

// Whether the byte needs more than a copy: a control character, a quote, a backslash
// or the start of a multi-byte sequence.
constexpr bool Special(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// The length of the valid UTF-8 sequence that starts at `s[i]` (a byte of 0x80 or
// more), or 0. Overlong forms, surrogates and code points past U+10FFFF are invalid,
// as is a sequence cut short by the end of the text.
size_t SequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
  const unsigned c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  bool ok() const { return ok_; }

  // The start of a member: a comma before every member but an object's first.
  void key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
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
          ok_ = false;
          return;
        }
        i += n;
        continue;
      }
      out_.append(s.substr(run, i - run));
      escape(c);
      run = ++i;
    }
    out_.append(s.substr(run));
    out_ += '"';
  }

  template <typename T>
  void number(T v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out_.append(buf, end);
  }
  void flag(bool b) { out_.append(b ? "true" : "false"); }

  void time(Time t) {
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
    if (!v) return;
    key(k);
    text(*v);
  }
  template <typename T>
  void numberIfSet(std::string_view k, const std::optional<T>& v) {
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
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const int year = int(ymd.year());
    if (year < 0 || year > 9999) {
      out = FormatRFC3339(t);
      return;
    }
    const hh_mm_ss<nanoseconds> hms{t - day};
    char buf[32];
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
      char digits[9];
      for (int i = 8; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
      }
      int len = 9;
      while (len > 0 && digits[len - 1] == '0') --len;
      buf[n++] = '.';
      for (int i = 0; i < len; ++i) buf[n++] = digits[i];
    }
    buf[n++] = 'Z';
    out.assign(buf, n);
  }

  std::string& out_;
  bool ok_ = true;
  bool first_ = true;
  bool haveTime_ = false;
  Time lastTime_{};
  std::string lastText_;
};

void WriteDevice(Writer& w, const Device& v) {
  w.textMember("id", v.ID);
  w.textMember("router_id", v.RouterID);
  w.textOmitEmpty("system_id", v.SystemID);
  w.textOmitEmpty("hostname", v.Hostname);
  w.textOmitEmpty("dns_name", v.DNSName);
  w.textMember("vendor", v.Vendor);
  w.textMember("device_type", v.DeviceType);
  w.textMember("model", v.Model);
  w.textMember("platform", v.Platform);
  w.textMember("software_version", v.SoftwareVersion);
  w.textOmitEmpty("sys_object_id", v.SysObjectID);
  w.flagMember("is_ospf_abr", v.IsOSPFABR);
  w.flagMember("is_isis_l1l2", v.IsISISL1L2);
  w.flagMember("is_abr", v.IsABR);
  w.flagMember("is_asbr", v.IsASBR);
  w.flagMember("is_collector", v.IsCollector);
  if (!v.ProtocolsSupported.empty()) {
    w.key("protocols_supported");
    w.numbers(v.ProtocolsSupported);
  }
  if (v.CrawlDepth != 0) w.numberMember("crawl_depth", v.CrawlDepth);
  w.timeMember("first_seen", v.FirstSeen);
  w.timeMember("last_seen", v.LastSeen);
  w.timeMember("created_at", v.CreatedAt);
  w.timeMember("updated_at", v.UpdatedAt);
  w.textMember("management_ip", v.ManagementIP);
  w.textMember("management_ip_source", v.ManagementIPSource);
  w.textMember("evidence_source", v.EvidenceSource);
}

void WriteLink(Writer& w, const Link& v) {
  w.textMember("id", v.ID);
  w.textMember("source_device_id", v.SourceDeviceID);
  w.textOmitEmpty("destination_device_id", v.DestDeviceID);
  w.textIfSet("source_interface_id", v.SourceInterfaceID);
  w.textIfSet("destination_interface_id", v.DestInterfaceID);
  w.numberMember("cost_forward", v.CostForward);
  w.numberMember("cost_reverse", v.CostReverse);
  w.textMember("link_type", v.LinkType);
  w.textMember("state", v.State);
  w.textMember("area_id", v.AreaID);
  w.textIfSet("segment_key", v.SegmentKey);
  w.textIfSet("reported_by_collector_id", v.ReportedByCollectorID);
  w.textOmitEmpty("evidence_source", v.EvidenceSource);
  w.timeMember("first_seen", v.FirstSeen);
  w.timeMember("last_seen", v.LastSeen);
  w.timeMember("created_at", v.CreatedAt);
  w.timeMember("updated_at", v.UpdatedAt);
}

void WriteStub(Writer& w, const StubNetwork& v) {
  w.textMember("id", v.ID);
  w.textMember("network", v.Network);
  w.textMember("device_id", v.DeviceID);
  w.numberMember("cost", v.Cost);
  w.textMember("area_id", v.AreaID);
  w.textIfSet("reported_by_collector_id", v.ReportedByCollectorID);
  w.timeMember("first_seen", v.FirstSeen);
  w.timeMember("last_seen", v.LastSeen);
}

void WriteMembership(Writer& w, const DeviceAreaMembership& v) {
  w.textMember("id", v.ID);
  w.textMember("device_id", v.DeviceID);
  w.textMember("area_id", v.AreaID);
  w.textMember("area_label", v.AreaLabel);
  w.textMember("area_type", v.AreaType);
  w.textOmitEmpty("role", v.Role);
  if (v.NoTransit) w.flagMember("no_transit", true);
  w.textOmitEmpty("protocol", v.Protocol);
  w.textOmitEmpty("process_id", v.ProcessID);
  w.textOmitEmpty("protocol_instance_id", v.ProtocolInstanceID);
  w.textOmitEmpty("address_family", v.AddressFamily);
}

void WriteInterface(Writer& w, const Interface& v) {
  w.textMember("id", v.ID);
  w.textMember("device_id", v.DeviceID);
  w.textOmitEmpty("area_id", v.AreaID);
  w.textMember("ip_address", v.IPAddress);
  w.textOmitEmpty("mask", v.Mask);
  w.textOmitEmpty("ipv6_address", v.IPv6Address);
  w.numberIfSet("ipv6_prefix_len", v.IPv6PrefixLen);
  w.textOmitEmpty("peer_id", v.PeerID);
  w.textOmitEmpty("peer_system_id", v.PeerSystemID);
  w.numberMember("cost", v.Cost);
  w.textMember("link_type", v.LinkType);
  w.textOmitEmpty("source", v.Source);
  w.numberIfSet("if_index", v.IfIndex);
  w.textOmitEmpty("if_name", v.IfName);
  w.textOmitEmpty("if_descr", v.IfDescr);
  w.textOmitEmpty("if_alias", v.IfAlias);
  w.numberIfSet("speed_mbps", v.SpeedMbps);
  w.numberIfSet("if_mtu", v.IfMtu);
  w.textOmitEmpty("dns_name", v.DNSName);
  w.numberIfSet("ospf_hello_interval", v.OSPFHelloInterval);
  w.numberIfSet("ospf_dead_interval", v.OSPFDeadInterval);
  w.textOmitEmpty("ospf_auth_type", v.OSPFAuthType);
  w.textOmitEmpty("ospf_network_type", v.OSPFNetworkType);
  w.numberIfSet("isis_hello_interval", v.ISISHelloInterval);
  w.numberIfSet("isis_hold_time", v.ISISHoldTime);
  w.numberIfSet("isis_metric", v.ISISMetric);
  w.textOmitEmpty("isis_circuit_type", v.ISISCircuitType);
  w.textOmitEmpty("isis_level", v.ISISLevel);
  w.numberIfSet("isis_priority", v.ISISPriority);
  w.timeMember("first_seen", v.FirstSeen);
  w.timeMember("last_seen", v.LastSeen);
}

}  // namespace

bool AppendGraphJSON(std::string& out, const TopologyGraph& graph) {
  // About 350 bytes per row of a typical area: the text rarely grows more than once.
  out.reserve(out.size() + 512 * (graph.Devices.size() + graph.Links.size() + graph.StubNetworks.size() +
                                  graph.Interfaces.size()) +
              256 * graph.Memberships.size() + 64);
  Writer w(out);
  w.open();
  w.key("devices");
  w.list(graph.Devices, [&](const Device& d) { WriteDevice(w, d); });
  w.key("links");
  w.list(graph.Links, [&](const Link& l) { WriteLink(w, l); });
  w.key("stub_networks");
  w.list(graph.StubNetworks, [&](const StubNetwork& s) { WriteStub(w, s); });
  if (!graph.Memberships.empty()) {
    w.key("memberships");
    w.list(graph.Memberships, [&](const DeviceAreaMembership& m) { WriteMembership(w, m); });
  }
  if (!graph.Interfaces.empty()) {
    w.key("interfaces");
    w.list(graph.Interfaces, [&](const Interface& i) { WriteInterface(w, i); });
  }
  w.close();
  return w.ok();
}

}  // namespace lantix::store
