#include "internal/engine/snapshot_intake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/bus/json.h"
#include "internal/engine/workers.h"

namespace lantix::engine {
namespace {

// The header agrees with the full decoder on every field the intake reads, and gives
// nothing where the full decoder would fail on a header field.
TEST(SnapshotHeader, AgreesWithTheFullDecoder) {
  struct Case {
    const char* name;
    std::string payload;
    bool header;  // the header is read
  };
  const std::string full =
      R"({"type":"topology.snapshot","timestamp":"2026-01-02T03:04:05Z","collector_id":"c1",)"
      R"("collector_config_version":3,"network":"n","asn":65001,"domain":"d","protocol":"ospfv2",)"
      R"("process_id":"7","address_family":"ipv4","area_id":"0.0.0.1",)"
      R"("devices":[{"router_id":"10.0.0.1"},{"router_id":"10.0.0.2"}],)"
      R"("links":[{"router_a":"10.0.0.1","router_b":"10.0.0.2","cost_a_to_b":1,"cost_b_to_a":1,"type":"p2p","state":"up"}],)"
      R"("stub_networks":null,"topo_hash":18446744073709551615})";
  const std::vector<Case> cases = {
      {"every field", full, true},
      {"numeric process ID", R"({"type":"topology.snapshot","process_id":12,"topo_hash":5})", true},
      {"negative process ID", R"({"type":"topology.snapshot","process_id":-3,"topo_hash":5})", true},
      {"fractional process ID", R"({"type":"topology.snapshot","process_id":1.5,"topo_hash":5})", false},
      {"later duplicate wins", R"({"area_id":"0.0.0.1","area_id":"0.0.0.2","topo_hash":5})", true},
      {"escaped key and value", R"({"are\u0061_id":"0.0.\u0030.9","topo_hash":5})", true},
      {"nulls", R"({"type":null,"devices":null,"links":null,"lsdb_truncated":null,"topo_hash":null})", true},
      {"truncation flag", R"({"type":"topology.snapshot","lsdb_truncated":false,"topo_hash":5})", true},
      {"no hash", R"({"type":"topology.snapshot","devices":[]})", true},
      {"devices of the wrong type", R"({"type":"topology.snapshot","devices":"many","topo_hash":5})", false},
      {"asn too large", R"({"asn":4294967296,"topo_hash":5})", false},
      {"negative hash", R"({"topo_hash":-1})", false},
      {"fractional hash", R"({"topo_hash":1.5})", false},
      {"hash as text", R"({"topo_hash":"5"})", false},
      {"area as a number", R"({"area_id":0,"topo_hash":5})", false},
      {"not an object", R"([1,2])", false},
      {"not JSON", "{not json", false},
      {"cut off inside a list", full.substr(0, full.size() / 2), false},
      {"list with a dangling comma", R"({"devices":[{"router_id":"a"},],"topo_hash":5})", false},
      {"trailing text", full + " x", false},
      {"bad UTF-8", "{\"network\":\"\xff\",\"topo_hash\":5}", false},
  };
  for (const auto& c : cases) for (bool in_place : {false, true}) {
    SCOPED_TRACE(std::string(c.name) + (in_place ? " (in place)" : " (copied)"));
    // In place: the intake's own padded copy of the message; copied: any text.
    auto h = in_place ? readSnapshotHeader(paddedSnapshotCopy(c.payload))
                      : readSnapshotHeader(std::string_view(c.payload));
    ASSERT_EQ(h.has_value(), c.header);
    if (!h) continue;
    auto d = bus::DecodeJSON<bus::TopologySnapshotEvent>(c.payload);
    if (!d) {
      // Only the members the header passes over may be wrong; none is in these cases.
      ADD_FAILURE() << d.error().message();
      continue;
    }
    EXPECT_EQ(h->evt.Type, d->Type);
    EXPECT_EQ(h->evt.CollectorID, d->CollectorID);
    EXPECT_EQ(h->evt.CollectorConfigVersion, d->CollectorConfigVersion);
    EXPECT_EQ(snapshotAreaKey(h->evt), snapshotAreaKey(*d));
    EXPECT_EQ(h->evt.LSDBTruncated, d->LSDBTruncated);
    EXPECT_EQ(h->evt.TopoHash, d->TopoHash);
    EXPECT_EQ(h->devices, d->Devices ? d->Devices->size() : 0);
    EXPECT_EQ(h->links, d->Links ? d->Links->size() : 0);
  }
}

}  // namespace
}  // namespace lantix::engine
