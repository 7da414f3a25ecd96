/*
 * Reduces a topology to one 64-bit number by hashing one text line per element and adding up the
 * results. HashTopology feeds each element's fields, in a fixed order, to a LineHash that starts
 * with the tag of the element's kind. Because the line hashes are added, the order of elements has
 * no effect, but the order of fields within a line does.
 */
#include "internal/topology/hash.h"

#include <charconv>
#include <string_view>

#include "internal/base/fnv.h"
#include "internal/bus/json.h"

namespace lantix::topology {
namespace {

// One line's FNV-1a 64-bit state, fed field by field so that no line is built.
class LineHash {
 public:
  // The tag goes in first, so elements of different kinds with equal fields still start from
  // different states.
  explicit LineHash(std::string_view tag) { Text(tag); }

  LineHash& Text(std::string_view s) {
    h_.Bytes(s);
    return *this;
  }
  LineHash& Bool(bool b) { return Text(b ? std::string_view("true") : std::string_view("false")); }
  template <typename T>
  LineHash& Int(T v) {
    // The longest 64-bit decimal has 20 characters, sign included, so the conversion cannot run
    // out of room and `ec` needs no check.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return Text(std::string_view(buf, static_cast<size_t>(end - buf)));
  }
  uint64_t Sum() const { return h_.Sum(); }

 private:
  FNV1a64Hasher h_;
};

}  // namespace

uint64_t HashTopology(const Topology& t) {
  // Unsigned addition wraps, which gives the sum modulo 2^64.
  uint64_t sum = 0;
  for (const auto& d : t.Devices) {
    sum += LineHash("D")
               .Text(d.RouterID)
               .Text(d.SystemID)
               .Text(d.Hostname)
               .Text(d.ManagementIP)
               .Text(d.ManagementIPSource)
               .Text(d.Flags)
               .Bool(d.IsOSPFABR)
               .Bool(d.IsISISL1L2)
               .Bool(d.IsABR)
               .Bool(d.IsASBR)
               .Int(d.Links)
               .Bool(d.Isolated)
               .Bool(d.NoTransit)
               .Sum();
  }
  for (const auto& l : t.Links) {
    sum += LineHash("L")
               .Text(l.RouterA)
               .Text(l.RouterB)
               .Int(l.CostAtoB)
               .Int(l.CostBtoA)
               .Text(l.Type)
               .Text(l.State)
               .Sum();
  }
  for (const auto& s : t.StubNetworks) {
    sum += LineHash("S").Text(s.Network).Text(s.Router).Int(s.Cost).Sum();
  }
  for (const auto& r : t.InterAreaRoutes) {
    sum += LineHash("I").Text(r.Network).Text(r.AdvRouter).Int(r.Metric).Sum();
  }
  for (const auto& a : t.ASBREntries) {
    sum += LineHash("A").Text(a.ASBRID).Text(a.AdvRouter).Int(a.Metric).Sum();
  }
  for (const auto& e : t.ExternalRoutes) {
    // MetricType is converted to unsigned so that it enters as decimal digits: type 2 adds "2".
    sum += LineHash("E")
               .Text(e.Network)
               .Text(e.AdvRouter)
               .Int(static_cast<unsigned>(e.MetricType))
               .Int(e.Metric)
               .Text(e.FwdAddr)
               .Int(e.Tag)
               .Bool(e.IsNSSA)
               .Sum();
  }
  for (const auto& i : t.Interfaces) {
    sum += LineHash("F")
               .Text(i.RouterID)
               .Text(i.IPAddress)
               .Text(i.Mask)
               .Text(i.PeerID)
               .Int(i.Cost)
               .Text(i.LinkType)
               .Sum();
  }
  for (const auto& [key, record] : t.SRv6) {
    LineHash line("SRv6:");
    line.Text(key).Text(":");
    // An entry without a record still counts, through its key and "null".
    if (record) {
      // The encoder's exact bytes enter the hash, so a change to the JSON of a record changes the
      // hash as well.
      line.Text(bus::EncodeJSON(*record));
    } else {
      line.Text("null");
    }
    sum += line.Sum();
  }
  return sum;
}

}  // namespace lantix::topology
