// BGP-LS peers, reporter state and staging on a real PostgreSQL: the session fences
// (an older session never undoes what a newer one wrote), all-or-nothing batches and
// the uniform reads.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/store/postgres/bgp_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::BGPStoreTest;

// Returns the raw 32-byte digest, not hex. The length is passed explicitly because a digest may
// contain zero bytes, which would cut a string built from a plain char pointer. The same bytes
// serve as NLRIHash on write and as the bytea argument in queries, so both sides match.
std::string Sha256(std::string_view raw) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// Node and Policy only build records in memory, and a test changes fields before storing them.
// StateOf and Session read the columns with plain SQL, so the result of a write is checked without
// relying on the store's own read methods.
class BGPLSStoreTest : public BGPStoreTest {
 protected:
  // ID stays unset here, and CreateBGPLSPeer fills it in. An empty address draws a new one from
  // NextAddress. Pass an address explicitly to provoke a collision within the same AS.
  store::BGPLSPeer NewPeer(const Scope& s, const std::string& address = "") {
    store::BGPLSPeer p;
    p.ASID = s.as_id;
    p.RoutingDomainID = s.rd_id;
    p.Name = Unique("lsp");
    p.PeerAddress = address.empty() ? NextAddress() : address;
    p.RemoteAS = 65000;
    p.LocalAS = 65001;
    p.HoldTime = 90;
    p.Enabled = true;
    return p;
  }
  // Uses EXPECT because the ASSERT macros need a function that returns void. After a failed create
  // the test therefore carries on with whatever ID the record holds.
  std::string AddPeer(const Scope& s) {
    auto p = NewPeer(s);
    auto st = store_->CreateBGPLSPeer(bg, p);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return p.ID;
  }

  // A node observation of `reporter` whose NLRI is `raw`.
  static store::BGPLSObservation Node(const Scope& s, const store::BGPLSReporter& r, const std::string& raw,
                                      int64_t session) {
    // The session is set on the observation itself, independent of r.SessionStart. Tests rely on
    // this to send an old observation through a reporter that names a newer session.
    store::BGPLSObservation o;
    o.ASID = s.as_id;
    o.Reporter = r;
    o.SessionStart = session;
    o.NLRIType = store::kBGPLSNLRINode;
    o.NLRIRaw = raw;
    o.NLRIHash = Sha256(raw);
    o.ProtocolID = 2;
    o.Identifier = -1;  // all 64 bits set, stored bit for bit
    // The explicit length 4 is needed: the literal has zero bytes after the first, so a string
    // built without a length would hold one byte.
    o.LocalIGPRouterID = std::string("\x0a\x00\x00\x01", 4);
    o.LocalRouterKind = "router";
    o.NodeName = "r1";
    return o;
  }
  // A candidate is told apart by more than its hash: PathID and the reporter's PolicySource count
  // too. Two calls with the same raw text but different path IDs therefore describe two rows.
  static store::BGPLSObservation Policy(const Scope& s, const store::BGPLSReporter& r, const std::string& raw,
                                        int64_t session, uint32_t path_id) {
    store::BGPLSObservation o;
    o.ASID = s.as_id;
    o.Reporter = r;
    o.SessionStart = session;
    o.NLRIType = store::kBGPLSNLRIPolicy;
    o.NLRIRaw = raw;
    o.NLRIHash = Sha256(raw);
    o.ProtocolID = 9;
    o.PathID = path_id;
    o.Policy = R"({"color": 10})";
    return o;
  }

  // The fence columns that bmp_target and bgpls_peer have in common. An expectation such as {true,
  // "budget", 100} leaves dump and completion at 0, so comparing whole states also proves that a
  // refusal write did not touch those two.
  struct ReporterState {
    bool exceeded = false;
    std::string reason;
    int64_t active = 0, dump = 0, completion = 0;
    bool operator==(const ReporterState&) const = default;
  };
  // The table name is formatted into the text because PostgreSQL cannot bind an identifier as a
  // parameter, while the ID is bound. A failed query is recorded as a test failure and yields the
  // default state.
  ReporterState StateOf(const std::string& table, const std::string& id) {
    ReporterState r;
    auto rows = store_->QueryRow(bg,
                                 fmt::format("SELECT bgpls_exceeded, bgpls_refusal_reason, bgpls_active_session, "
                                             "bgpls_dump_session, bgpls_completion_session FROM {} WHERE id = $1::uuid",
                                             table),
                                 Args(id));
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
    if (rows) {
      EXPECT_TRUE(rows->Scan(r.exceeded, r.reason, r.active, r.dump, r.completion));
    }
    return r;
  }
  // Highest session among the rows with this hash, whichever reporter they belong to. MAX over no
  // rows is NULL, so COALESCE turns "no such row" into -1, which cannot be mistaken for session 0.
  int64_t Session(const std::string& table, const std::string& hash_of) {
    return Count(fmt::format("SELECT COALESCE(MAX(session_start), -1) FROM {} WHERE nlri_hash = $1::bytea", table),
                 Args().AddBytes(Sha256(hash_of)));
  }
};

// Follows one peer through its life: defaults on create, the duplicate and unknown-ID errors,
// state changes, update, toggle and finally the deletes of its parents. The steps share the same
// rows, so their order matters.
TEST_F(BGPLSStoreTest, PeersAreConfiguredListedAndTrackTheirSessionState) {
  auto s = MakeScope();
  // A domain of its own for the first peer. The second peer stays in the scope's domain, so
  // deleting this one later affects only the first.
  auto own_domain = Domain(s.as_id, Unique("rd-ls"));
  ASSERT_TRUE(store_->CreateRoutingDomain(bg, own_domain));
  auto p = NewPeer(s);
  p.RoutingDomainID = own_domain.ID;
  // Zero asks for the default in the port and the NLRI limit, but it is a real value for the hold
  // time. The checks below expect 179 and 100000 for the first two and an unchanged 0 for the
  // third.
  p.PeerPort = 0;
  p.MaxBGPLSNLRI = 0;
  p.HoldTime = 0;
  ASSERT_TRUE(store_->CreateBGPLSPeer(bg, p));
  // The defaults are read from p itself, before any fetch: create writes them back into the
  // caller's record.
  EXPECT_EQ(p.PeerPort, 179);
  EXPECT_EQ(p.MaxBGPLSNLRI, 100000);
  EXPECT_EQ(p.State, "idle");
  auto got = store_->GetBGPLSPeer(bg, p.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->PeerPort, 179);
  EXPECT_EQ(got->HoldTime, 0);
  EXPECT_EQ(got->PeerAddress, p.PeerAddress);
  EXPECT_EQ(got->SourceAddress, "");
  EXPECT_EQ(got->ASName, "core");
  EXPECT_EQ(got->RoutingDomainID, own_domain.ID);
  EXPECT_EQ(got->RoutingDomainName, own_domain.Name);

  // The same AS and address twice: the database's own unique violation.
  auto dup = NewPeer(s, p.PeerAddress);
  // NewPeer gave this record a different name, so the clash comes from the AS and address alone.
  auto st = store_->CreateBGPLSPeer(bg, dup);
  ASSERT_FALSE(st);
  EXPECT_EQ(SQLState(st.error()), "23505");

  // Unknown IDs.
  const std::string nobody = "00000000-0000-0000-0000-00000000abcd";
  // A copy of the stored peer in which only the ID is changed, so the unknown ID is the one reason
  // for the update to fail. The ID is a well-formed UUID, so the cast to uuid succeeds and the
  // result is "not found" rather than a syntax error.
  store::BGPLSPeer ghost = *got;
  ghost.ID = nobody;
  // The three calls run while the vector is built, before the first loop pass. That is harmless
  // here because none of them matches a row.
  struct Case {
    std::string name;
    Status status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"update", store_->UpdateBGPLSPeer(bg, ghost), "update bgpls peer: not found"},
           {"toggle", store_->SetBGPLSPeerEnabled(bg, nobody, false), "toggle bgpls peer: not found"},
           {"delete", store_->DeleteBGPLSPeer(bg, nobody), "delete bgpls peer: not found"},
       }) {
    ASSERT_FALSE(c.status) << c.name;
    EXPECT_EQ(c.status.error().message(), c.message) << c.name;
    EXPECT_EQ(c.status.error().code(), Code::kNotFound) << c.name;
  }
  // A read of an unknown peer is reported differently from the writes above: the error still
  // counts as "no rows" for IsNoRows and has the operation as a prefix.
  auto missing = store_->GetBGPLSPeer(bg, nobody);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));
  EXPECT_TRUE(missing.error().message().starts_with("get bgpls peer")) << missing.error().message();
  // A state report for an unknown peer succeeds and does nothing, unlike the configuration writes,
  // which return kNotFound.
  EXPECT_TRUE(store_->UpdateBGPLSPeerState(bg, nobody, "error", "x"));

  // error, error, established: the failure count goes 1, 2, 0.
  ASSERT_TRUE(store_->UpdateBGPLSPeerState(bg, p.ID, "error", "connection refused"));
  ASSERT_TRUE(store_->UpdateBGPLSPeerState(bg, p.ID, "error", "hold timer expired"));
  got = store_->GetBGPLSPeer(bg, p.ID);
  EXPECT_EQ(got->ConsecutiveFailures, 2);
  EXPECT_EQ(got->LastError, "hold timer expired");
  EXPECT_EQ(got->State, "error");
  // A message that comes with "connect" is dropped and the last error stays readable during the
  // retry. Only reaching "established" clears it in this sequence.
  ASSERT_TRUE(store_->UpdateBGPLSPeerState(bg, p.ID, "connect", "ignored"));
  EXPECT_EQ(store_->GetBGPLSPeer(bg, p.ID)->LastError, "hold timer expired");
  ASSERT_TRUE(store_->UpdateBGPLSPeerState(bg, p.ID, "established", ""));
  got = store_->GetBGPLSPeer(bg, p.ID);
  EXPECT_EQ(got->ConsecutiveFailures, 0);
  EXPECT_EQ(got->LastError, "");
  EXPECT_TRUE(got->LastEstablished.has_value());
  // A state name outside the accepted set is an error, even though the peer exists.
  EXPECT_FALSE(store_->UpdateBGPLSPeerState(bg, p.ID, "bogus", ""));

  // Update keeps the AS, applies defaults; toggling shows in the enabled list.
  got->MaxBGPLSNLRI = 0;
  got->SourceAddress = "127.0.0.1";
  got->BGPLSStrictEOR = true;
  ASSERT_TRUE(store_->UpdateBGPLSPeer(bg, *got));
  // As on create, the default replaces the 0 in the caller's record too.
  EXPECT_EQ(got->MaxBGPLSNLRI, 100000);
  auto updated = store_->GetBGPLSPeer(bg, p.ID);
  EXPECT_EQ(updated->SourceAddress, "127.0.0.1");
  EXPECT_TRUE(updated->BGPLSStrictEOR);
  // Created after p, which fixes the order expected from the list by AS. That list must still
  // contain p after it is disabled.
  const std::string second = AddPeer(s);
  ASSERT_TRUE(store_->SetBGPLSPeerEnabled(bg, p.ID, false));
  auto by_as = store_->ListBGPLSPeersByAS(bg, s.as_id);
  ASSERT_TRUE(by_as);
  ASSERT_EQ(by_as->size(), 2u);
  EXPECT_EQ((*by_as)[0].ID, p.ID);  // created first
  EXPECT_EQ((*by_as)[1].ID, second);
  // This list takes no AS, so it may hold peers from outside this test. The loop therefore looks
  // for the two known IDs instead of checking a size.
  auto enabled = store_->ListEnabledBGPLSPeers(bg);
  ASSERT_TRUE(enabled);
  bool saw_disabled = false, saw_second = false;
  for (const auto& e : *enabled) {
    saw_disabled |= e.ID == p.ID;
    saw_second |= e.ID == second;
  }
  EXPECT_FALSE(saw_disabled);
  EXPECT_TRUE(saw_second);

  // The domain goes: the peer stays unplaced. The AS goes: peers and their rows go.
  store::BGPLSReporter r{.PeerID = second, .SessionStart = 5};
  // Gives the second peer a staging row, so that the delete of the AS has something to cascade to.
  // Without it the final count of 0 would prove nothing.
  ASSERT_TRUE(store_->UpsertBGPLSObservations(bg, {Node(s, r, Unique("n"), 5)}));
  // The domain must go before the AS: once the AS is deleted, the peer can no longer be read to
  // show that its domain became empty.
  Run("DELETE FROM routing_domain WHERE id = $1::uuid", Args(own_domain.ID));
  EXPECT_EQ(store_->GetBGPLSPeer(bg, p.ID)->RoutingDomainID, "");
  Run("DELETE FROM autonomous_system WHERE id = $1::uuid", Args(s.as_id));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgpls_peer WHERE as_id = $1::uuid", Args(s.as_id)), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgpls_node WHERE peer_id = $1::uuid", Args(second)), 0);
}

// Runs the refusal latch, the dump epoch and the completion marker through newer, equal, older and
// zero sessions. Writes that come too late return success and leave the row as it was, so each
// step checks the stored state and not just the status.
TEST_F(BGPLSStoreTest, ReporterStateMovesOnlyForward) {
  auto s = MakeScope();
  const std::string peer = AddPeer(s);
  // The same sequence of latch writes on both reporter kinds.
  struct Step {
    // One latch write and the full state expected after it. Each step starts from the state the
    // previous one left, so steps cannot be reordered or removed on their own.
    std::string what;
    int64_t session;
    bool exceeded;
    std::string reason;
    ReporterState want;
  };
  // The active session runs 100, 100, 200, 200, 200, 200, 300, 300. The write from 150 is older
  // than 200 and is dropped, reason included. Session 0 stands for "no session": it may set or
  // clear the latch but never moves the active session.
  const std::vector<Step> steps = {
      {"set in session 100", 100, true, "budget", {true, "budget", 100}},
      {"second reason in the same session keeps the first", 100, true, "objects dropped in transit",
       {true, "budget", 100}},
      {"newer session replaces the reason", 200, true, "objects dropped in transit",
       {true, "objects dropped in transit", 200}},
      {"older session changes nothing", 150, false, "", {true, "objects dropped in transit", 200}},
      {"clear in the active session", 200, false, "", {false, "", 200}},
      {"clear with session 0 on a clear row changes nothing", 0, false, "", {false, "", 200}},
      {"clear by a new session on a clear row raises the active session", 300, false, "", {false, "", 300}},
      {"set without a session leaves the active session", 0, true, "budget", {true, "budget", 300}},
  };
  for (const auto& [table, id] : {std::pair<std::string, std::string>{"bmp_target", s.target}, {"bgpls_peer", peer}}) {
    // A new reporter for each table, because exactly one of TargetID and PeerID may be set. The
    // conditional expression below picks which of the two members receives the ID.
    store::BGPLSReporter r;
    (table == "bmp_target" ? r.TargetID : r.PeerID) = id;
    for (const auto& step : steps) {
      r.SessionStart = step.session;
      ASSERT_TRUE(store_->SetBGPLSRefusal(bg, r, step.exceeded, step.reason)) << step.what;
      EXPECT_EQ(StateOf(table, id), step.want) << table << ": " << step.what;
    }
    // Dump epoch: only forward, and never below the active session (300).
    struct Epoch {
      int64_t session, want;
    };
    // With the active session at 300, epoch 250 is refused and the column stays 0. Then 300 is
    // taken, its repeat changes nothing, 400 moves it on, and 350 is too old, so 400 remains. The
    // refused calls still succeed.
    for (const auto& e : std::vector<Epoch>{{250, 0}, {300, 300}, {300, 300}, {400, 400}, {350, 400}}) {
      ASSERT_TRUE(store_->SetBGPLSDumpSession(bg, r, e.session));
      EXPECT_EQ(StateOf(table, id).dump, e.want) << table << " epoch " << e.session;
    }
  }

  // Completion marker through a batch: the same session again refreshes it, an older
  // one is ignored.
  store::BGPLSReporter r{.PeerID = peer, .SessionStart = 400};
  store::BGPLSBatchApply b{.Reporter = r, .SessionStart = 400, .Completion = true, .CompletionInferred = true,
                           .CompletionAF = "link-state"};
  ASSERT_TRUE(store_->ApplyBGPLSBatch(bg, b));
  auto first = store_->GetBGPLSPeer(bg, peer);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->BGPLSCompletionSession, 400);
  EXPECT_TRUE(first->BGPLSCompletionInferred);
  EXPECT_EQ(first->BGPLSCompletionAF, "link-state");
  ASSERT_TRUE(first->BGPLSCompletionAt);
  // Only the inferred flag changes between the two batches, so reading it back shows whether the
  // second write took effect.
  b.CompletionInferred = false;
  ASSERT_TRUE(store_->ApplyBGPLSBatch(bg, b));
  auto again = store_->GetBGPLSPeer(bg, peer);
  EXPECT_FALSE(again->BGPLSCompletionInferred);
  EXPECT_GT(*again->BGPLSCompletionAt, *first->BGPLSCompletionAt);
  // Only the batch's own session is lowered, while the reporter inside it still says 400. The
  // marker is thus fenced by the batch session. The flag is flipped to true so that a wrongly
  // accepted write would be visible.
  b.SessionStart = 350;
  b.CompletionInferred = true;
  ASSERT_TRUE(store_->ApplyBGPLSBatch(bg, b));
  EXPECT_FALSE(store_->GetBGPLSPeer(bg, peer)->BGPLSCompletionInferred);
  EXPECT_EQ(store_->GetBGPLSPeer(bg, peer)->BGPLSCompletionSession, 400);

  // A reporter naming neither or both is refused before any statement.
  auto message = [](const auto& result) { return result ? std::string("no error") : result.error().message(); };
  // The first reporter names nobody, the second names both a target and a peer. The message lambda
  // turns results of different types into plain text, so the five entry points can share one
  // comparison.
  for (const auto& bad : {store::BGPLSReporter{}, store::BGPLSReporter{.TargetID = s.target, .PeerID = peer}}) {
    for (const auto& got : {message(store_->SetBGPLSRefusal(bg, bad, true, "x")),
                            message(store_->SetBGPLSDumpSession(bg, bad, 1)),
                            message(store_->MarkBGPLSObservationsStale(bg, bad, true, 0)),
                            message(store_->SweepBGPLSObservations(bg, bad, 1)),
                            message(store_->ApplyBGPLSBatch(bg, {.Reporter = bad}))}) {
      EXPECT_EQ(got, store::kBGPLSReporterError);
    }
  }
}

// Two different fences are at work. Node rows are compared with the session already stored in the
// row, whereas SR Policy candidates are compared with the reporter's active session.
TEST_F(BGPLSStoreTest, StagingRowsAreFencedBySession) {
  auto s = MakeScope();
  const std::string peer = AddPeer(s);
  // Both reporters say 200, yet the first node below is written with 100. The session stored and
  // compared is the one on the observation.
  const store::BGPLSReporter target{.TargetID = s.target, .SessionStart = 200};
  const store::BGPLSReporter by_peer{.PeerID = peer, .SessionStart = 200};
  const std::string raw = Unique("node");

  // Seeds the row from session 100. The direct SQL that follows makes it stale and one hour old,
  // which the API offers no way to do for first_seen here.
  ASSERT_TRUE(store_->UpsertBGPLSObservations(bg, {Node(s, target, raw, 100)}));
  Run("UPDATE bgpls_node SET stale = true, first_seen = now() - interval '1 hour' WHERE target_id = $1::uuid",
      Args(s.target));
  // Newer session refreshes: session moves, stale clears, first_seen stays.
  auto newer = Node(s, target, raw, 200);
  newer.NodeName = "r1-renamed";
  ASSERT_TRUE(store_->UpsertBGPLSObservations(bg, {newer}));
  // One query checks the whole refresh. The backdated first_seen must still be over 30 minutes
  // old; had the upsert reset it to the current time, no row would match.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgpls_node WHERE target_id = $1::uuid AND session_start = 200 "
                  "AND NOT stale AND node_name = 'r1-renamed' AND first_seen < now() - interval '30 minutes'",
                  Args(s.target)),
            1);
  // Older session: silently nothing.
  auto older = Node(s, target, raw, 100);
  older.NodeName = "stale-name";
  ASSERT_TRUE(store_->UpsertBGPLSObservations(bg, {older}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgpls_node WHERE target_id = $1::uuid AND node_name = 'r1-renamed'",
                  Args(s.target)),
            1);
  // The same object from the peer: a second row with the same hash.
  ASSERT_TRUE(store_->UpsertBGPLSObservations(bg, {Node(s, by_peer, raw, 200)}));
  // The reporter is part of a row's identity, so an equal hash from the peer adds a row and does
  // not overwrite the target's.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgpls_node WHERE nlri_hash = $1::bytea", Args().AddBytes(Sha256(raw))), 2);

  // A withdrawal in a batch of session 100 leaves the row refreshed by 200.
  store::BGPLSBatchApply w{.Reporter = target, .SessionStart = 100};
  // The map goes from NLRI type to raw hashes. A policy hash in it has no effect, because a
  // candidate also needs its source and path ID and is withdrawn through PolicyWithdraws. An
  // unknown type such as 42 is skipped without an error, while the upsert and delete calls reject
  // unknown types.
  w.Withdraws[store::kBGPLSNLRINode] = {Sha256(raw)};
  w.Withdraws[store::kBGPLSNLRIPolicy] = {Sha256(raw)};  // never taken from this map
  w.Withdraws[42] = {Sha256(raw)};                       // never looked at
  ASSERT_TRUE(store_->ApplyBGPLSBatch(bg, w));
  EXPECT_EQ(Session("bgpls_node", raw), 200);
  // The same withdrawal with the row's own session: equal is not older, so the row goes. The
  // peer's row with the same hash stays, since a batch withdraws only for its own reporter.
  w.SessionStart = 200;
  ASSERT_TRUE(store_->ApplyBGPLSBatch(bg, w));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgpls_node WHERE target_id = $1::uuid", Args(s.target)), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgpls_node WHERE peer_id = $1::uuid", Args(peer)), 1);

  // SR Policy candidates: fenced by the active session, keyed by source and path ID.
  ASSERT_TRUE(store_->SetBGPLSRefusal(bg, {.TargetID = s.target, .SessionStart = 300}, false, ""));
  const std::string pol = Unique("pol");
  store::BGPLSReporter src = target;
  src.PolicySource = "peer-a|pre";
  src.PolicyPeer = "peer-a";
  ASSERT_TRUE(store_->UpsertBGPLSObservations(bg, {Policy(s, src, pol, 250, 1)}));  // below active 300
  // Session 250 is below 300, so the candidate was dropped although no row for it existed yet. A
  // comparison with a stored row could not have stopped it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgpls_policy WHERE target_id = $1::uuid", Args(s.target)), 0);
  store::BGPLSReporter nowhere{.TargetID = "00000000-0000-0000-0000-0000000000aa"};
  // A target that does not exist has no active session to compare with. Even session 900 writes
  // nothing, and the call reports success instead of a foreign key error.
  ASSERT_TRUE(store_->UpsertBGPLSObservations(bg, {Policy(s, nowhere, pol, 900, 1)}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgpls_policy WHERE nlri_hash = $1::bytea", Args().AddBytes(Sha256(pol))), 0);
  auto other_source = src;
  other_source.PolicySource = "peer-a|post";
  // One hash, three rows: source pre with paths 1 and 2, and source post with path 1. Session 300
  // equals the active session and is accepted.
  ASSERT_TRUE(store_->UpsertBGPLSObservations(
      bg, {Policy(s, src, pol, 300, 1), Policy(s, src, pol, 300, 2), Policy(s, other_source, pol, 300, 1)}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgpls_policy WHERE target_id = $1::uuid", Args(s.target)), 3);
  // The BMP peer ends: candidates under its source prefix go stale; a withdrawal of
  // path 2 removes exactly that one.
  store::BGPLSBatchApply ended{.PolicyPeerEnded = true, .Reporter = src, .SessionStart = 300};
  // A policy withdrawal is a whole observation, because the source and path ID are needed to find
  // the row. Of the three rows, path 2 is removed, pre with path 1 goes stale, and post stays
  // fresh: 2 rows left, 1 stale.
  ended.PolicyWithdraws = {Policy(s, src, pol, 300, 2)};
  ended.Reporter.PolicySource = "peer-a|pre";
  ASSERT_TRUE(store_->ApplyBGPLSBatch(bg, ended));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgpls_policy WHERE target_id = $1::uuid", Args(s.target)), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgpls_policy WHERE target_id = $1::uuid AND stale", Args(s.target)), 1);
  // A source text with pattern characters is compared literally.
  ended = {.PolicyPeerEnded = true, .Reporter = src, .SessionStart = 300};
  // Used as a LIKE pattern, "%" would match both remaining rows and give 2 stale. Compared as text
  // it is a prefix of neither, so the count stays 1.
  ended.Reporter.PolicySource = "%";
  ASSERT_TRUE(store_->ApplyBGPLSBatch(bg, ended));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgpls_policy WHERE target_id = $1::uuid AND stale", Args(s.target)), 1);
  // This text is a true prefix of both "peer-a|pre" and "peer-a|post", so now the second row goes
  // stale as well.
  ended.Reporter.PolicySource = "peer-a|";
  ASSERT_TRUE(store_->ApplyBGPLSBatch(bg, ended));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgpls_policy WHERE target_id = $1::uuid AND stale", Args(s.target)), 2);
}

// Works on two peers with ten rows each, five per session. The second peer gets the same kinds of
// rows and must come through unchanged, which shows that marks and sweeps stay within one
// reporter.
TEST_F(BGPLSStoreTest, SweepsMarksAndAllOrNothingBatches) {
  auto s = MakeScope();
  const std::string peer = AddPeer(s);
  const std::string other_peer = AddPeer(s);
  const store::BGPLSReporter r{.PeerID = peer};
  const store::BGPLSReporter other{.PeerID = other_peer};
  // Rows of sessions 100 and 200 in four tables of the peer, plus rows of another peer.
  std::vector<store::BGPLSObservation> obs;
  for (int64_t session : {100, 200}) {
    for (uint16_t type : {store::kBGPLSNLRINode, store::kBGPLSNLRILink, store::kBGPLSNLRIPrefixV4,
                          store::kBGPLSNLRISRv6SID}) {
      auto o = Node(s, r, Unique(fmt::format("t{}", type)), session);
      // The type decides the staging table, so the fields of a node are good enough for rows in
      // the other tables.
      o.NLRIType = type;
      obs.push_back(o);
      // The copy keeps the same hash under the other peer. A sweep that looked at the hash or the
      // session without the reporter would hit it too.
      auto p = o;
      p.Reporter = other;
      obs.push_back(p);
    }
  }
  // Candidates below the active session are dropped, so it is set to 100, the highest value that
  // still lets in both the session 100 and the session 200 policies. With 200 the older ones would
  // be missing and the count of 10 would fail.
  ASSERT_TRUE(store_->SetBGPLSRefusal(bg, {.PeerID = peer, .SessionStart = 100}, false, ""));
  ASSERT_TRUE(store_->SetBGPLSRefusal(bg, {.PeerID = other_peer, .SessionStart = 100}, false, ""));
  for (int64_t session : {100, 200}) {
    obs.push_back(Policy(s, r, Unique("pol"), session, 0));
    obs.push_back(Policy(s, other, Unique("pol"), session, 0));
  }
  ASSERT_TRUE(store_->UpsertBGPLSObservations(bg, obs));
  // Counts a peer's rows over the five staging tables. The extra text is appended directly after
  // the WHERE condition, so it has to begin with " AND".
  auto rows_of = [&](const std::string& id, std::string_view extra = "") {
    int64_t n = 0;
    for (std::string_view t : {"bgpls_node", "bgpls_link", "bgpls_prefix", "bgpls_policy", "bgpls_srv6_sid"})
      n += Count(fmt::format("SELECT COUNT(*) FROM {} WHERE peer_id = $1::uuid{}", t, extra), Args(id));
    return n;
  };
  // Two sessions times four types gives 8 rows, plus one policy per session makes 10.
  ASSERT_EQ(rows_of(peer), 10);

  // Marking stale with a session fences newer rows; with 0 it marks all; clearing
  // touches every row whatever its session.
  auto marked = store_->MarkBGPLSObservationsStale(bg, {.PeerID = peer}, true, 150);
  ASSERT_TRUE(marked) << marked.error().message();
  // Limit 150 marks the five rows of session 100 and passes over the five of session 200.
  EXPECT_EQ(*marked, 5);
  // Session 0 lifts the limit, yet the result is 5 and not 10: rows that are already stale are not
  // counted again.
  EXPECT_EQ(*store_->MarkBGPLSObservationsStale(bg, {.PeerID = peer}, true, 0), 5);
  EXPECT_EQ(rows_of(peer, " AND stale"), 10);
  // When clearing, the 150 has no effect. Rows of session 200 are cleared as well, so all 10 are
  // counted.
  EXPECT_EQ(*store_->MarkBGPLSObservationsStale(bg, {.PeerID = peer}, false, 150), 10);
  EXPECT_EQ(rows_of(peer, " AND stale"), 0);

  // A batch that fails on its last upsert (an AS that does not exist) leaves nothing,
  // not even the sweep, the upserts before it or the epoch.
  store::BGPLSBatchApply bad{.Reporter = {.PeerID = peer, .SessionStart = 200}, .SessionStart = 200,
                             .Sweep = true, .AdvanceEpoch = true};
  // A valid row goes ahead of the broken one, so there is an upsert for the rollback to undo.
  bad.Upserts.push_back(Node(s, {.PeerID = peer}, Unique("fresh"), 200));
  auto broken = Node(s, {.PeerID = peer}, Unique("broken"), 200);
  // Well formed but unknown, so the failure comes from the database while the batch is running and
  // not from a check beforehand.
  broken.ASID = "00000000-0000-0000-0000-0000000000ab";
  bad.Upserts.push_back(broken);
  auto failed = store_->ApplyBGPLSBatch(bg, bad);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("upsert bgpls observation (bgpls_node)"), std::string::npos)
      << failed.error().message();
  // The ten old rows prove that the sweep was rolled back and that the valid upsert was too. The
  // dump epoch is still 0 for the same reason.
  EXPECT_EQ(rows_of(peer), 10);
  EXPECT_EQ(StateOf("bgpls_peer", peer).dump, 0);

  // Without the broken row: sweep keeps session 200 and removes the five of 100 in all
  // tables of this peer only; the epoch opens.
  bad.Upserts.pop_back();
  auto swept = store_->ApplyBGPLSBatch(bg, bad);
  ASSERT_TRUE(swept) << swept.error().message();
  // The returned number counts swept rows only; the upsert in the same batch is not included.
  EXPECT_EQ(*swept, 5);
  // 10 rows minus 5 swept plus 1 new gives 6, all of session 200.
  EXPECT_EQ(rows_of(peer), 6);
  EXPECT_EQ(rows_of(peer, " AND session_start = 200"), 6);
  EXPECT_EQ(rows_of(other_peer), 10);
  // AdvanceEpoch takes the batch's session, 200, which lies above the active session of 100.
  EXPECT_EQ(StateOf("bgpls_peer", peer).dump, 200);

  // Unknown NLRI types and unfit observations.
  store::BGPLSObservation odd = Node(s, r, Unique("x"), 1);
  odd.NLRIType = 7;
  auto st = store_->UpsertBGPLSObservations(bg, {odd});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "bgpls: no staging table for NLRI type 7");
  // The type is made valid again so that the empty reporter is the only thing left to reject.
  odd.NLRIType = store::kBGPLSNLRINode;
  odd.Reporter = {};
  st = store_->UpsertBGPLSObservations(bg, {odd});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "bgpls: observation must set exactly one of target_id/peer_id");
  // The short text is no real digest, but the type is rejected before the hash matters.
  auto del = store_->DeleteBGPLSObservations(bg, r, 0, {"h"});
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "bgpls: no staging table for NLRI type 0");
}

// Writes one row to each of the five tables, reads each back through the same uniform record, then
// covers paging and the filtered list. Fields a table does not have must come back absent, not as
// zero.
TEST_F(BGPLSStoreTest, ReadsReturnEveryFieldOfEveryTable) {
  auto s = MakeScope();
  const std::string peer = AddPeer(s);
  const store::BGPLSReporter r{.PeerID = peer, .SessionStart = 7};

  auto node = Node(s, r, Unique("node"), 7);
  node.MTID = 2;
  node.LocalASN = 65000;
  // Zero is a legitimate value here, as are LinkRemoteID 0 and UpDown false further down. They
  // must come back as present, which a conversion of zero to NULL would break.
  node.OSPFAreaID = 0;
  node.ISISArea = std::string("\x49\x00\x01", 3);
  node.IPv4RouterID = "192.0.2.1";
  node.NodeFlags = 0x30;
  node.SRCapability = store::BGPLSSRCapability{
      .Flags = 0x80, .SRGB = {{16000, 8000}}, .SRLB = {{15000, 1000}}, .Algorithms = {0, 1}, .NodeMSD = 10};
  node.SRv6 = R"({"locators": [{"prefix": "fc00::/48"}]})";
  node.LocalRouterKind = "something-else";  // stored as "unknown"

  auto link = Node(s, r, Unique("link"), 7);
  link.NLRIType = store::kBGPLSNLRILink;
  // Node() sets a name by default. It is cleared because this row is expected to read back with an
  // empty one.
  link.NodeName = "";
  link.RemoteASN = 65000;
  // Seven bytes ending in zeros: the length has to survive the round trip, not just the text up to
  // the first zero byte.
  link.RemoteIGPRouterID = std::string("\x0a\x00\x00\x02\x00\x00\x00", 7);
  link.RemoteRouterKind = "pseudonode";
  link.IfaceAddr = "10.1.2.1";
  link.NeighborAddr = "10.1.2.2";
  link.LinkLocalID = 5;
  link.LinkRemoteID = 0;
  link.IGPMetric = 10;
  link.TEMetric = 20;
  link.MaxBandwidthBps = 1.25e9;
  link.AdminGroup = 3;
  // One fully set entry and one with nothing but a SID, so the list must keep unset members of an
  // element as they were.
  link.SRAdjSIDs = {{.SID = 24001, .Flags = 0x30, .Weight = 1, .NeighborID = std::string("\x0a\x00\x00\x02", 4)},
                    {.SID = 24002}};

  auto prefix = Node(s, r, Unique("prefix"), 7);
  prefix.NLRIType = store::kBGPLSNLRIPrefixV6;
  prefix.NodeName = "";
  prefix.Prefix = "2001:db8::/64";
  prefix.OSPFRouteType = 1;
  prefix.PrefixMetric = 100;
  prefix.UpDown = false;
  prefix.SRPrefixSIDs = {{.SID = 101, .Flags = 0x40, .Algorithm = 0}};

  auto sid = Node(s, r, Unique("sid"), 7);
  sid.NLRIType = store::kBGPLSNLRISRv6SID;
  sid.SRv6 = R"({"sid": "fc00::1"})";

  // The reporter carries no session, and the 7 comes from the observation. It is accepted because
  // nothing has raised this new peer's active session above it.
  auto policy = Policy(s, {.PolicySource = "src", .PolicyPeer = "pp", .PeerID = peer}, Unique("pol"), 7, 9);
  policy.Withheld = true;

  ASSERT_TRUE(store_->UpsertBGPLSObservations(bg, {node, link, prefix, sid, policy}));
  // Expects exactly one row of the type for this peer. On failure it returns an empty observation,
  // so the checks that follow fail one by one instead of indexing an empty vector. The empty
  // cursor means "from the start".
  auto one = [&](uint16_t type) {
    auto got = store_->ListBGPLSObservationsForReporter(bg, r, type, "", 10);
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    EXPECT_EQ(got ? got->size() : 0u, 1u);
    return got && !got->empty() ? (*got)[0] : store::BGPLSObservation{};
  };
  auto n = one(store::kBGPLSNLRINode);
  EXPECT_EQ(n.NLRIType, store::kBGPLSNLRINode);
  EXPECT_EQ(n.NLRIHash, node.NLRIHash);
  EXPECT_EQ(n.NLRIRaw, node.NLRIRaw);
  EXPECT_EQ(n.Identifier, -1);
  EXPECT_EQ(n.ProtocolID, 2);
  EXPECT_EQ(n.MTID, 2);
  EXPECT_EQ(n.LocalASN, 65000);
  EXPECT_EQ(n.LocalIGPRouterID, node.LocalIGPRouterID);
  EXPECT_EQ(n.LocalRouterKind, "unknown");
  EXPECT_EQ(n.OSPFAreaID, 0);
  EXPECT_EQ(n.NodeName, "r1");
  EXPECT_EQ(n.ISISArea, node.ISISArea);
  EXPECT_EQ(n.IPv4RouterID, "192.0.2.1");
  EXPECT_EQ(n.NodeFlags, 0x30);
  EXPECT_EQ(n.SRCapability, node.SRCapability);
  // Compared as parsed JSON, since the text may come back with different spacing or key order.
  EXPECT_EQ(nlohmann::json::parse(n.SRv6), nlohmann::json::parse(node.SRv6));
  EXPECT_EQ(n.Reporter.PeerID, peer);
  EXPECT_EQ(n.Reporter.TargetID, "");
  // No test code sets this name; the read supplies it along with the row.
  EXPECT_FALSE(n.ReporterName.empty());
  EXPECT_FALSE(n.RemoteASN.has_value());
  EXPECT_FALSE(n.IGPMetric.has_value());

  auto l = one(store::kBGPLSNLRILink);
  EXPECT_EQ(l.NLRIType, store::kBGPLSNLRILink);
  EXPECT_EQ(l.LocalRouterKind, "router");
  EXPECT_EQ(l.RemoteIGPRouterID, link.RemoteIGPRouterID);
  EXPECT_EQ(l.RemoteRouterKind, "pseudonode");
  EXPECT_EQ(l.IfaceAddr, "10.1.2.1");
  EXPECT_EQ(l.NeighborAddr, "10.1.2.2");
  EXPECT_EQ(l.LinkLocalID, 5);
  EXPECT_EQ(l.LinkRemoteID, 0);
  EXPECT_EQ(l.IGPMetric, 10);
  EXPECT_EQ(l.TEMetric, 20);
  EXPECT_EQ(l.MaxBandwidthBps, 1.25e9);
  EXPECT_EQ(l.AdminGroup, 3);
  EXPECT_EQ(l.SRAdjSIDs, link.SRAdjSIDs);
  EXPECT_EQ(l.NodeName, "");
  EXPECT_FALSE(l.NodeFlags.has_value());

  auto p = one(store::kBGPLSNLRIPrefixV4);  // the prefix table holds both families
  EXPECT_EQ(p.NLRIType, store::kBGPLSNLRIPrefixV6);
  EXPECT_EQ(p.Prefix, "2001:db8::/64");
  EXPECT_EQ(p.OSPFRouteType, 1);
  EXPECT_EQ(p.PrefixMetric, 100);
  EXPECT_EQ(p.UpDown, false);
  EXPECT_EQ(p.SRPrefixSIDs, prefix.SRPrefixSIDs);
  EXPECT_TRUE(p.SRAdjSIDs.empty());

  auto v6 = one(store::kBGPLSNLRISRv6SID);
  EXPECT_EQ(v6.NLRIType, store::kBGPLSNLRISRv6SID);
  EXPECT_EQ(nlohmann::json::parse(v6.SRv6), nlohmann::json::parse(sid.SRv6));

  // The reporter r has no policy source, yet the candidate is found: this listing selects by
  // target or peer, and the source is returned as data.
  auto pol = one(store::kBGPLSNLRIPolicy);
  EXPECT_EQ(pol.NLRIType, store::kBGPLSNLRIPolicy);
  EXPECT_EQ(pol.PathID, 9u);
  EXPECT_EQ(pol.Reporter.PolicySource, "src");
  EXPECT_EQ(pol.Reporter.PolicyPeer, "pp");
  EXPECT_TRUE(pol.Withheld);
  EXPECT_EQ(nlohmann::json::parse(pol.Policy), nlohmann::json::parse(policy.Policy));
  EXPECT_FALSE(pol.MTID.has_value());
  EXPECT_EQ(pol.SRv6, "");

  // Keyset paging walks 25 nodes in ID order, stale ones included.
  std::vector<store::BGPLSObservation> many;
  // These 24 plus the node stored earlier make the 25 that the walk must return.
  for (int i = 0; i < 24; ++i) many.push_back(Node(s, r, Unique("many"), 7));
  ASSERT_TRUE(store_->UpsertBGPLSObservations(bg, many));
  ASSERT_TRUE(store_->MarkBGPLSObservationsStale(bg, r, true, 0));
  std::vector<std::string> walked;
  std::string cursor;
  // The pages hold 10, 10 and 5 rows, and a short page ends the walk. The size is tested before
  // back() is called, so an empty last page would be handled too.
  for (;;) {
    auto page = store_->ListBGPLSObservationsForReporter(bg, r, store::kBGPLSNLRINode, cursor, 10);
    ASSERT_TRUE(page) << page.error().message();
    for (const auto& o : *page) walked.push_back(o.ID);
    if (page->size() < 10) break;
    cursor = page->back().ID;
  }
  ASSERT_EQ(walked.size(), 25u);
  // Comparing the text works because PostgreSQL prints UUIDs in lower case at a fixed length,
  // which sorts like the values themselves. With the size check and the set below, this rules out
  // both skipped and repeated rows.
  EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end()));
  EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()).size(), 25u);

  // The filtered list: stale left out unless asked for, newest first, counted.
  auto listed = store_->ListBGPLSObservations(bg, {.NLRIType = store::kBGPLSNLRINode, .PeerID = peer}, 5, 0);
  ASSERT_TRUE(listed) << listed.error().message();
  // The second member is the total for the filter, regardless of the limit. It is 0 here because
  // every node of the peer was just marked stale.
  EXPECT_EQ(listed->second, 0);
  EXPECT_TRUE(listed->first.empty());
  ASSERT_TRUE(store_->MarkBGPLSObservationsStale(bg, r, false, 0));
  // Puts one known row an hour into the future so that it must come first. The others may share a
  // time, which is why the loop below accepts equal neighbours.
  Run("UPDATE bgpls_node SET last_seen = now() + interval '1 hour' WHERE nlri_hash = $1::bytea",
      Args().AddBytes(many[3].NLRIHash));
  listed = store_->ListBGPLSObservations(bg, {.NLRIType = store::kBGPLSNLRINode, .PeerID = peer}, 5, 0);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->second, 25);
  ASSERT_EQ(listed->first.size(), 5u);
  EXPECT_EQ(listed->first[0].NLRIHash, many[3].NLRIHash);
  for (size_t i = 1; i < listed->first.size(); ++i) {
    EXPECT_LE(listed->first[i].LastSeen, listed->first[i - 1].LastSeen);
  }
  // The nodes were stored with protocol 2, so a filter on 3 finds none even with stale rows
  // allowed.
  auto by_protocol = store_->ListBGPLSObservations(
      bg, {.NLRIType = store::kBGPLSNLRINode, .ProtocolID = 3, .PeerID = peer, .IncludeStale = true}, 50, 0);
  ASSERT_TRUE(by_protocol);
  EXPECT_EQ(by_protocol->second, 0);
  // An ID is enough to select a row without naming its reporter.
  auto by_id = store_->ListBGPLSObservations(bg, {.ID = n.ID, .NLRIType = store::kBGPLSNLRINode}, 50, 0);
  ASSERT_TRUE(by_id);
  ASSERT_EQ(by_id->first.size(), 1u);
  EXPECT_EQ(by_id->first[0].NodeName, "r1");
  // Skipping 20 of 25 leaves 5, although the limit would allow 50.
  auto offset = store_->ListBGPLSObservations(bg, {.NLRIType = store::kBGPLSNLRINode, .PeerID = peer}, 50, 20);
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->first.size(), 5u);
}

// A batch writes each table with one statement; what it stores must be exactly what
// the row-by-row upsert stores, including texts that need quoting, absent values and
// an object sent twice in one batch (the later one wins, as it does row by row).
TEST_F(BGPLSStoreTest, BatchWritesWhatRowByRowUpsertsWrite) {
  auto s = MakeScope();
  const std::string byRow = AddPeer(s), byBatch = AddPeer(s);
  // Builds the same objects for either peer. The raw texts are fixed rather than made unique, so
  // both peers get the same hashes and their rows can be paired up afterwards.
  auto objects = [&](const std::string& peer) {
    const store::BGPLSReporter r{.PeerID = peer, .SessionStart = 7};
    std::vector<store::BGPLSObservation> v;
    auto node = Node(s, r, "bulk-node", 7);
    // Quotes, backslashes, commas, braces and the word NULL all have a meaning inside a PostgreSQL
    // array literal, so text passed that way without proper quoting would be changed or rejected.
    node.NodeName = "quote\" back\\slash, {brace} NULL";
    node.ISISArea = std::string("\x49\x00\x01", 3);
    node.SRCapability = store::BGPLSSRCapability{.Flags = 0x80, .SRGB = {{16000, 8000}}, .NodeMSD = 10};
    node.SRv6 = R"({"locators": [{"prefix": "fc00::/48", "note": "a \"quoted\" word"}]})";
    v.push_back(node);
    auto bare = Node(s, r, "bulk-bare", 7);
    // These fields are emptied because Node() fills them. A sparse row next to a full one in the
    // same table shows that values are not carried over from one row to the other.
    bare.LocalIGPRouterID.clear();
    bare.LocalRouterKind.clear();
    bare.NodeName.clear();
    v.push_back(bare);
    auto link = Node(s, r, "bulk-link", 7);
    link.NLRIType = store::kBGPLSNLRILink;
    link.RemoteIGPRouterID = std::string("\x0a\x00\x00\x02\x00\x00\x00", 7);
    link.RemoteRouterKind = "pseudonode";
    link.IfaceAddr = "10.1.2.1";
    link.IGPMetric = 10;
    // The division gives a number with no short decimal form, so a write that rounds the text
    // would fail the exact comparison below.
    link.MaxBandwidthBps = 1.25e9 / 3;
    link.SRAdjSIDs = {{.SID = 24001, .Flags = 0x30, .Weight = 1, .NeighborID = std::string("\x0a\x00\x00\x02", 4)}};
    v.push_back(link);
    auto linkBare = Node(s, r, "bulk-link-bare", 7);
    linkBare.NLRIType = store::kBGPLSNLRILink;
    v.push_back(linkBare);
    auto prefix = Node(s, r, "bulk-prefix", 7);
    prefix.NLRIType = store::kBGPLSNLRIPrefixV4;
    prefix.Prefix = "198.51.100.0/24";
    prefix.PrefixMetric = 5;
    prefix.UpDown = true;
    prefix.SRPrefixSIDs = {{.SID = 101, .Flags = 0x40, .Algorithm = 1}};
    v.push_back(prefix);
    auto sid = Node(s, r, "bulk-sid", 7);
    sid.NLRIType = store::kBGPLSNLRISRv6SID;
    sid.SRv6 = R"({"sid": "fc00::1"})";
    v.push_back(sid);
    auto again = node;  // the same object later in the batch
    // The raw text and hash are unchanged, so this is the same row with a new name and a topology
    // ID added.
    again.NodeName = "second";
    again.MTID = 2;
    v.push_back(again);
    return v;
  };
  ASSERT_TRUE(store_->UpsertBGPLSObservations(bg, objects(byRow)));
  auto applied = store_->ApplyBGPLSBatch(
      bg, {.Reporter = {.PeerID = byBatch, .SessionStart = 7}, .SessionStart = 7, .Upserts = objects(byBatch)});
  ASSERT_TRUE(applied) << applied.error().message();

  // Rows are sorted by hash because their IDs belong to separate inserts and give no common order.
  // The limit of 100 is far above the handful of rows stored.
  auto read = [&](const std::string& peer, uint16_t type) {
    auto got = store_->ListBGPLSObservationsForReporter(bg, {.PeerID = peer}, type, "", 100);
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    auto rows = got ? *got : std::vector<store::BGPLSObservation>{};
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.NLRIHash < b.NLRIHash; });
    return rows;
  };
  for (uint16_t type : {store::kBGPLSNLRINode, store::kBGPLSNLRILink, store::kBGPLSNLRIPrefixV4,
                        store::kBGPLSNLRISRv6SID}) {
    SCOPED_TRACE(type);
    auto want = read(byRow, type);
    auto got = read(byBatch, type);
    ASSERT_EQ(got.size(), want.size());
    // Guards against an empty pass: two empty lists would be equal in size and the loop would
    // check nothing.
    ASSERT_FALSE(got.empty());
    for (size_t i = 0; i < got.size(); ++i) {
      const auto &a = got[i], &b = want[i];
      // Fields that belong to the single row, such as its ID, reporter and times, are left out of
      // the comparison because the two peers rightly differ there.
      EXPECT_EQ(a.NLRIType, b.NLRIType);
      EXPECT_EQ(a.NLRIHash, b.NLRIHash);
      EXPECT_EQ(a.NLRIRaw, b.NLRIRaw);
      EXPECT_EQ(a.ASID, b.ASID);
      EXPECT_EQ(a.SessionStart, b.SessionStart);
      EXPECT_EQ(a.ProtocolID, b.ProtocolID);
      EXPECT_EQ(a.Identifier, b.Identifier);
      EXPECT_EQ(a.MTID, b.MTID);
      EXPECT_EQ(a.LocalASN, b.LocalASN);
      EXPECT_EQ(a.LocalIGPRouterID, b.LocalIGPRouterID);
      EXPECT_EQ(a.LocalRouterKind, b.LocalRouterKind);
      EXPECT_EQ(a.OSPFAreaID, b.OSPFAreaID);
      EXPECT_EQ(a.NodeName, b.NodeName);
      EXPECT_EQ(a.ISISArea, b.ISISArea);
      EXPECT_EQ(a.IPv4RouterID, b.IPv4RouterID);
      EXPECT_EQ(a.NodeFlags, b.NodeFlags);
      EXPECT_EQ(a.RemoteASN, b.RemoteASN);
      EXPECT_EQ(a.RemoteIGPRouterID, b.RemoteIGPRouterID);
      EXPECT_EQ(a.RemoteRouterKind, b.RemoteRouterKind);
      EXPECT_EQ(a.IfaceAddr, b.IfaceAddr);
      EXPECT_EQ(a.NeighborAddr, b.NeighborAddr);
      EXPECT_EQ(a.LinkLocalID, b.LinkLocalID);
      EXPECT_EQ(a.LinkRemoteID, b.LinkRemoteID);
      EXPECT_EQ(a.IGPMetric, b.IGPMetric);
      EXPECT_EQ(a.TEMetric, b.TEMetric);
      EXPECT_EQ(a.MaxBandwidthBps, b.MaxBandwidthBps);
      EXPECT_EQ(a.AdminGroup, b.AdminGroup);
      EXPECT_EQ(a.Prefix, b.Prefix);
      EXPECT_EQ(a.OSPFRouteType, b.OSPFRouteType);
      EXPECT_EQ(a.PrefixMetric, b.PrefixMetric);
      EXPECT_EQ(a.UpDown, b.UpDown);
      EXPECT_EQ(a.SRCapability, b.SRCapability);
      EXPECT_EQ(a.SRAdjSIDs, b.SRAdjSIDs);
      EXPECT_EQ(a.SRPrefixSIDs, b.SRPrefixSIDs);
      // Emptiness is compared first and parsing happens only when both texts are present, since
      // parsing an empty string throws.
      EXPECT_EQ(a.SRv6.empty(), b.SRv6.empty());
      if (!a.SRv6.empty() && !b.SRv6.empty()) {
        EXPECT_EQ(nlohmann::json::parse(a.SRv6), nlohmann::json::parse(b.SRv6));
      }
      EXPECT_EQ(a.Withheld, b.Withheld);
      EXPECT_EQ(a.AttrsDiscarded, b.AttrsDiscarded);
      EXPECT_EQ(a.Stale, b.Stale);
    }
  }
  // The object sent twice holds its later version; the quoted text came back whole.
  EXPECT_EQ(Count("SELECT count(*) FROM bgpls_node WHERE peer_id = $1::uuid AND node_name = 'second' AND mt_id = 2",
                  Args(byBatch)),
            1);
  // Three node entries went in, but two of them were the same object, so two rows remain.
  EXPECT_EQ(read(byBatch, store::kBGPLSNLRINode).size(), 2u);
  // The first object's awkward name was replaced by "second" in the same batch. It is therefore
  // stored again under an object of its own, where nothing overwrites it.
  auto tricky = Node(s, {.PeerID = byBatch}, "bulk-tricky", 8);
  tricky.NodeName = "quote\" back\\slash, {brace} NULL";
  ASSERT_TRUE(store_->ApplyBGPLSBatch(bg, {.Reporter = {.PeerID = byBatch, .SessionStart = 8}, .SessionStart = 8,
                                          .Upserts = {tricky}}));
  // The expected name is bound as a parameter, so the check does not depend on any quoting done in
  // the test.
  EXPECT_EQ(Count("SELECT count(*) FROM bgpls_node WHERE peer_id = $1::uuid AND node_name = $2",
                  Args(byBatch, tricky.NodeName)),
            1);
}

// Covers three lookups over the same chain of network, domain, instance and area: finding areas by
// label, listing the collectors that feed an area, and listing collector records by their manager.
TEST_F(BGPLSStoreTest, AreaCandidatesFeedersAndCoverage) {
  auto c = MakeChain();
  // A second instance of the same domain, protocol and family with an area of the same
  // label: two candidates, ordered by process ID.
  auto second = Instance(c.domain.ID, "ospfv2", "7");
  // The family has to match before the instance is created, because it is part of the lookup; with
  // another one the second area would not be a candidate.
  second.AddressFamily = c.instance.AddressFamily;
  ASSERT_TRUE(store_->CreateProtocolInstance(bg, second));
  auto second_area = AreaOf(second.ID, "0.0.0.0");
  ASSERT_TRUE(store_->CreateArea(bg, second_area));
  store::AreaLabelSpec wanted{c.network.Name, 65000, c.domain.Name, "ospfv2", c.instance.AddressFamily, "0.0.0.0"};
  auto got = store_->ResolveAreaCandidatesByLabel(bg, wanted);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].AreaUUID, c.area.ID);
  EXPECT_EQ((*got)[0].ProcessID, "1");
  EXPECT_EQ((*got)[1].AreaUUID, second_area.ID);
  EXPECT_EQ((*got)[1].ProcessID, "7");
  // Each variant changes one part of the matching request. A miss gives success with an empty
  // list, not an error.
  auto asn = wanted, label = wanted, family = wanted;
  asn.ASN = 65001;
  label.AreaLabel = "0.0.0.1";
  family.AddressFamily = "multi";
  for (const auto& miss : {asn, label, family}) {
    auto none = store_->ResolveAreaCandidatesByLabel(bg, miss);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }

  // Feeders of the first area. The network's interval of 100 hours makes the window
  // at least 200 hours whatever the stale-retention setting says.
  Run("UPDATE network SET discovery_interval_hours = 100 WHERE id = $1::uuid", Args(c.network.ID));
  // Five collectors, one per case: at home in the area, covering it from another home, covering it
  // without a home, covering it too long ago, and disabled.
  const std::string homed_and_covering = AddCollector(Unique("a-homed"), c.area.ID, {{"discovery_mode", "ospf"}});
  const std::string covering = AddCollector(Unique("b-cover"), second_area.ID, nlohmann::json::object());
  const std::string homeless = AddCollector(Unique("c-bgpls"), std::nullopt, {{"discovery_mode", "bgpls"}});
  const std::string too_old = AddCollector(Unique("d-old"), second_area.ID, {{"discovery_mode", "ospf"}});
  const std::string disabled = AddCollector(Unique("e-off"), c.area.ID, {{"discovery_mode", "ospf"}}, false);
  // Inserts a coverage row directly, with last_seen the given number of hours in the past.
  auto cover = [&](const std::string& collector, const std::string& area, int hours_ago) {
    Run("INSERT INTO collector_area_coverage (collector_config_id, area_id, last_seen) "
        "VALUES ($1::uuid, $2::uuid, now() - make_interval(hours => $3))",
        Args(collector, area, hours_ago));
  };
  cover(homed_and_covering, c.area.ID, 0);
  // 190 hours is inside the window of at least 200, while the 10000 hours used for too_old are
  // meant to lie outside it.
  cover(covering, c.area.ID, 190);
  cover(homeless, c.area.ID, 1);
  cover(homeless, second_area.ID, 1);
  cover(too_old, c.area.ID, 10000);
  cover(disabled, second_area.ID, 0);
  auto feeders = store_->ListAreaFeeders(bg, c.area.ID);
  ASSERT_TRUE(feeders) << feeders.error().message();
  // Of the five, too_old drops out because its only link to this area is outdated, and disabled
  // drops out despite being at home here.
  ASSERT_EQ(feeders->size(), 3u);
  EXPECT_EQ((*feeders)[0].ID, homed_and_covering);
  EXPECT_TRUE((*feeders)[0].Homed);
  EXPECT_EQ((*feeders)[0].DiscoveryMode, "ospf");
  EXPECT_EQ((*feeders)[1].ID, covering);
  EXPECT_FALSE((*feeders)[1].Homed);
  // This collector was created with an empty configuration, so "gre" is what is reported when no
  // mode is set.
  EXPECT_EQ((*feeders)[1].DiscoveryMode, "gre");
  EXPECT_EQ((*feeders)[2].ID, homeless);
  EXPECT_EQ((*feeders)[2].DiscoveryMode, "bgpls");

  auto areas = store_->ListCollectorCoverageAreaIDs(bg, homeless);
  ASSERT_TRUE(areas);
  std::vector<std::string> want = {c.area.ID, second_area.ID};
  // The IDs are generated, so which area sorts first is not known in advance; the call returns
  // them in ID order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*areas, want);
  // No time window applies to this list: the 10000-hour-old row that did not count as a feeder is
  // still returned.
  EXPECT_EQ(*store_->ListCollectorCoverageAreaIDs(bg, too_old), std::vector<std::string>{c.area.ID});
  EXPECT_TRUE(store_->ListCollectorCoverageAreaIDs(bg, "00000000-0000-0000-0000-0000000000ac")->empty());

  // Managed records by manager, ordered by name.
  const std::string manager = Unique("mgr");
  // Created first but named to sort last, so name order and creation order disagree and the check
  // can tell them apart.
  const std::string m2 = AddCollector(Unique("z-src"), c.area.ID, {{"managed_by", manager}});
  const std::string m1 = AddCollector(Unique("y-src"), std::nullopt,
                                      {{"managed_by", manager}, {"discovery_mode", "bgpls"}});
  auto managed = store_->ListCollectorConfigsByManagedBy(bg, manager);
  ASSERT_TRUE(managed) << managed.error().message();
  ASSERT_EQ(managed->size(), 2u);
  EXPECT_EQ((*managed)[0].ID, m1);
  EXPECT_EQ((*(*managed)[0].Config)["discovery_mode"], "bgpls");
  EXPECT_EQ((*managed)[1].ID, m2);
  EXPECT_EQ((*managed)[1].AreaID, c.area.ID);
  EXPECT_FALSE((*managed)[0].AreaID.has_value());
}

}  // namespace
}  // namespace lantix::store::postgres
