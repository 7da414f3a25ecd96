// The reads and writes the SNMP poller makes in bulk, and the per-network enrichment
// figures shown next to them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/store/postgres/hierarchy_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::Chain;
using testing::HierarchyTest;

// Helpers write rows straight to the tables, so a test can set states such as "polled 7200 seconds
// ago". The ASSERT macros inside the void helpers leave only the helper, and the test body runs on
// after a failed insert.
class SNMPPollerReadsTest : public HierarchyTest {
 protected:
  std::string Device(const std::string& router_id, bool collector = false) {
    auto row = store_->QueryRow(bg,
                                "INSERT INTO device (router_id, hostname, is_collector) VALUES ($1::inet, $2, $3) "
                                "ON CONFLICT (router_id) DO UPDATE SET is_collector = EXCLUDED.is_collector "
                                "RETURNING id::text",
                                Args(router_id, Unique("dev"), collector));
    EXPECT_TRUE(row) << row.error().message();
    std::string id;
    EXPECT_TRUE(row->Scan(id));
    return id;
  }
  void Member(const std::string& device, const std::string& area) {
    ASSERT_TRUE(store_->Exec(bg, "INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)",
                             Args(device, area)));
  }
  // A target with its poll status set in SQL: `poll_ago` and `disc_ago` in seconds,
  // negative for never.
  void Target(const std::string& device, bool enabled, int failures, int poll_ago, int disc_ago) {
    // The interval is fixed at 300 seconds, so a poll counts as recent for 2 × 300 = 600 seconds:
    // a poll_ago of 60 is fresh, 7200 is not.
    ASSERT_TRUE(store_->Exec(
        bg,
        "INSERT INTO snmp_target (device_id, hostname, enabled, consecutive_failures, effective_interval_seconds, "
        "last_poll_at, last_discovery_at) VALUES ($1::uuid, '198.18.0.1', $2, $3, 300, "
        "CASE WHEN $4 < 0 THEN NULL ELSE NOW() - make_interval(secs => $4) END, "
        "CASE WHEN $5 < 0 THEN NULL ELSE NOW() - make_interval(secs => $5) END)",
        Args(device, enabled, failures, poll_ago, disc_ago)));
  }
  // The counter is static, so addresses keep advancing across the tests of one process, while the
  // second octet (100 to 199) comes from the process ID. The last octet runs from 1 to 250: n =
  // 249 gives 0.250 at the end, n = 250 gives 1.1.
  std::string Addr() {
    static int n = 0;
    ++n;
    return fmt::format("10.{}.{}.{}", 100 + getpid() % 100, n / 250, n % 250 + 1);
  }
};

TEST_F(SNMPPollerReadsTest, EnrichmentSummaryOnSeededRows) {
  Chain c = MakeChain();
  // A router polled a minute ago, one never polled (stale), one failing, one disabled,
  // a layer-2-only switch discovered recently, a synthetic ID and a collector.
  std::string polled = Device(Addr()), never = Device(Addr()), failing = Device(Addr()), off = Device(Addr());
  std::string sw = Device(Addr()), synthetic = Device("198.19.4.1"), coll = Device(Addr(), true);
  // The switch is left out on purpose: an area membership is what makes a target count as a
  // router, and the switch joins the network only through the layer-2 table below.
  for (const auto& d : {polled, never, failing, off, synthetic, coll}) Member(d, c.area.ID);
  ASSERT_TRUE(store_->Exec(bg, "INSERT INTO device_network_membership (device_id, network_id) VALUES ($1::uuid, $2::uuid)",
                           Args(sw, c.network.ID)));
  Target(polled, true, 0, 60, -1);
  Target(never, true, 0, -1, -1);
  // Polled 30 seconds ago, yet it must land in errored: a failure count above zero outranks a
  // recent poll.
  Target(failing, true, 2, 30, -1);
  Target(off, false, 0, -1, -1);
  Target(sw, true, 0, 7200, 3600);  // polled long ago, discovered within 2 × 6 h
  Target(synthetic, true, 0, 10, -1);
  // One neighbor resolved to a known device and one with no remote device, which is also hidden.
  // The pair shows that hidden rows are counted and that only the NULL one is unresolved.
  ASSERT_TRUE(store_->Exec(bg,
                           "INSERT INTO l2_neighbor (local_device_id, local_port_name, remote_chassis_id, "
                           "remote_port_id, protocol, network_id, remote_device_id, hidden) VALUES "
                           "($1::uuid, 'Gi0/1', 'aa', 'p1', 'lldp', $2::uuid, $3::uuid, false), "
                           "($1::uuid, 'Gi0/2', 'bb', 'p2', 'lldp', $2::uuid, NULL, true)",
                           Args(sw, c.network.ID, polled)));

  auto s = store_->GetNetworkEnrichmentSummary(bg, c.network.ID);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->NetworkID, c.network.ID);
  // Seven devices were made; taking away the synthetic ID and the collector leaves the four
  // routers and the switch.
  EXPECT_EQ(s->TotalDevices, 5) << "the synthetic ID and the collector are left out";
  EXPECT_EQ(s->DevicesWithSNMP, 6) << "the synthetic device's target still counts";
  EXPECT_EQ(s->SNMPActive, 3) << "polled, the synthetic one, and the switch by its discovery";
  EXPECT_EQ(s->SNMPStale, 1) << "never polled is stale";
  EXPECT_EQ(s->SNMPErrored, 1);
  EXPECT_EQ(s->SNMPDisabled, 1);
  // The four states must split the targets without overlap or gap: 3 + 1 + 1 + 1 = 6.
  EXPECT_EQ(s->SNMPActive + s->SNMPStale + s->SNMPErrored + s->SNMPDisabled, s->DevicesWithSNMP);
  EXPECT_EQ(s->RouterTargets, 5);
  EXPECT_EQ(s->RouterActive, 2) << "discovery does not count for routers";
  ASSERT_TRUE(s->LastDiscoveryAt);
  ASSERT_TRUE(s->LastPollAt);
  EXPECT_EQ(s->L2NeighborCount, 2) << "hidden rows included";
  EXPECT_EQ(s->L2UnresolvedCount, 1);
  EXPECT_TRUE(s->LastL2EnrichmentAt);

  // The first ID is well formed but names no network, so it runs the query; the second is stopped
  // by the format check before any SQL. Both must give the same zeros.
  for (const std::string& unknown : {std::string("00000000-0000-0000-0000-0000000000ab"), std::string("nope")}) {
    auto z = store_->GetNetworkEnrichmentSummary(bg, unknown);
    ASSERT_TRUE(z) << z.error().message();
    EXPECT_EQ(z->NetworkID, unknown);
    EXPECT_EQ(z->TotalDevices + z->DevicesWithSNMP + z->L2NeighborCount + z->RouterTargets, 0);
    EXPECT_FALSE(z->LastDiscoveryAt || z->LastPollAt || z->LastL2EnrichmentAt);
  }
}

TEST_F(SNMPPollerReadsTest, DeviceNetworksAndAreasInOneReadEach) {
  Chain a = MakeChain(), b = MakeChain(65001);
  std::string in_a = Device(Addr()), in_b_l2 = Device(Addr()), both = Device(Addr()), none = Device(Addr());
  Member(in_a, a.area.ID);
  Member(both, a.area.ID);
  Member(both, b.area.ID);
  ASSERT_TRUE(store_->Exec(bg, "INSERT INTO device_network_membership (device_id, network_id) VALUES ($1::uuid, $2::uuid)",
                           Args(in_b_l2, b.network.ID)));
  std::vector<std::string> ids{in_a, in_b_l2, both, none};
  auto nets = store_->GetNetworkIDsForDevices(bg, ids);
  ASSERT_TRUE(nets) << nets.error().message();
  EXPECT_EQ(nets->size(), 3u) << "the device in no network is absent";
  EXPECT_EQ(nets->at(in_a), a.network.ID);
  EXPECT_EQ(nets->at(in_b_l2), b.network.ID);
  // Its two areas lie under different chains and the query sets no order between them, so either
  // network is a correct answer.
  EXPECT_TRUE(nets->at(both) == a.network.ID || nets->at(both) == b.network.ID);
  // The device with two areas is skipped, because the two lookups may each pick a different
  // network for it.
  for (const auto& id : {in_a, in_b_l2, none}) {
    auto one = store_->GetNetworkIDForDevice(bg, id);
    ASSERT_TRUE(one);
    EXPECT_EQ(nets->contains(id) ? nets->at(id) : "", *one) << "the same rule as the single lookup";
  }
  auto areas = store_->ListAreaIDsForDevices(bg, ids);
  ASSERT_TRUE(areas) << areas.error().message();
  EXPECT_EQ(areas->size(), 2u);
  EXPECT_EQ(areas->at(in_a), std::vector<std::string>{a.area.ID});
  EXPECT_EQ(areas->at(both).size(), 2u);
  auto empty = store_->GetNetworkIDsForDevices(bg, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Two parameters per entry, 65535 per statement: a map above 32,767 entries once failed.
TEST_F(SNMPPollerReadsTest, EffectiveIntervalsAboveTheParameterLimit) {
  // Needs 80,000 parameters, more than one statement can hold, and splits into four chunks of
  // 10,000.
  constexpr int kTargets = 40000;
  auto rows = store_->Query(bg,
                            "INSERT INTO snmp_target (hostname) SELECT '198.18.7.' || (g % 250) "
                            "FROM generate_series(1, $1) g RETURNING id::text",
                            Args(kTargets));
  ASSERT_TRUE(rows) << rows.error().message();
  std::map<std::string, int> secs;
  for (Row row : *rows) {
    std::string id;
    ASSERT_TRUE(row.Scan(id));
    // Values cycle through 60, 61 and 62, the range the check query accepts afterwards.
    secs[id] = 60 + static_cast<int>(secs.size() % 3);
  }
  ASSERT_EQ(secs.size(), static_cast<size_t>(kTargets));
  auto st = store_->UpdateSNMPTargetEffectiveIntervals(bg, secs);
  ASSERT_TRUE(st) << st.error().message();
  std::vector<std::string> ids;
  for (const auto& [id, _] : secs) ids.push_back(id);
  // The IDs go as one array, a single parameter, so this check does not meet the limit under test.
  auto check = store_->QueryRow(bg,
                                "SELECT COUNT(*) FILTER (WHERE effective_interval_seconds BETWEEN 60 AND 62), COUNT(*) "
                                "FROM snmp_target WHERE id = ANY($1::uuid[])",
                                Args(ids));
  ASSERT_TRUE(check);
  int64_t written = 0, all = 0;
  ASSERT_TRUE(check->Scan(written, all));
  EXPECT_EQ(all, kTargets);
  EXPECT_EQ(written, kTargets) << "every chunk was written";
  // A bad entry fails the whole map: nothing of it is written.
  secs.begin()->second = 999;
  // The letter n sorts after every hex digit, so this key comes last in the map and falls alone
  // into a fifth chunk. The 999 has by then been sent with the first chunk, and only a rollback of
  // the whole transaction can keep it out of the table.
  secs["not-a-uuid"] = 5;
  EXPECT_FALSE(store_->UpdateSNMPTargetEffectiveIntervals(bg, secs));
  auto first = store_->QueryRow(bg, "SELECT effective_interval_seconds FROM snmp_target WHERE id = $1::uuid",
                                Args(secs.begin()->first));
  ASSERT_TRUE(first);
  int v = 0;
  ASSERT_TRUE(first->Scan(v));
  EXPECT_NE(v, 999);
  // These targets belong to no device, so they are removed by their own IDs.
  ASSERT_TRUE(store_->Exec(bg, "DELETE FROM snmp_target WHERE id = ANY($1::uuid[])", Args(ids)));
}

}  // namespace
}  // namespace lantix::store::postgres
