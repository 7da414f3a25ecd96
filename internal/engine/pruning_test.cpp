/*
 * Drives the engine's clean-up steps and its bind reconciler by direct calls, one cycle at a time,
 * so no test waits for the 10 or 5 minute intervals. A test fills the caches or inserts database
 * rows, runs a cycle, and then checks both what is left and the captured log lines, whose counts
 * tell how many entries the cycle touched. The fixture builds an engine for every test that is not
 * skipped; the BGP test builds again with a target cache attached. Networks that a test inserts
 * are listed in the fixture, which deletes them before the base class shuts down.
 */
#include <gtest/gtest.h>

#include <map>
#include <shared_mutex>

#include "internal/engine/dns_test_support.h"
#include "internal/engine/engine_test_support.h"

namespace lantix::engine {
namespace {

using namespace std::chrono_literals;
using store::postgres::Args;
using testing::EngineFixture;

class PruningTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so without
    // this check Build would run on a half-prepared fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    Build();
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped or failed SetUp too, when there may be no store.
    // The deletes have to come before the base TearDown, and they run on the background context so
    // that the state of a test's own context cannot stop them.
    if (store_) {
      for (const auto& id : networks_)
        (void)store_->Exec(Context::Background(), "DELETE FROM network WHERE id = $1::uuid", Args(id));
    }
    EngineFixture::TearDown();
  }
  // Runs a statement and gives the first column of its first row as text, which lets the INSERT
  // ... RETURNING calls below hand back the new ID. A failed query is reported without ending the
  // test and gives an empty string, as a NULL does.
  std::string One(std::string_view sql, const Args& args = Args()) {
    auto rows = store_->QueryRow(Context::Background(), sql, args);
    // The text behind << is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
    if (!rows || (*rows)[0].IsNull(0)) return "";
    return std::string((*rows)[0].Text(0));
  }
  size_t LinesWith(std::string_view part) { return writer_->Matching({part}).size(); }

  // IDs of the networks a test has inserted. A test adds each one straight after its INSERT, since
  // TearDown deletes only what is listed here.
  std::vector<std::string> networks_;
};

TEST_F(PruningTest, IdleAreasLeaveTheCaches) {
  auto& uuids = pruneTestAccess::areaUUIDs(*engine_);
  auto& hashes = pruneTestAccess::snapshotHashes(*engine_);
  auto& graphs = pruneTestAccess::graphHashes(*engine_);
  auto& seen = pruneTestAccess::areaLastSeen(*engine_);
  const std::string idle = "00000000-0000-4000-8000-00000000a001";
  const std::string live = "00000000-0000-4000-8000-00000000a002";
  const std::string never = "00000000-0000-4000-8000-00000000a003";
  // The idle limit is 60 minutes: 61 lies before the cutoff and 59 after it. The minute on either
  // side absorbs the time that passes until pruneAreaCaches reads the clock itself. The area named
  // never gets no entry at all, which must count as idle.
  seen.Store(idle, Now() - 61min);
  seen.Store(live, Now() - 59min);
  for (const auto& a : {idle, live, never}) {
    // The UUID map is pruned by its value, the area ID; the key is not looked at.
    uuids.Store("net:65000:default:isis:1:ipv4:" + a, a);
    hashes.Store(a + "|collector-1", 1);
    hashes.Store(a, 2);  // no bar: the whole key is the area
    graphs.Store(a, 3);
    // The view is stored with the current time even for the idle area, so its removal has to come
    // from the last-seen map.
    engine_->pipeline().storeAreaView(a, "collector-1", {"198.18.0.1"}, Now());
  }
  engine_->pruneAreaCaches();
  // Each dropped area loses five entries: one UUID, two snapshot hashes, one graph hash and one
  // view. Two areas make the 10 that the log line below must report.
  for (const auto& a : {idle, never}) {
    SCOPED_TRACE(a);
    EXPECT_FALSE(uuids.Load("net:65000:default:isis:1:ipv4:" + a));
    EXPECT_FALSE(hashes.Load(a + "|collector-1"));
    EXPECT_FALSE(hashes.Load(a));
    EXPECT_FALSE(graphs.Load(a));
    EXPECT_FALSE(pruneTestAccess::hasView(*engine_, a));
  }
  EXPECT_TRUE(uuids.Load("net:65000:default:isis:1:ipv4:" + live));
  EXPECT_TRUE(hashes.Load(live + "|collector-1"));
  EXPECT_TRUE(hashes.Load(live));
  EXPECT_TRUE(graphs.Load(live));
  EXPECT_TRUE(pruneTestAccess::hasView(*engine_, live));
  EXPECT_TRUE(seen.Load(idle)) << "the last-seen map itself is left alone";
  EXPECT_EQ(writer_->Matching({"pruned stale area cache entries", "\"pruned\":10"}).size(), 1u) << writer_->All();
}

TEST_F(PruningTest, QuietCycleLogsNothingAndDNSSizesAreReported) {
  // Building the engine may have logged already, so the quiet cycle is measured against this
  // count, not against zero.
  const size_t before = writer_->Lines().size();
  engine_->pruneAreaCaches();
  engine_->pruneDNSCaches();
  engine_->pruneBGPTargetCache(ctx_);  // no BGP state attached: nothing to re-check
  EXPECT_EQ(writer_->Lines().size(), before) << writer_->All();

  // An address stored with an empty name is an entry like the others, so the sizes are 2 and 1.
  pruneTestAccess::dnsCache(*engine_).Store("198.18.0.1", "");
  pruneTestAccess::dnsCache(*engine_).Store("198.18.0.2", "a.example");
  pruneTestAccess::ifDNSCache(*engine_).Store("198.18.1.1", "");
  engine_->pruneDNSCaches();
  EXPECT_EQ(writer_->Matching({"DNS cache sizes", "\"dns_entries\":2", "\"if_dns_entries\":1"}).size(), 1u)
      << writer_->All();
  EXPECT_EQ(pruneTestAccess::dnsCache(*engine_).Size(), 2u) << "sizes only; nothing is removed";
}

// A BGP target cache over the stored BMP targets, as the BGP state keeps one.
class StoredTargets final : public BGPTargetCache {
 public:
  explicit StoredTargets(store::postgres::Store& st) : store_(st) {}
  void Add(const std::string& id) {
    std::unique_lock lock(mu_);
    targets_[id] = true;
  }
  bool Has(const std::string& id) const {
    std::shared_lock lock(mu_);
    return targets_.contains(id);
  }
  std::vector<std::string> TargetIDs() const override {
    // The keys are copied out and the lock released on return. The prune loop calls Evict while it
    // walks this list, and Evict needs the lock exclusively, which would block if the shared one
    // were still held.
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : targets_) out.push_back(k);
    return out;
  }
  Status ReadTarget(const Context& ctx, const std::string& id) override {
    auto rows = store_.QueryRow(ctx, "SELECT id::text FROM bmp_target WHERE id = $1::uuid", Args(id));
    // A deleted target has to arrive here as an error, which relies on QueryRow failing when no
    // row matches.
    if (!rows) return std::unexpected(rows.error());
    return Ok();
  }
  void Evict(const std::string& id) override {
    std::unique_lock lock(mu_);
    targets_.erase(id);
  }

 private:
  store::postgres::Store& store_;
  mutable std::shared_mutex mu_;
  std::map<std::string, bool> targets_;
};

TEST_F(PruningTest, TargetsThatCannotBeReadAreEvicted) {
  std::string net = One("INSERT INTO network (name) VALUES ('prune-' || gen_random_uuid()) RETURNING id::text");
  networks_.push_back(net);
  std::string as = One("INSERT INTO autonomous_system (network_id, asn) VALUES ($1::uuid, 65001) RETURNING id::text",
                       Args(net));
  std::string rd = One("INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'default') RETURNING id::text",
                       Args(as));
  auto target = [&](const std::string& name, const std::string& ip) {
    return One(
        "INSERT INTO bmp_target (name, router_ip, as_id, routing_domain_id) VALUES ($1, $2::inet, "
        "$3::uuid, $4::uuid) RETURNING id::text",
        Args(name, ip, as, rd));
  };
  const std::string kept = target("kept", "198.18.0.9"), gone = target("gone", "198.18.0.10");
  StoredTargets cache(*store_);
  cache.Add(kept);
  cache.Add(gone);
  // The engine keeps the bare pointer, so the cache must outlive each prune call made below.
  Build({WithBGPTargetCache(&cache)});

  // A cancelled cycle stops at its first failed read and evicts nothing.
  auto [cancelled, cancel] = Context::WithCancel(ctx_);
  cancel();
  // Both targets still exist, but the cancelled context makes the read fail. The engine checks the
  // context before it evicts; otherwise a shutdown would empty the cache of good entries.
  engine_->pruneBGPTargetCache(cancelled);
  EXPECT_TRUE(cache.Has(kept));
  EXPECT_TRUE(cache.Has(gone));
  EXPECT_EQ(LinesWith("pruned stale BGP target cache entries"), 0u);

  ASSERT_TRUE(store_->Exec(ctx_, "DELETE FROM bmp_target WHERE id = $1::uuid", Args(gone)));
  engine_->pruneBGPTargetCache(ctx_);
  EXPECT_TRUE(cache.Has(kept));
  EXPECT_FALSE(cache.Has(gone));
  EXPECT_EQ(writer_->Matching({"pruned stale BGP target cache entries", "\"pruned\":1"}).size(), 1u)
      << writer_->All();
}

TEST_F(PruningTest, ReconcilerBindsOpenPointToPointEnds) {
  std::string net = One("INSERT INTO network (name) VALUES ('bind-' || gen_random_uuid()) RETURNING id::text");
  networks_.push_back(net);
  std::string as = One("INSERT INTO autonomous_system (network_id, asn) VALUES ($1::uuid, 65002) RETURNING id::text",
                       Args(net));
  std::string rd = One("INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'default') RETURNING id::text",
                       Args(as));
  std::string pi = One(
      "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id, address_family) VALUES "
      "($1::uuid, 'isis', '1', 'ipv4') RETURNING id::text",
      Args(rd));
  auto area = [&](const std::string& label) {
    return One("INSERT INTO area (protocol_instance_id, area_id) VALUES ($1::uuid, $2) RETURNING id::text",
               Args(pi, label));
  };
  const std::string bindable = area("level-1"), hopeless = area("level-2");
  auto device = [&](const std::string& sys) {
    return One(
        "INSERT INTO device (router_id, system_id) VALUES (('198.18.' || (random() * 250)::int || '.' || "
        "(random() * 250)::int)::inet, $1) RETURNING id::text",
        Args(sys));
  };
  // Four characters of the network's random UUID go into the system IDs, so that runs sharing a
  // database are unlikely to meet each other's devices.
  const std::string sys_a = "0400." + net.substr(0, 4) + ".0001", sys_b = "0400." + net.substr(0, 4) + ".0002";
  const std::string a = device(sys_a), b = device(sys_b);
  auto link = [&](const std::string& in) {
    return One(
        "INSERT INTO link (source_device_id, destination_device_id, area_id, link_type, state) VALUES "
        "($1::uuid, $2::uuid, $3::uuid, 'point-to-point', 'up') RETURNING id::text",
        Args(a, b, in));
  };
  auto iface = [&](const std::string& dev, const std::string& in, const std::string& peer_sys) {
    return One(
        "INSERT INTO interface (device_id, area_id, link_type, peer_system_id, source) VALUES ($1::uuid, "
        "$2::uuid, 'point-to-point', $3, 'isis') RETURNING id::text",
        Args(dev, in, peer_sys));
  };
  // The two interfaces name each other's system ID as peer, in the same area as the link, which
  // gives the binding a match for both ends.
  const std::string ai = iface(a, bindable, sys_b), bi = iface(b, bindable, sys_a);
  const std::string l1 = link(bindable);
  link(hopeless);  // no interfaces to bind to

  engine_->reconcileBindings(ctx_);
  EXPECT_EQ(One("SELECT source_interface_id::text || ',' || destination_interface_id::text FROM link "
                "WHERE id = $1::uuid",
                Args(l1)),
            ai + "," + bi);
  // One link counts once although both its ends were bound. The area ID is part of the match
  // because the query covers the whole store and may return areas of other tests.
  EXPECT_EQ(writer_->Matching({"bind reconciler: bound link interfaces", "\"newly_bound\":1", bindable}).size(), 1u)
      << writer_->All();
  EXPECT_EQ(writer_->Matching({"bind reconciler: nothing to bind", hopeless}).size(), 1u) << writer_->All();

  // A failed area query ends the cycle with a warning.
  auto [cancelled, cancel] = Context::WithCancel(ctx_);
  // With the context cancelled the area list itself fails, so the cycle warns once and visits no
  // area.
  cancel();
  engine_->reconcileBindings(cancelled);
  EXPECT_EQ(LinesWith("bind reconciler: unbound-area query failed"), 1u) << writer_->All();
  (void)store_->Exec(ctx_, "DELETE FROM device WHERE id = ANY($1::uuid[])", Args(std::vector<std::string>{a, b}));
}

}  // namespace
}  // namespace lantix::engine
