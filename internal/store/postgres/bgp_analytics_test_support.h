// Seeding of small BGP histories for the analytics tests: interval rows written with
// plain SQL into the history tables, the way the recorders leave them.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "internal/store/postgres/bgp_internal.h"
#include "internal/store/postgres/bgp_test_support.h"
#include "internal/testutil/testutil.h"

namespace lantix::store::postgres::testing {

// Seeds BGP history rows for a test and compares JSON results with stored files. Each row struct
// holds one interval, and its matching Add method turns it into a single INSERT through the
// fixture's store_, taking AS and device defaults from the Scope passed in. Columns the structs
// lack are fixed in the SQL. A failed ASSERT ends only the helper it stands in, so the calling
// test runs on unless it checks for fatal failures.
class AnalyticsTest : public BGPStoreTest {
 protected:
  struct BestRow {
    std::string prefix;
    std::string as_path;
    // Stored as given and not worked out from as_path: a row with path "65100 65200" has no origin
    // AS unless 65200 is set here too.
    std::optional<int64_t> origin_as;
    Time from;
    // Left unset, valid_to is NULL and the interval stays open.
    std::optional<Time> to;
    std::string device;  // empty: the scope's first device
    std::string origin = "change";
    std::string next_hop = "192.0.2.1";
    std::optional<int32_t> local_pref = 100;
    std::optional<int32_t> med;
  };

  void AddBest(const Scope& s, const BestRow& r) {
    Args args(s.as_id, s.rd_id, r.prefix, r.device.empty() ? s.device : r.device, r.next_hop, r.origin_as, r.as_path,
              r.local_pref, r.med, r.origin, r.from, r.to);
    // Must follow the twelve values above: it appends the AS list taken from the path, which the
    // statement reads as $13.
    bgp::AddASPathASNs(args, r.as_path);
    auto tag = store_->Exec(
        bg,
        "INSERT INTO bgp_best_path_history (as_id, routing_domain_id, prefix, device_id, next_hop, origin_as, "
        "as_path, local_pref, med, source, ecmp_count, change_hash, origin, valid_from, valid_to, as_path_asns) "
        "VALUES ($1, $2, $3::cidr, $4, $5::inet, $6, $7, $8, $9, 'inferred', 1, 0, $10, $11, $12, $13)",
        args);
    ASSERT_TRUE(tag) << tag.error().message();
  }

  struct RIBRow {
    std::string prefix;
    std::string peer_ip;
    std::string as_path;
    std::optional<int64_t> origin_as;
    Time from;
    std::optional<Time> to;
    // Only sets the flag on this row; a best-path interval needs its own AddBest call.
    bool is_best = false;
    int32_t path_id = 0;
    int64_t peer_as = 65100;
    std::string device;
    // Not derived from the prefix, so an IPv6 row has to set it.
    std::string family = "ipv4";
    // Goes to record_origin, the counterpart of BestRow's origin; the column called origin here is
    // the BGP attribute, fixed to 'igp'.
    std::string record_origin = "change";
  };

  void AddRIB(const Scope& s, const RIBRow& r) {
    auto tag = store_->Exec(
        bg,
        "INSERT INTO bgp_rib_entry_history (as_id, routing_domain_id, device_id, peer_ip, address_family, peer_as, "
        "peer_type, prefix, path_id, next_hop, as_path, origin, local_pref, is_best, origin_as, change_hash, "
        "record_origin, valid_from, valid_to) VALUES ($1, $2, $3, $4::inet, $5, $6, 'ebgp', $7::cidr, $8, "
        "'192.0.2.1', $9, 'igp', 100, $10, $11, 0, $12, $13, $14)",
        Args(s.as_id, s.rd_id, r.device.empty() ? s.device : r.device, r.peer_ip, r.family, r.peer_as, r.prefix,
             r.path_id, r.as_path, r.is_best, r.origin_as, r.record_origin, r.from, r.to));
    ASSERT_TRUE(tag) << tag.error().message();
  }

  struct PeerRow {
    std::string peer_ip;
    int64_t peer_as;
    std::string state;
    Time from;
    std::optional<Time> to;
    std::string origin = "change";
    std::string device;
  };

  // The device is bound first and the AS second, the reverse of the other two inserts, and no
  // routing domain is written. The address family is 'ipv4' even for an IPv6 peer_ip.
  void AddPeerHistory(const Scope& s, const PeerRow& r) {
    auto tag = store_->Exec(bg,
                            "INSERT INTO bgp_peer_history (device_id, as_id, peer_ip, peer_as, peer_type, "
                            "address_family, state, origin, valid_from, valid_to) "
                            "VALUES ($1, $2, $3::inet, $4, 'ebgp', 'ipv4', $5, $6, $7, $8)",
                            Args(r.device.empty() ? s.device : r.device, s.as_id, r.peer_ip, r.peer_as, r.state,
                                 r.origin, r.from, r.to));
    ASSERT_TRUE(tag) << tag.error().message();
  }

  void Exec(const std::string& sql, const Args& args = Args()) {
    auto tag = store_->Exec(bg, sql, args);
    ASSERT_TRUE(tag) << sql << ": " << tag.error().message();
  }

  // Compares `got` with the golden file under testdata/bgpanalytics; with
  // LANTIX_UPDATE_GOLDEN=1 the file is written instead.
  static void ExpectGolden(const std::string& name, const nlohmann::ordered_json& got) {
    const std::string path = testutil::SourceDir() + "/testdata/bgpanalytics/" + name;
    // The comparison is on text, so key order counts: ordered_json keeps keys as the test inserted
    // them.
    const std::string text = got.dump(2) + "\n";
    // In update mode nothing is compared.
    if (testutil::UpdateGolden()) {
      std::ofstream(path) << text;
      return;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << "missing golden " << path << " (LANTIX_UPDATE_GOLDEN=1 writes it)";
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(text, want.str()) << "golden " << path;
  }
};

}  // namespace lantix::store::postgres::testing
