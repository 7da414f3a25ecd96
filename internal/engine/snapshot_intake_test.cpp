#include "internal/engine/snapshot_intake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/bus/json.h"
#include "internal/engine/workers.h"

namespace lantix::engine {
namespace {

// Both header readers agree with the full decoder on every field the intake reads.
// The walk gives nothing where the full decoder would fail on a header field (what
// lies inside the lists is left to the full decode, as for the reader of the ends); the
// reader of the two ends gives nothing unless the text is laid out as the publisher
// writes it (scalars, the device list first, plain scalars behind the lists).
TEST(SnapshotHeader, AgreesWithTheFullDecoder) {
  struct Case {
    const char* name;
    std::string payload;
    bool walk;  // readSnapshotHeader reads it
    bool ends;  // readSnapshotHeaderEnds reads it
  };
  const std::string head =
      R"({"type":"topology.snapshot","timestamp":"2026-01-02T03:04:05Z","collector_id":"c1",)"
      R"("collector_config_version":3,"network":"n","asn":65001,"domain":"d","protocol":"ospfv2",)"
      R"("process_id":"7","address_family":"ipv4","area_id":"0.0.0.1",)";
  const std::string lists =
      R"("devices":[{"router_id":"10.0.0.1"},{"router_id":"10.0.0.2","topo_hash":9}],)"
      R"("links":[{"router_a":"10.0.0.1","router_b":"10.0.0.2","cost_a_to_b":1,"cost_b_to_a":1,"type":"p2p","state":"up"}],)"
      R"("stub_networks":null,)";
  const std::string full = head + lists + R"("topo_hash":18446744073709551615})";
  // The publisher's own encoding of an event with every list and the counters behind them.
  bus::TopologySnapshotEvent published;
  published.Type = std::string(bus::kTopologySnapshotType);
  published.CollectorID = "c\"1\\";
  published.Network = "n";
  published.ASN = 65001;
  published.Protocol = "ospfv2";
  published.ProcessID = FlexProcessID("7");
  published.AreaID = "0.0.0.1";
  published.Devices.emplace(1);
  (*published.Devices)[0].RouterID = "10.0.0.1";
  (*published.Devices)[0].Hostname = "}]\",\"topo_hash\":1}";
  published.Links.emplace();
  published.LSDBLSACount = 12;
  published.TopoHash = 77;
  const std::vector<Case> cases = {
      {"every field", full, true, true},
      {"as the publisher writes it", bus::EncodeJSON(published), true, true},
      {"spaces between the tokens", " {\n \"type\" : \"topology.snapshot\" , \"devices\" : [ ] ,\n \"lsdb_lsa_count\" : 3 ,"
                                    " \"topo_hash\" : 5 }\n ", true, true},
      {"no scalar ahead of the lists", R"({"devices":[{"router_id":"a"}],"topo_hash":5})", true, true},
      {"hash behind a string member", head + lists + R"("note":"x","topo_hash":5})", true, true},
      {"truncation flag behind the lists", head + lists + R"("lsdb_truncated":true,"topo_hash":5})", true, true},
      {"hash only inside a device", head + R"("devices":[{"topo_hash":5}]})", true, false},
      {"key with an escape behind the lists", head + lists + R"("topo_\u0068ash":5})", true, false},
      {"device list not first", head + R"("links":[],"devices":[{"router_id":"a"}],"topo_hash":5})", true, false},
      {"device list repeated behind", head + lists + R"("devices":null,"topo_hash":5})", true, false},
      {"device list null", head + R"("devices":null,"links":[],"topo_hash":5})", true, false},
      {"no list", R"({"type":"topology.snapshot","process_id":12,"topo_hash":5})", true, false},
      {"numeric process ID", R"({"type":"topology.snapshot","process_id":12,"devices":[],"topo_hash":5})", true, true},
      {"negative process ID", R"({"type":"topology.snapshot","process_id":-3,"devices":[],"topo_hash":5})", true, true},
      {"fractional process ID", R"({"type":"topology.snapshot","process_id":1.5,"devices":[],"topo_hash":5})", false,
       false},
      {"later duplicate wins", R"({"area_id":"0.0.0.1","area_id":"0.0.0.2","devices":[],"topo_hash":5})", true, true},
      {"escaped key and value", R"({"are\u0061_id":"0.0.\u0030.9","devices":[],"topo_hash":5})", true, true},
      {"nulls", R"({"type":null,"devices":null,"links":null,"lsdb_truncated":null,"topo_hash":null})", true, false},
      {"no hash", R"({"type":"topology.snapshot","devices":[]})", true, false},
      {"devices of the wrong type", R"({"type":"topology.snapshot","devices":"many","topo_hash":5})", false, false},
      {"devices an object", R"({"type":"topology.snapshot","devices":{},"topo_hash":5})", false, false},
      {"asn too large", R"({"asn":4294967296,"devices":[],"topo_hash":5})", false, false},
      {"negative hash", R"({"devices":[],"topo_hash":-1})", false, false},
      {"fractional hash", R"({"devices":[],"topo_hash":1.5})", false, false},
      {"hash as text", R"({"devices":[],"topo_hash":"5"})", false, false},
      {"hash misspelt as a literal", R"({"devices":[],"topo_hash":tru})", false, false},
      {"area as a number", R"({"area_id":0,"devices":[],"topo_hash":5})", false, false},
      {"not an object", R"([1,2])", false, false},
      {"not JSON", "{not json", false, false},
      {"cut off inside a list", full.substr(0, full.size() / 2), false, false},
      {"cut off in the hash", full.substr(0, full.size() - 3), false, false},
      {"list with a dangling comma", R"({"devices":[{"router_id":"a"},],"topo_hash":5})", true, true},
      {"trailing text", full + " x", false, false},
      {"bad UTF-8 in the header", "{\"network\":\"\xff\",\"devices\":[],\"topo_hash\":5}", false, false},
  };
  for (const auto& c : cases) {
    auto d = bus::DecodeJSON<bus::TopologySnapshotEvent>(c.payload);
    const auto check = [&](const std::optional<snapshotHeader>& h, bool expected) {
      ASSERT_EQ(h.has_value(), expected);
      if (!h) return;
      if (!d) {
        // Only the members the readers pass over may be wrong (the dangling comma).
        EXPECT_STREQ(c.name, "list with a dangling comma") << d.error().message();
        return;
      }
      EXPECT_EQ(h->evt.Type, d->Type);
      EXPECT_EQ(h->evt.CollectorID, d->CollectorID);
      EXPECT_EQ(h->evt.CollectorConfigVersion, d->CollectorConfigVersion);
      EXPECT_EQ(snapshotAreaKey(h->evt), snapshotAreaKey(*d));
      EXPECT_EQ(h->evt.LSDBTruncated, d->LSDBTruncated);
      EXPECT_EQ(h->evt.TopoHash, d->TopoHash);
      EXPECT_EQ(h->hasDevices, d->Devices && !d->Devices->empty());
    };
    for (bool in_place : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (in_place ? " (walk, in place)" : " (walk, copied)"));
      // In place: the intake's own padded copy of the message; copied: any text.
      check(in_place ? readSnapshotHeader(paddedSnapshotCopy(c.payload)) : readSnapshotHeader(std::string_view(c.payload)),
            c.walk);
    }
    SCOPED_TRACE(std::string(c.name) + " (ends)");
    check(readSnapshotHeaderEnds(c.payload), c.ends);
  }
}

}  // namespace
}  // namespace lantix::engine
