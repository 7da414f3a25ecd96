/*
 * Feeds hand-built JSON payloads to the engine's LSDB and adjacency handlers and checks what each
 * one leaves behind: mirrored header rows, stored events, published events, alert batches, log
 * lines and counters. The fixture registers one OSPF area and one IS-IS area, and its helpers send
 * a valid default message in which a test overrides only the fields it cares about. Most tests
 * call the handlers directly, so store changes can be checked right after the call, while
 * published events are awaited with Eventually. BuildWarm comes before the first message in each
 * fixture test. The last test sends its messages over the bus instead.
 */
#include <gtest/gtest.h>

#include "internal/engine/feeds_test_support.h"

namespace lantix::engine {
namespace {

using testing::Eventually;
using testing::FeedsFixture;

// The accepted form has a fixed layout: a 14-character system ID, a dot, two hex digits for the
// pseudonode, a dash and two hex digits for the fragment. For example, "0A-1F" gives 10 and 31,
// and both digit cases are accepted. A string of the right length still fails on a wrong
// separator, a non-hex digit or a sign with no digit after it.
TEST(ParseLSPID, SplitsOnlyTheTwentyCharacterForm) {
  const struct {
    std::string id;
    bool ok;
    std::string sys;
    int pn, frag;
  } cases[] = {
      {"1921.6800.1001.00-00", true, "1921.6800.1001", 0, 0},
      {"1921.6800.1001.0A-1F", true, "1921.6800.1001", 10, 31},
      {"1921.6800.1001.ff-ff", true, "1921.6800.1001", 255, 255},
      {"1921.6800.1001.+1-00", true, "1921.6800.1001", 1, 0},  // a sign is accepted
      {"1921.6800.1001.00", false, "", 0, 0},                  // 17 characters
      {"1921.6800.1001-00.00", false, "", 0, 0},               // wrong separators
      {"1921.6800.1001.0g-00", false, "", 0, 0},
      {"1921.6800.1001.00-+ ", false, "", 0, 0},
      {"1921.6800.1001.00-000", false, "", 0, 0},
      {"", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto p = Engine::parseLSPID(c.id);
    EXPECT_EQ(p.ok, c.ok);
    // The other fields are compared only after a successful parse; on failure just the ok flag is
    // checked.
    if (!c.ok) continue;
    EXPECT_EQ(p.systemID, c.sys);
    EXPECT_EQ(p.pseudonode, c.pn);
    EXPECT_EQ(p.fragment, c.frag);
  }
}

// Fixture with one area per protocol. The LSA and LSP helpers send messages to those areas, and
// LSAs and LSPs read back the headers mirrored for them.
class LSDBHandlersTest : public FeedsFixture {
 protected:
  void SetUp() override {
    FeedsFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // tested here. Without this check the areas would be created on a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    ospf_ = NewArea("ospfv2", "0.0.0.0");
    isis_ = NewArea("isis", "49.0001");
  }

  // Sends a complete install message for one LSA, with the given top-level fields replacing or
  // extending the defaults. Tests that leave out lsid and adv_router therefore keep hitting the
  // same header.
  void LSA(const nlohmann::json& fields) {
    // The default sequence number lies above the signed 32-bit maximum of 2147483647. Narrowing it
    // to a signed type would give -2147483647, which the header checks would catch.
    nlohmann::json j = {{"type", "lsa.update"}, {"timestamp", "2026-12-01T10:00:00Z"}, {"collector_id", "c1"},
                        {"area_id", "0.0.0.0"}, {"action", "install"},  {"lsa_type", 1},
                        {"lsid", "10.0.0.1"},   {"adv_router", "10.0.0.1"}, {"seq_number", 2147483649u},
                        {"ls_age", 5}};
    // LSA({}) passes a JSON null, not an empty object, and update() throws on null. The type check
    // is what lets a test send the plain defaults.
    if (fields.is_object()) j.update(fields);
    engine_->handleLSDBEvent(ctx_, Subject("lsdb", "ospfv2", "0.0.0.0"), j.dump());
  }

  // Counterpart of LSA for IS-IS. It uses another collector and another timestamp, so an event
  // that took its values from the wrong feed would show up in the checks.
  void LSP(const nlohmann::json& fields) {
    nlohmann::json j = {{"type", "lsp.update"}, {"timestamp", "2026-12-01T11:00:00Z"}, {"collector_id", "c2"},
                        {"area_id", "49.0001"}, {"action", "install"}, {"lsp_id", "1921.6800.1001.00-00"},
                        {"seq_number", 7},      {"remaining_lifetime", 1199}, {"level", 2}};
    if (fields.is_object()) j.update(fields);
    engine_->handleLSDBEvent(ctx_, Subject("lsdb", "isis", "49.0001"), j.dump());
  }

  // ASSERT macros cannot be used in a function that returns a value, so a failed read is recorded
  // with EXPECT and an empty list is returned. A test that expects no rows still fails in that
  // case.
  std::vector<store::LSDBHeader> LSAs() {
    auto l = store_->ListLSDBHeaders(ctx_, ospf_);
    EXPECT_TRUE(l) << l.error().message();
    return l ? *l : std::vector<store::LSDBHeader>{};
  }
  std::vector<store::ISISLSPHeader> LSPs() {
    auto l = store_->ListISISLSPHeaders(ctx_, isis_);
    EXPECT_TRUE(l) << l.error().message();
    return l ? *l : std::vector<store::ISISLSPHeader>{};
  }

  // Database ids of the two areas as returned by NewArea. Store reads and event lookups use these,
  // while subjects and payloads carry the area labels.
  std::string ospf_, isis_;
};

// Sends four updates for one LSA and expects a single row that follows the latest message. The
// first update arrives with no row present, so "update" has to insert as well as overwrite.
TEST_F(LSDBHandlersTest, LSAHeaderIsMirroredWithAgeAndOptionsMasked) {
  BuildWarm();
  // The age loses its top bit and is then capped at 3600: 0x8E10 becomes 0x0E10, which is 3600,
  // 0x8005 becomes 5, and 4000 is cut to 3600. Options keep their low 15 bits, so 0x10013 becomes
  // 0x13 and 0xFFFF becomes 0x7FFF.
  const struct {
    int age;
    uint32_t options;
    int stored_age;
    int stored_options;
  } cases[] = {{0x8E10, 0, 3600, 0}, {4000, 0x10013, 3600, 0x13}, {0x8005, 0xFFFF, 5, 0x7FFF}, {12, 0x42, 12, 0x42}};
  Time first_seen{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    LSA({{"action", "update"}, {"ls_age", c.age}, {"options", c.options}, {"checksum", 0xBEEF}});
    auto h = LSAs();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].LSAge, c.stored_age);
    EXPECT_EQ(h[0].Options, c.stored_options);
    EXPECT_EQ(h[0].SeqNumber, 2147483649ll);  // unsigned 32-bit, not wrapped
    EXPECT_EQ(h[0].Checksum, 0xBEEF);
    EXPECT_EQ(h[0].CollectorID, "c1");
    // The first pass remembers FirstSeen and later passes compare with it, so an update must not
    // reset the time at which the header first appeared.
    if (first_seen == Time{}) first_seen = h[0].FirstSeen;
    EXPECT_EQ(h[0].FirstSeen, first_seen);
  }
  // Actions other than install, update and maxage are taken in but change nothing.
  LSA({{"action", "add"}, {"lsid", "10.0.0.99"}});
  EXPECT_EQ(LSAs().size(), 1u);
  // Four table rows plus the "add" message make five: a message counts as received even when its
  // action is ignored.
  EXPECT_EQ(engine_->received(Feed::kLSA), 5u);
  EXPECT_TRUE(StoredEvents(ospf_, "").empty());
}

// Follows a flush through its effects: the header goes, an event is stored and published, and an
// alert batch is handed on. The metrics are then compared with the number of messages sent.
TEST_F(LSDBHandlersTest, MaxAgeRemovesTheHeaderAndRecordsAnnouncesAndHandsOnTheEvent) {
  metrics::Registry registry;
  auto em = metrics::NewEngineMetrics(registry);
  ASSERT_TRUE(em) << em.error().message();
  BuildWarm({}, em->get());
  LSA({});
  ASSERT_EQ(LSAs().size(), 1u);
  // The age is sent with its top bit set. The event detail below must hold this raw 0x8E10, unlike
  // a mirrored header, which would store 3600.
  LSA({{"action", "maxage"}, {"ls_age", 0x8E10}, {"old_seq_number", 2147483648u}});
  EXPECT_TRUE(LSAs().empty());
  // A flush of an LSA that was never mirrored is still recorded.
  LSA({{"action", "maxage"}, {"lsid", "10.9.9.9"}, {"adv_router", "10.0.0.9"}, {"ls_age", 3600}});

  auto stored = StoredEvents(ospf_, "lsa_maxage");
  ASSERT_EQ(stored.size(), 2u);
  // Both flushes carry the same default timestamp, so the wanted event is found by its router and
  // not by its position in the list.
  const store::TopologyEvent* first = nullptr;
  for (const auto& e : stored)
    if (e.RouterID == "10.0.0.1") first = &e;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->EntityType, "lsa");
  EXPECT_EQ(first->CollectorID, "c1");
  EXPECT_EQ(FormatRFC3339(first->EventTime), "2026-12-01T10:00:00Z");
  EXPECT_EQ(first->Detail, (nlohmann::json{{"action", "maxage"},
                                          {"lsa_type", 1},
                                          {"lsid", "10.0.0.1"},
                                          {"adv_router", "10.0.0.1"},
                                          {"seq_number", 2147483649u},
                                          {"ls_age", 0x8E10},
                                          {"old_seq_number", 2147483648u}}));
  for (const auto& e : stored) {
    if (e.RouterID == "10.0.0.9") {
      // The second flush sent no old_seq_number, and the key must then be absent from the detail
      // rather than present with a zero.
      EXPECT_FALSE(e.Detail->contains("old_seq_number"));
    }
  }

  // Publication is observed asynchronously, so the test waits for both events. ASSERT is needed
  // because the next statement indexes the list.
  ASSERT_TRUE(Eventually([&] { return events_->ForArea(ospf_).size() == 2; }));
  auto published = events_->ForArea(ospf_)[0];
  EXPECT_EQ(published["id"], "");
  EXPECT_EQ(published["event_type"], "lsa_maxage");
  EXPECT_EQ(published["event_time"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(published["collector_id"], "c1");
  EXPECT_EQ(published["router_id"], "10.0.0.1");
  EXPECT_FALSE(published.contains("entity_id"));
  EXPECT_EQ(published["detail"]["ls_age"], 0x8E10);

  auto batches = alerts_.Batches();
  // Each flush hands on its own batch holding one event; two flushes in a row are not merged.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), 1u);
  EXPECT_EQ(batches[0][0].EventType, "lsa_maxage");
  std::string text = registry.Expose();
  // Three messages were received, one install and two flushes, but only the flushes produced
  // events, hence 3 received and 2 inserted.
  EXPECT_NE(text.find("lantix_engine_events_received_total{source=\"lsdb\"} 3"), std::string::npos) << text;
  EXPECT_NE(text.find("lantix_engine_events_inserted_total{source=\"lsdb\"} 2"), std::string::npos) << text;
}

// Shows how header bits are derived from an LSP message. The attached bit needs level 1, fragment
// 0 and att_bits of 1 together; cases two to four each break one of these. An explicit is_type
// wins, otherwise level 1 gives 1 and levels 0 and 2 give 3.
TEST_F(LSDBHandlersTest, LSPHeaderBitsFollowLevelFragmentAndISType) {
  BuildWarm();
  const struct {
    std::string lsp_id;
    nlohmann::json fields;
    bool attached;
    int is_type;
  } cases[] = {
      {"0100.0000.0001.00-00", {{"level", 1}, {"att_bits", 1}}, true, 1},
      {"0100.0000.0002.00-00", {{"level", 2}, {"att_bits", 1}}, false, 3},
      {"0100.0000.0003.00-01", {{"level", 1}, {"att_bits", 1}}, false, 1},
      {"0100.0000.0004.00-00", {{"level", 1}, {"att_bits", 2}}, false, 1},
      {"0100.0000.0005.00-00", {{"level", 1}, {"is_type", 3}, {"overload", true}}, false, 3},
      {"0100.0000.0006.0A-1F", {{"level", 0}}, false, 3},
  };
  for (const auto& c : cases) {
    nlohmann::json f = c.fields;
    f["lsp_id"] = c.lsp_id;
    f["checksum"] = 0x1234;
    LSP(f);
  }
  auto stored = LSPs();
  ASSERT_EQ(stored.size(), std::size(cases));
  // Rows are matched to cases by index, so this relies on the listing coming back in LSP-ID order.
  // A new case must keep the IDs in the table ascending.
  for (size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(cases[i].lsp_id);
    // The stored ID is rebuilt with lower-case hex, so "0A-1F" reads back as "0a-1f". The cast to
    // unsigned char is required because tolower is undefined for negative char values.
    EXPECT_EQ(stored[i].LSPID(), [&] {
      std::string s = cases[i].lsp_id;
      for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return s;
    }());
    EXPECT_EQ(stored[i].AttachedBit, cases[i].attached);
    EXPECT_EQ(stored[i].IsTypeBits, cases[i].is_type);
    EXPECT_EQ(stored[i].OverloadBit, cases[i].fields.value("overload", false));
    EXPECT_EQ(stored[i].RemainingLifetime, 1199);
    EXPECT_EQ(stored[i].Checksum, 0x1234);
    // The payload names no PDU length, and the column stays unset instead of becoming zero.
    EXPECT_FALSE(stored[i].PDULength.has_value());
  }
  EXPECT_EQ(engine_->received(Feed::kLSP), std::size(cases));
  EXPECT_EQ(engine_->received(Feed::kLSA), 0u);
}

// Covers a purge that decomposes into system ID, pseudonode and fragment, and two that do not. The
// malformed ones must produce a log line but no event, publication or alert.
TEST_F(LSDBHandlersTest, PurgeRemovesTheHeaderAndMalformedIDsAreDropped) {
  BuildWarm();
  LSP({{"lsp_id", "1921.6800.1001.00-00"}});
  ASSERT_EQ(LSPs().size(), 1u);
  // The header was installed at level 2 and the purge says level 1, yet the row is removed: the
  // level in a purge does not have to match.
  LSP({{"action", "purge"}, {"lsp_id", "1921.6800.1001.00-00"}, {"level", 1}});
  EXPECT_TRUE(LSPs().empty());
  for (const char* bad : {"1921.6800.1001.00", "1921.6800.1001-00.00"})
    LSP({{"action", "purge"}, {"lsp_id", bad}, {"old_seq_number", 3}});

  auto stored = StoredEvents(isis_, "lsp_purge");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].RouterID, "1921.6800.1001");
  EXPECT_EQ(stored[0].EntityType, "lsp");
  EXPECT_EQ(stored[0].CollectorID, "c2");
  EXPECT_EQ(stored[0].Detail, (nlohmann::json{{"action", "purge"},
                                              {"level", 1},
                                              {"lsp_id", "1921.6800.1001.00-00"},
                                              {"system_id", "1921.6800.1001"},
                                              {"seq_number", 7},
                                              {"hostname", ""}}));
  // Matching takes several fragments that must occur together, so this pins the log line to the
  // offending ID. The next check counts both malformed IDs.
  EXPECT_EQ(writer_->Matching({"malformed LSP-ID, cannot decompose", "1921.6800.1001-00.00"}).size(), 1u);
  EXPECT_EQ(writer_->Matching({"malformed LSP-ID, cannot decompose"}).size(), 2u);
  ASSERT_TRUE(Eventually([&] { return events_->ForArea(isis_).size() == 1; }));
  EXPECT_EQ(events_->ForArea(isis_)[0]["event_time"], "2026-12-01T11:00:00Z");
  EXPECT_EQ(alerts_.Batches().size(), 1u);
}

// The event type depends on the new state alone and the comparison is case-sensitive. "Full" and
// "Up" mean up, "Down" and "Init" mean down, and other values such as "full" or "2-Way" are
// recorded as a plain change.
TEST_F(LSDBHandlersTest, AdjacencyChangesBecomeEventsByNewState) {
  BuildWarm();
  const struct {
    std::string state;
    std::string type;
  } cases[] = {{"Full", "adjacency_up"},       {"Up", "adjacency_up"},         {"Down", "adjacency_down"},
               {"Init", "adjacency_down"},     {"full", "adjacency_change"},   {"2-Way", "adjacency_change"},
               {"Loading", "adjacency_change"}, {"", "adjacency_change"}};
  int n = 0;
  for (const auto& c : cases) {
    nlohmann::json j = {{"type", "adjacency.state"}, {"timestamp", "2026-12-01T12:00:00Z"},
                        {"collector_id", "c1"},     {"area_id", "0.0.0.0"},
                        {"neighbor_router_id", "10.0.0." + std::to_string(++n)},
                        {"old_state", "ExStart"},   {"new_state", c.state}};
    engine_->handleAdjacencyEvent(ctx_, Subject("adjacency", "ospfv2", "0.0.0.0"), j.dump());
  }
  auto stored = StoredEvents(ospf_, "");
  ASSERT_EQ(stored.size(), std::size(cases));
  for (const auto& e : stored) {
    int i = std::stoi(e.RouterID.substr(7)) - 1;
    SCOPED_TRACE(cases[i].state);
    EXPECT_EQ(e.EventType, cases[i].type);
    EXPECT_EQ(e.EntityType, "adjacency");
    EXPECT_EQ(e.Detail, (nlohmann::json{{"neighbor_router_id", e.RouterID},
                                       {"local_router_id", ""},
                                       {"old_state", "ExStart"},
                                       {"new_state", cases[i].state}}));
  }
  ASSERT_TRUE(Eventually([&] { return events_->ForArea(ospf_).size() == std::size(cases); }));
  EXPECT_EQ(alerts_.Batches().size(), std::size(cases));
  // Repeats are not suppressed.
  nlohmann::json again = {{"collector_id", "c1"}, {"area_id", "0.0.0.0"}, {"neighbor_router_id", "10.0.0.1"},
                          {"local_router_id", "10.0.0.254"}, {"old_state", "Full"}, {"new_state", "Full"}};
  engine_->handleAdjacencyEvent(ctx_, Subject("adjacency", "ospfv2", "0.0.0.0"), again.dump());
  engine_->handleAdjacencyEvent(ctx_, Subject("adjacency", "ospfv2", "0.0.0.0"), again.dump());
  // Two of the four come from the "Full" and "Up" cases and two from the repeated message, which
  // also carries no timestamp and is still recorded.
  EXPECT_EQ(StoredEvents(ospf_, "adjacency_up").size(), 4u);
}

// A message for an area the engine does not know is counted as received and then dropped, with no
// stored event, no alert and no log line at warn or error level.
TEST_F(LSDBHandlersTest, UnknownAreasLeaveNoTraceButTheCounter) {
  BuildWarm();
  // Taken after BuildWarm, so warnings logged during setup do not count against the messages sent
  // below.
  const size_t warnings = writer_->Matching({"\"level\":\"warn\""}).size();
  const std::string lsa = R"({"type":"lsa.update","area_id":"0.0.0.9","action":"maxage","lsid":"1.1.1.1","adv_router":"1.1.1.1"})";
  const std::string lsp = R"({"type":"lsp.update","area_id":"49.0009","action":"purge","lsp_id":"0100.0000.0001.00-00"})";
  const std::string adj = R"({"area_id":"0.0.0.9","neighbor_router_id":"1.1.1.1","new_state":"Full"})";
  engine_->handleLSDBEvent(ctx_, Subject("lsdb", "ospfv2", "0.0.0.9"), lsa);
  engine_->handleLSDBEvent(ctx_, Subject("lsdb", "isis", "49.0009"), lsp);
  engine_->handleAdjacencyEvent(ctx_, Subject("adjacency", "ospfv2", "0.0.0.9"), adj);
  // A known area label on another network's subject is another area.
  engine_->handleAdjacencyEvent(ctx_, "lantix.adjacency.other.65001.core.ospfv2-1-ipv4.area-0.0.0.0",
                                R"({"area_id":"0.0.0.0","neighbor_router_id":"1.1.1.1","new_state":"Full"})");
  EXPECT_EQ(engine_->received(Feed::kLSA), 1u);
  EXPECT_EQ(engine_->received(Feed::kLSP), 1u);
  // Both adjacency messages count, the one with an unknown label and the one on another network's
  // subject, because counting comes before the area lookup.
  EXPECT_EQ(engine_->received(Feed::kAdjacency), 2u);
  EXPECT_TRUE(StoredEvents(ospf_, "").empty());
  EXPECT_TRUE(alerts_.Batches().empty());
  EXPECT_EQ(writer_->Matching({"\"level\":\"warn\""}).size(), warnings) << writer_->All();
  EXPECT_TRUE(writer_->Matching({"\"level\":\"error\""}).empty()) << writer_->All();
}

// Compares how the two protocols react when an area's row vanishes while its id is still cached.
// The OSPF path drops the cache entry; the IS-IS path logs an error and keeps it.
TEST_F(LSDBHandlersTest, DeletedAreaIsEvictedOnTheOSPFPathOnly) {
  BuildWarm();
  // Deletes the rows directly in the database, so the engine is not told and learns of it only
  // when a header write fails.
  ASSERT_TRUE(store_->Exec(ctx_, "DELETE FROM area WHERE id = ANY($1::uuid[])",
                           store::postgres::Args(std::vector<std::string>{ospf_, isis_})));
  LSA({});
  EXPECT_FALSE(engine_->cachedAreaUUID(AreaKey("ospfv2", "0.0.0.0")).has_value());
  // 23503 is PostgreSQL's code for a foreign key violation, the failure that shows the area row is
  // gone.
  EXPECT_EQ(writer_->Matching({"LSDB header for deleted area; evicted stale area-UUID cache entry",
                               "\"area\":\"0.0.0.0\"", "23503"})
                .size(),
            1u)
      << writer_->All();
  EXPECT_TRUE(writer_->Matching({"failed to upsert LSDB header"}).empty());
  // Later messages for it are dropped without a database call.
  LSA({});
  // The count stays at one: after the eviction the area is unknown, so the second message never
  // reaches the header write that would log again.
  EXPECT_EQ(writer_->Matching({"LSDB header for deleted area"}).size(), 1u);

  LSP({});
  EXPECT_TRUE(engine_->cachedAreaUUID(AreaKey("isis", "49.0001")).has_value());
  EXPECT_EQ(writer_->Matching({"failed to upsert IS-IS LSP header", "\"level\":\"error\""}).size(), 1u);
}

// If the flush event cannot be stored, nothing else may happen: the header stays and no alert goes
// out. Otherwise a flush could vanish without a record of it.
TEST_F(LSDBHandlersTest, FailedFlushKeepsTheHeaderAndAnnouncesNothing) {
  BuildWarm();
  LSA({});
  // An event type longer than the column allows cannot happen; a cancelled context can.
  auto [cctx, cancel] = Context::WithCancel(ctx_);
  cancel();
  nlohmann::json j = {{"type", "lsa.update"}, {"collector_id", "c1"}, {"area_id", "0.0.0.0"}, {"action", "maxage"},
                      {"lsa_type", 1}, {"lsid", "10.0.0.1"}, {"adv_router", "10.0.0.1"}};
  engine_->handleLSDBEvent(cctx, Subject("lsdb", "ospfv2", "0.0.0.0"), j.dump());
  // The helper reads with the fixture's own context, not the cancelled one, so the check itself
  // can still reach the store.
  EXPECT_EQ(LSAs().size(), 1u);
  EXPECT_TRUE(StoredEvents(ospf_, "lsa_maxage").empty());
  EXPECT_EQ(writer_->Matching({"failed to persist LSDB maxage event"}).size(), 1u);
  EXPECT_TRUE(alerts_.Batches().empty());
}

// Covers both decoding stages of the LSDB feed, reading the type and then the full message, and
// the single stage of the adjacency feed. Valid JSON also fails when it is not an object or a
// value does not fit its field, such as an lsa_type of 300 or a negative sequence number.
TEST_F(LSDBHandlersTest, MalformedPayloadsAreCountedAndDropped) {
  BuildWarm();
  const struct {
    std::string feed;
    std::string payload;
    std::string message;
  } cases[] = {
      {"lsdb", "not json", "failed to peek LSDB event type"},
      {"lsdb", R"({"type":5})", "failed to peek LSDB event type"},
      {"lsdb", R"([1,2])", "failed to peek LSDB event type"},
      {"lsdb", R"({"type":"lsa.update","lsa_type":"one"})", "failed to unmarshal LSDB event"},
      {"lsdb", R"({"type":"lsa.update","lsa_type":300})", "failed to unmarshal LSDB event"},
      {"lsdb", R"({"type":"lsp.update","seq_number":-1})", "failed to unmarshal LSP event"},
      {"adjacency", R"({"new_state":7})", "failed to unmarshal adjacency event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Several cases share a message text, so each one compares with the count just before its own
    // payload.
    size_t before = writer_->Matching({c.message}).size();
    if (c.feed == "lsdb") {
      engine_->handleLSDBEvent(ctx_, Subject("lsdb", "ospfv2", "0.0.0.0"), c.payload);
    } else {
      engine_->handleAdjacencyEvent(ctx_, Subject("adjacency", "ospfv2", "0.0.0.0"), c.payload);
    }
    EXPECT_EQ(writer_->Matching({c.message, "\"level\":\"warn\""}).size(), before + 1) << writer_->All();
  }
  EXPECT_EQ(engine_->malformed(), std::size(cases));
  // A payload counts as received only once it has been decoded; these raise the malformed counter
  // instead.
  EXPECT_EQ(engine_->received(Feed::kLSA) + engine_->received(Feed::kLSP) + engine_->received(Feed::kAdjacency), 0u);
  EXPECT_TRUE(LSAs().empty());
  EXPECT_TRUE(StoredEvents(ospf_, "").empty());
}

// Checks the wiring the direct calls bypass: with the engine started, one message per subject has
// to reach the matching handler.
TEST_F(LSDBHandlersTest, FeedsArriveThroughTheBus) {
  BuildWarm();
  Start();
  const std::string subject = Subject("lsdb", "ospfv2", "0.0.0.0");
  ASSERT_TRUE(bus_->Publish(subject, R"({"type":"lsa.update","collector_id":"c1","area_id":"0.0.0.0",)"
                                     R"("action":"install","lsa_type":2,"lsid":"10.0.0.2","adv_router":"10.0.0.2",)"
                                     R"("seq_number":1,"ls_age":1})"));
  ASSERT_TRUE(bus_->Publish(Subject("adjacency", "ospfv2", "0.0.0.0"),
                            R"({"collector_id":"c1","area_id":"0.0.0.0","neighbor_router_id":"10.0.0.2",)"
                            R"("old_state":"Full","new_state":"Down"})"));
  // Both effects are awaited in one condition, so the test does not depend on which of the two
  // subjects is handled first.
  ASSERT_TRUE(Eventually([&] { return LSAs().size() == 1 && StoredEvents(ospf_, "adjacency_down").size() == 1; }))
      << writer_->All();
}

}  // namespace
}  // namespace lantix::engine
