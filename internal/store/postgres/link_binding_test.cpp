/*
 * Tests against a PostgreSQL database how links get their two interface ends, plus the subnet
 * predicate and the area lock behind that work. The binding tests insert devices, interfaces and
 * links through the fixture's helpers, run a pass through Bind, which wraps it in a transaction,
 * and read the outcome through Ends. The helpers build on one another: an area needs a domain, and
 * interfaces and links need the IDs of devices and areas made before. Expected values are the
 * interface IDs those helpers returned, so a test shows which candidate won, not just that one
 * did.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/store/postgres/test_support.h"

namespace lantix::store::postgres {
namespace {

using namespace std::chrono_literals;
using testing::MigratedDatabase;
using testing::OpenStore;

// Devices of these tests live in 12.<fixture>.0.0/16 with system IDs
// 0300.<fixture>.<n>; interfaces given a fixed ID use 00000000-0000-0000-<fixture>-<n>.
int NextFixture() {
  // The count starts at 1 and lives as long as the process, so two tests of one run never share an
  // address range. It has no lock, which suits its one caller, SetUp, run for one test at a time.
  // The number fills one octet of an address, so it has to stay at or below 255.
  static int n = 0;
  return ++n;
}

// The columns of one interface row, as AddIface inserts them. An empty optional is stored as NULL,
// which the binding rules tell apart from a value. Tests fill it with designated initialisers,
// which C++ accepts only in declaration order, so moving a field breaks their calls.
struct Iface {
  std::string device;
  std::string area;
  std::string link_type = "transit";
  std::optional<std::string> ip, mask, peer_id, peer_system_id;
  std::optional<int> if_index;
  std::string source = "ospf";
  int fixed_id = 0;  // 0: a random ID
};

// Holds one store and the counters that keep names and addresses apart. GoogleTest builds a new
// object for each test, so the counters restart at 0 while the fixture number moves on.
class LinkBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin);
    // More than one connection is needed: AreaLockWaitsForTheHolder keeps one transaction open
    // while another thread runs a second one.
    store_ = OpenStore(MigratedDatabase(admin), {WithMaxConns(4)});
    ASSERT_TRUE(store_);
    fixture_ = NextFixture();
  }

  // Returns the first column of the first row, so statements cast their ID to text. A failure is
  // recorded without stopping the test, and the "" returned then goes into the statements that
  // follow, so the first message reported is the one to read.
  std::string One(std::string_view sql, const Args& args = Args()) {
    auto rows = store_->QueryRow(ctx_, sql, args);
    if (!rows) {
      ADD_FAILURE() << sql << ": " << rows.error().message();
      return "";
    }
    return std::string((*rows)[0].Text(0));
  }

  // Every call starts from a new network, so the fixed AS number and the name 'default' recur only
  // under different parents. With fixture 3, the networks are binding-3-1, binding-3-2 and so on.
  std::string MakeDomain() {
    std::string net = One("INSERT INTO network (name) VALUES ($1) RETURNING id::text",
                          Args(fmt::format("binding-{}-{}", fixture_, ++names_)));
    std::string as = One("INSERT INTO autonomous_system (network_id, asn) VALUES ($1::uuid, 65000) "
                         "RETURNING id::text",
                         Args(net));
    return One("INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'default') RETURNING id::text",
               Args(as));
  }
  // Each call adds its own protocol instance to the domain. Calls that share a domain and a
  // process but differ in address family therefore give sibling instances, as the EIGRP test
  // needs.
  std::string MakeArea(const std::string& rd, std::string_view protocol = "ospfv2",
                       std::string_view process = "1", std::string_view af = "ipv4") {
    std::string pi = One("INSERT INTO protocol_instance (routing_domain_id, protocol, process_id, "
                         "address_family) VALUES ($1::uuid, $2, $3, $4) RETURNING id::text",
                         Args(rd, protocol, process, af));
    return One("INSERT INTO area (protocol_instance_id, area_id) VALUES ($1::uuid, '0.0.0.0') "
               "RETURNING id::text",
               Args(pi));
  }
  std::string MakeArea() { return MakeArea(MakeDomain()); }

  struct Dev {
    std::string id, router_id, system_id;
  };
  Dev MakeDevice(bool with_system_id = false, bool collector = false) {
    Device d;
    ++devices_;
    d.RouterID = fmt::format("12.{}.{}.{}", fixture_, devices_ / 256, devices_ % 256);
    if (with_system_id) d.SystemID = fmt::format("0300.{:04x}.{:04x}", fixture_, devices_);
    d.IsCollector = collector;
    auto st = store_->UpsertDevice(ctx_, d, "");
    EXPECT_TRUE(st) << st.error().message();
    return {d.ID, d.RouterID, d.SystemID};
  }
  // A higher n gives a higher UUID within a fixture, so a test can decide which of two interfaces
  // has the lower ID. Fixture 6 with n = 2 gives 00000000-0000-0000-0006-000000000002.
  std::string FixedID(int n) const { return fmt::format("00000000-0000-0000-{:04x}-{:012x}", fixture_, n); }

  std::string AddIface(const Iface& i) {
    std::optional<std::string> id;
    // Without a fixed ID the parameter stays NULL, and COALESCE in the statement falls through to
    // gen_random_uuid().
    if (i.fixed_id) id = FixedID(i.fixed_id);
    return One("INSERT INTO interface (id, device_id, area_id, link_type, ip_address, mask, peer_id, "
               "peer_system_id, if_index, source) VALUES (COALESCE($1::uuid, gen_random_uuid()), "
               "$2::uuid, $3::uuid, $4, $5::inet, $6::inet, $7::inet, $8, $9::integer, $10) "
               "RETURNING id::text",
               Args(id, i.device, i.area, i.link_type, i.ip, i.mask, i.peer_id, i.peer_system_id,
                    i.if_index, i.source));
  }
  // UpsertLink writes no interface columns, so a new link starts with both ends open. Source,
  // destination, area and segment key identify the row: a second link between the same devices in
  // one area needs another segment, or it updates the first one.
  std::string AddLink(const Dev& src, const Dev& dst, const std::string& area, std::string_view type,
                      std::optional<std::string> segment, std::string_view state = "up") {
    Link l;
    l.SourceDeviceID = src.id;
    l.DestDeviceID = dst.id;
    l.AreaID = area;
    l.LinkType = type;
    l.State = state;
    l.SegmentKey = std::move(segment);
    auto st = store_->UpsertLink(ctx_, l);
    EXPECT_TRUE(st) << st.error().message();
    return l.ID;
  }
  // The two ends of a link, "" when unbound.
  std::pair<std::string, std::string> Ends(const std::string& link_id) {
    auto l = store_->GetLink(ctx_, link_id);
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return {};
    return {l->SourceInterfaceID.value_or(""), l->DestInterfaceID.value_or("")};
  }
  // Runs the full pass or the one for unbound links. The count leaves the lambda through out, and
  // an error is returned from the lambda as well, so that WithTx sees the transaction as failed.
  // The count is a net change and can be negative.
  Result<int64_t> Bind(const std::string& area, bool full) {
    Result<int64_t> out = 0;
    auto st = store_->WithTx(ctx_, [&](store::Store& tx) -> Status {
      out = full ? tx.BindLinkInterfaces(ctx_, area) : tx.BindUnboundLinkInterfaces(ctx_, area);
      if (!out) return Fail(out.error());
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<Store> store_;
  int fixture_ = 0, names_ = 0, devices_ = 0;
};

// Evaluates the SQL predicate on bare parameters, with no table involved, so each case isolates
// one rule for addresses, mask and prefix lengths.
TEST_F(LinkBindingTest, SameSubnetPredicate) {
  struct Case {
    std::optional<std::string> a, b, m;
    std::vector<int> lengths;
    bool want;
  };
  const std::vector<int> p2p = {30, 31}, lan = {24, 25, 26};
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.2", std::nullopt, p2p, true},
      {"10.0.0.1", "10.0.0.5", std::nullopt, p2p, false},
      {"10.0.0.1", "10.0.0.200", std::nullopt, lan, true},
      {"10.0.0.1", "10.0.1.1", std::nullopt, lan, false},
      {"10.0.0.1", "10.0.0.2", std::nullopt, {}, false},
      {"10.0.0.1", "10.0.0.9", "255.255.255.240", p2p, true},
      {"10.0.0.1", "10.0.0.2", "255.255.255.255", lan, false},
      {"10.0.0.1", "10.0.0.2", "ffff:ffff:ffff:ffff::", lan, false},
      {"10.0.0.1", "2001:db8::1", std::nullopt, lan, false},
      {std::nullopt, "10.0.0.1", std::nullopt, lan, false},
      {"10.0.0.1", std::nullopt, "255.255.255.0", lan, false},
      {"2001:db8::1", "2001:db8::ffff", std::nullopt, {}, true},
      {"2001:db8::1", "2001:db8:0:1::1", std::nullopt, lan, false},
      {"2001:db8::1", "2001:db8::2", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff0", {}, true},
      {"2001:db8::1", "2001:db8::20", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff0", {}, false},
      {"2001:db8::1", "2001:db8::2", "255.255.255.0", lan, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} /{}", c.a.value_or("-"), c.b.value_or("-"), c.m.value_or("-"),
                             fmt::join(c.lengths, ",")));
    auto rows = store_->QueryRow(
        ctx_, "SELECT " + Store::sameSubnetSQL("$1::inet", "$2::inet", "$3::inet", c.lengths),
        Args(c.a, c.b, c.m));
    ASSERT_TRUE(rows) << rows.error().message();
    // The result is scanned into a plain bool, so the predicate has to yield false, not NULL, when
    // an address is missing.
    bool got = false;
    ASSERT_TRUE(rows->Scan(got));
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(LinkBindingTest, OutsideATransactionNothingRuns) {
  const std::string area = MakeArea();
  Dev a = MakeDevice(), b = MakeDevice();
  // The interface names b as its peer, so the link has a source to take. The empty source end at
  // the close of the test then shows that no binding ran, not that there was nothing to bind.
  AddIface({.device = a.id, .area = area, .link_type = "point-to-point", .peer_id = b.router_id});
  const std::string link = AddLink(a, b, area, "point-to-point", std::nullopt);
  const std::string want = "LockAreaForLinkWrites must be called inside a transaction";
  auto lock = store_->LockAreaForLinkWrites(ctx_, area);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), want);
  // Both passes report the message of the lock call, so they have to take the area lock before
  // they change a link.
  for (bool full : {true, false}) {
    auto n = full ? store_->BindLinkInterfaces(ctx_, area) : store_->BindUnboundLinkInterfaces(ctx_, area);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), want);
  }
  EXPECT_EQ(Ends(link).first, "");
}

TEST_F(LinkBindingTest, ISISTransitLinksByRank) {
  const std::string area = MakeArea();
  Dev a = MakeDevice(true), b = MakeDevice(true);
  auto toward = [&](const Dev& own, const Dev& peer, std::optional<int> if_index) {
    return AddIface({.device = own.id, .area = area, .peer_system_id = peer.system_id, .if_index = if_index});
  };
  // The higher ifIndex is inserted first, so an answer that followed insertion order would differ
  // from the ranked one.
  const std::string a7 = toward(a, b, 7), a3 = toward(a, b, 3);
  toward(a, b, std::nullopt);  // never ranked
  const std::string b20 = toward(b, a, 20), b10 = toward(b, a, 10);
  // Links rank by segment key and interfaces by ifIndex, and equal ranks meet: rank 1 is aaaa.0001
  // with a's 3 and b's 10, rank 2 is aaaa.0002 with 7 and 20. Rank 3 has a link but no interface
  // on either side.
  const std::string l1 = AddLink(a, b, area, "transit", "aaaa.0001");
  const std::string l2 = AddLink(a, b, area, "transit", "aaaa.0002");
  const std::string l3 = AddLink(a, b, area, "transit", "aaaa.0003");

  auto n = Bind(area, true);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2) << "two of three links lost their open ends";
  EXPECT_EQ(Ends(l1), std::make_pair(a3, b10)) << "the lower key goes with the lower ifIndex";
  EXPECT_EQ(Ends(l2), std::make_pair(a7, b20));
  EXPECT_EQ(Ends(l3), std::make_pair(std::string(), std::string()))
      << "an interface without ifIndex is not ranked";

  // Rebuilt from nothing and bound again: no net change.
  n = Bind(area, true);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(Ends(l2), std::make_pair(a7, b20));

  // An interface that no longer points at the neighbour: its link cannot be bound
  // again, and the net change is -1.
  ASSERT_TRUE(store_->Exec(ctx_, "UPDATE interface SET peer_system_id = NULL WHERE id = $1::uuid", Args(a7)));
  // Only a3 is still ranked on a's side, so l1 keeps its pair and l2 finds no source: two bound
  // links become one.
  n = Bind(area, true);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, -1);
  EXPECT_EQ(Ends(l2).first, "");
}

TEST_F(LinkBindingTest, ISISPointToPointTakesBothEnds) {
  const std::string area = MakeArea();
  Dev a = MakeDevice(true), b = MakeDevice(true);
  const std::string ai = AddIface({.device = a.id, .area = area, .link_type = "point-to-point",
                                   .peer_system_id = b.system_id});
  const std::string bi = AddIface({.device = b.id, .area = area, .link_type = "point-to-point",
                                   .peer_system_id = a.system_id});
  // This interface names no peer, so matching by system ID could not choose it. It gets onto the
  // link only through the UPDATE below.
  const std::string stray = AddIface({.device = b.id, .area = area, .link_type = "point-to-point"});
  const std::string link = AddLink(a, b, area, "point-to-point", std::nullopt);
  ASSERT_TRUE(store_->Exec(ctx_, "UPDATE link SET destination_interface_id = $2::uuid WHERE id = $1::uuid",
                           Args(link, stray)));
  // The source end is still open, so the pass for unbound links takes this link up although its
  // destination is already set.
  auto n = Bind(area, false);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Ends(link), std::make_pair(ai, bi)) << "the destination end is overwritten";
}

TEST_F(LinkBindingTest, OSPFv3PointToPointPairsAreCorrected) {
  const std::string area = MakeArea();
  Dev a = MakeDevice(), b = MakeDevice();
  auto p2p = [&](const Dev& own, const Dev& peer, std::string ip) {
    return AddIface({.device = own.id, .area = area, .link_type = "point-to-point", .ip = ip,
                     .mask = "255.255.255.252", .peer_id = peer.router_id, .source = "ospfv3"});
  };
  const std::string a1 = p2p(a, b, "10.1.0.1"), a2 = p2p(a, b, "10.2.0.1");
  const std::string b1 = p2p(b, a, "10.1.0.2"), b2 = p2p(b, a, "10.2.0.2");
  const std::string first = AddLink(a, b, area, "point-to-point", "ifid:5");
  const std::string second = AddLink(a, b, area, "point-to-point", "ifid:6");
  // Bound the wrong way round.
  ASSERT_TRUE(store_->Exec(ctx_,
                           "UPDATE link SET source_interface_id = $2::uuid, "
                           "destination_interface_id = $3::uuid WHERE id = $1::uuid",
                           Args(first, a2, b2)));
  // The first link has both ends set, yet the pass for unbound links has to correct it. It must
  // also free the 10.2 pair for the second link.
  auto n = Bind(area, false);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(Ends(first), std::make_pair(a1, b1));
  EXPECT_EQ(Ends(second), std::make_pair(a2, b2));

  // A binding that already equals its pair is not written again.
  const std::string version = One("SELECT xmin::text FROM link WHERE id = $1::uuid", Args(first));
  // xmin is the transaction that wrote the current row version. An UPDATE changes it even when it
  // stores the same values, so an equal xmin proves that the row was left alone.
  ASSERT_TRUE(Bind(area, false));
  EXPECT_EQ(One("SELECT xmin::text FROM link WHERE id = $1::uuid", Args(first)), version);
}

TEST_F(LinkBindingTest, PointToPointPrefersTheKeysPrefix) {
  const std::string area = MakeArea();
  Dev a = MakeDevice(), b = MakeDevice();
  auto p2p = [&](const Dev& own, const Dev& peer, std::string ip, int id) {
    return AddIface({.device = own.id, .area = area, .link_type = "point-to-point", .ip = ip,
                     .peer_id = peer.router_id, .fixed_id = id});
  };
  // The interface outside the prefix gets the lower ID. It wins whenever the key gives no
  // preference, so only the prefix can explain a link that takes the other one.
  const std::string outside = p2p(a, b, "10.8.0.1", 1), inside = p2p(a, b, "10.9.0.1", 2);
  // This is b's only interface toward a, so all three links end on it: one interface may serve
  // several links here.
  const std::string far = p2p(b, a, "10.9.0.2", 3);
  const std::string keyed = AddLink(a, b, area, "point-to-point", "10.9.0.0/30");
  // Keys of the prefix form that are no valid prefix give no preference, and fail
  // nothing.
  const std::string odd = AddLink(a, b, area, "point-to-point", "1:2/99");
  // This key has the shape of an IPv4 prefix, but 999 is no octet, so casting it to an address
  // type would raise an error and abort the whole pass.
  const std::string odd4 = AddLink(a, b, area, "point-to-point", "999.9.0.0/30");
  auto n = Bind(area, true);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(Ends(keyed), std::make_pair(inside, far));
  EXPECT_EQ(Ends(odd), std::make_pair(outside, far));
  EXPECT_EQ(Ends(odd4), std::make_pair(outside, far));
}

TEST_F(LinkBindingTest, TransitSubnetRules) {
  const std::string area = MakeArea();
  // Each group below uses devices of its own in one shared area, so a single pass covers every
  // rule without one group offering candidates to another.
  auto transit = [&](const Dev& own, std::optional<std::string> ip, std::optional<std::string> mask = {},
                     std::optional<std::string> peer = {}, int id = 0) {
    return AddIface({.device = own.id, .area = area, .ip = ip, .mask = mask, .peer_id = peer, .fixed_id = id});
  };
  // Step 7: IPv4 without masks match on a shared /24, IPv6 on a shared /64.
  Dev a = MakeDevice(), b = MakeDevice();
  const std::string ai = transit(a, "10.5.0.1"), bi = transit(b, "10.5.0.200");
  const std::string ab = AddLink(a, b, area, "transit", "10.5.0.1:1");
  Dev g = MakeDevice(), h = MakeDevice();
  const std::string gi = transit(g, "2001:db8:5::1"), hi = transit(h, "2001:db8:5::abcd");
  const std::string gh = AddLink(g, h, area, "transit", std::nullopt);

  // Step 8 binds the source by peer, step 11 the destination only on a shared /30
  // (the interface sharing just the /24 has the lower ID). The host masks on F keep
  // step 7 out of it: there the source's mask, else the destination's, decides.
  Dev e = MakeDevice(), f = MakeDevice();
  const std::string e1 = transit(e, "10.7.0.1", std::nullopt, f.router_id);
  // With a second transit interface, e has no sole candidate, so the source can't come from the
  // fallback and has to be found by its peer.
  transit(e, "10.7.0.5");
  const std::string f2 = transit(f, "10.7.0.100", "255.255.255.255", std::nullopt, 1);
  const std::string f1 = transit(f, "10.7.0.2", "255.255.255.255", std::nullopt, 2);
  const std::string ef = AddLink(e, f, area, "transit", "10.7.0.1:1");

  // No /24 in common: the source takes its device's only transit interface (the
  // other end is open), the destination then shares no subnet with it.
  Dev c = MakeDevice(), d = MakeDevice();
  const std::string ci = transit(c, "10.6.0.1");
  transit(d, "10.6.1.1");
  const std::string cd = AddLink(c, d, area, "transit", "10.6.0.1:1");

  // A mask of the other family never matches by subnet.
  Dev i = MakeDevice(), j = MakeDevice();
  const std::string ii = transit(i, "10.8.0.1", "ffff:ffff:ffff:ffff::");
  transit(j, "10.8.0.2");
  const std::string ij = AddLink(i, j, area, "transit", std::nullopt);

  // Fallback: two candidates bind nothing; a sole one without an address binds.
  Dev k = MakeDevice(), l = MakeDevice();
  transit(k, std::nullopt);
  transit(k, std::nullopt);
  const std::string li = transit(l, std::nullopt);
  const std::string kl = AddLink(k, l, area, "transit", std::nullopt);

  auto n = Bind(area, true);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(Ends(ab), std::make_pair(ai, bi));
  EXPECT_EQ(Ends(gh), std::make_pair(gi, hi));
  EXPECT_EQ(Ends(ef), std::make_pair(e1, f1));
  EXPECT_NE(Ends(ef).second, f2);
  EXPECT_EQ(Ends(cd), std::make_pair(ci, std::string()));
  EXPECT_EQ(Ends(ij), std::make_pair(ii, std::string()));
  EXPECT_EQ(Ends(kl), std::make_pair(std::string(), li));
  // Six links with open ends before; after, cd, ij and kl keep one open end each.
  EXPECT_EQ(*n, 3);
}

TEST_F(LinkBindingTest, EigrpSiblingAddressFamily) {
  // The first two areas belong to one domain and one process and differ only in address family.
  // The third has another process number.
  const std::string rd = MakeDomain();
  const std::string v4 = MakeArea(rd, "eigrp", "100", "ipv4");
  const std::string v6 = MakeArea(rd, "eigrp", "100", "ipv6");
  const std::string lonely = MakeArea(rd, "eigrp", "200", "ipv4");
  Dev a = MakeDevice(), b = MakeDevice();
  auto in = [&](const std::string& area, const Dev& own, const Dev& peer) {
    return AddIface({.device = own.id, .area = area, .link_type = "point-to-point",
                     .peer_id = peer.router_id, .source = "eigrp"});
  };
  // The interfaces exist only in the IPv6 area while the link is in the IPv4 one, so a binding has
  // to reach across to the sibling instance.
  const std::string ai = in(v6, a, b), bi = in(v6, b, a);
  const std::string sibling_link = AddLink(a, b, v4, "point-to-point", std::nullopt);
  // The instance of process 200 has no sibling: the interfaces of the process-100
  // areas are not its to take.
  const std::string lonely_link = AddLink(a, b, lonely, "point-to-point", std::nullopt);
  ASSERT_TRUE(Bind(v4, false));
  ASSERT_TRUE(Bind(lonely, false));
  EXPECT_EQ(Ends(sibling_link), std::make_pair(ai, bi));
  EXPECT_EQ(Ends(lonely_link), std::make_pair(std::string(), std::string()));
}

TEST_F(LinkBindingTest, AreasToReconcile) {
  const std::string quiet = MakeArea(), open = MakeArea();
  Dev a = MakeDevice(), b = MakeDevice(), collector = MakeDevice(false, true);
  AddLink(a, b, quiet, "transit", std::nullopt);
  // The segment key sets this link apart from the transit link above. Without it, the upsert would
  // turn that row into this one and the transit case would be lost.
  AddLink(a, b, quiet, "point-to-point", "down-one", "down");
  AddLink(a, collector, quiet, "point-to-point", std::nullopt);
  AddLink(collector, b, quiet, "point-to-point", std::nullopt);
  AddLink(b, a, open, "point-to-point", std::nullopt);
  auto areas = store_->ListAreasWithUnboundLinks(ctx_);
  ASSERT_TRUE(areas) << areas.error().message();
  // Membership is checked instead of the whole list, so areas left by other tests don't matter.
  // The listed area has an up point-to-point link between two ordinary devices; the other has only
  // transit, down or collector links.
  EXPECT_NE(std::find(areas->begin(), areas->end(), open), areas->end());
  EXPECT_EQ(std::find(areas->begin(), areas->end(), quiet), areas->end());
}

// The area lock serialises link writers across connections until the holder's
// transaction ends.
TEST_F(LinkBindingTest, AreaLockWaitsForTheHolder) {
  const std::string area = MakeArea();
  // Both threads use these flags, hence the atomics.
  std::atomic<bool> holder_done{false}, waiter_got_it_early{false}, waiter_done{false};
  std::thread waiter;
  auto st = store_->WithTx(ctx_, [&](store::Store& tx) -> Status {
    if (auto st = tx.LockAreaForLinkWrites(ctx_, area); !st) return st;
    if (auto st = tx.LockAreaForLinkWrites(ctx_, area); !st) return st;  // again: no wait
    waiter = std::thread([&] {
      auto st = store_->WithTx(ctx_, [&](store::Store& tx2) { return tx2.LockAreaForLinkWrites(ctx_, area); });
      EXPECT_TRUE(st) << st.error().message();
      if (!holder_done) waiter_got_it_early = true;
      waiter_done = true;
    });
    // Gives the waiter time to reach the lock. It can't finish in this span while the holder's
    // transaction is open.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(waiter_done) << "the second transaction waits";
    // Set before the lambda returns, thus before the transaction ends and the lock is released. A
    // waiter that really waited therefore always reads true.
    holder_done = true;
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  // Joining has to come after WithTx has returned: inside the lambda it would wait for a thread
  // that itself waits for this transaction to end.
  waiter.join();
  EXPECT_TRUE(waiter_done);
  EXPECT_FALSE(waiter_got_it_early);
}

}  // namespace
}  // namespace lantix::store::postgres
