// Terminal session records, pinned host keys and simulation scenarios against a
// migrated database.
#include <gtest/gtest.h>

#include <barrier>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::RoutesFixture;

// Exercises the store's session, host key and scenario methods against a real database, including
// its constraints and cascading deletes. Tests get their users and host names from the fixture,
// which remembers them and deletes the matching rows in TearDown. Random names and ids keep counts
// exact even when the tables hold other rows. Checks go mostly through the store's own methods,
// with direct SQL where a test must shift a timestamp or count rows that no method counts.
class WorkspaceStoreTest : public RoutesFixture {
 protected:
  void TearDown() override {
    // Without a store there is nothing to delete through, and the base teardown still has to run.
    if (store_) {
      // The results of these deletes are dropped on purpose, so one failure does not keep the
      // remaining rows from being removed.
      auto bg = Context::Background();
      (void)store_->Exec(bg, "DELETE FROM app_user WHERE id = ANY($1::uuid[])", Args(users_));
      for (const auto& h : hosts_) (void)store_->Exec(bg, "DELETE FROM ssh_known_host WHERE host = $1", Args(h));
    }
    // Comes last because the deletes above still use store_.
    RoutesFixture::TearDown();
  }

  // The id is recorded as soon as the row exists, so TearDown removes the user even if the test
  // stops early.
  std::string NewUser() {
    users_.push_back(One("INSERT INTO app_user (username, password_hash, role) VALUES ($1, '!', 'operator') "
                         "RETURNING id::text",
                         Args(Unique("ws-user"))));
    return users_.back();
  }
  // Only makes up and records a name; no row is written, so a test starts with a host that has no
  // key.
  std::string NewHost() {
    hosts_.push_back(Unique("host") + ".example.test");
    return hosts_.back();
  }

  // What TearDown deletes. Rows a test creates under other users or hosts are not covered.
  std::vector<std::string> users_, hosts_;
};

// ---- host keys ----

SSHKnownHost Key(const std::string& host, uint8_t fill, const std::string& type = "ssh-ed25519") {
  // The same fill gives the same bytes and fingerprint, so calling this twice yields equal keys,
  // and the type can be varied on its own.
  SSHKnownHost h;
  h.Host = host;
  h.Port = 2222;
  h.KeyType = type;
  // Fill 7 gives one zero byte followed by fifty sevens, so keys with different fills differ in
  // every byte but the first.
  h.PublicKey = std::vector<uint8_t>(51, fill);
  h.PublicKey[0] = 0;  // a zero byte survives the round trip
  h.Fingerprint = "SHA256:fp" + std::to_string(fill);
  return h;
}

TEST_F(WorkspaceStoreTest, ConcurrentFirstConnectionsPinExactlyOneKey) {
  // Many rounds of 8 concurrent first connections to one fresh host, each with its own
  // key: exactly one insert wins, every caller is compared against the winner's key,
  // and the stored key is never replaced by a later one.
  constexpr int kRounds = 20, kClients = 8;
  // Each client has a store of its own with a single connection, so the eight inserts meet in the
  // database and do not wait for one another in a shared store.
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < kClients; ++i) stores.push_back(testing::OpenStore(testing::MigratedDatabase(std::getenv("LANTIX_TEST_DATABASE_URL")), {WithMaxConns(1)}));
  for (int round = 0; round < kRounds; ++round) {
    const std::string host = NewHost();
    // Holds every thread until all eight have arrived, so that the pins start as close together as
    // possible.
    std::barrier start(kClients);
    // Sized before the threads start, and each thread writes only its own slot, so no lock is
    // needed. The preset failure makes a slot that was never written show up in the checks.
    std::vector<Result<SSHKnownHostPin>> results(kClients, Fail(Code::kInternal, "not run"));
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      // i is captured by value because the loop goes on changing it while the threads run. The
      // rest is captured by reference and outlives the threads, which are joined within the round.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // Fills 1 to 8 give each client a different key, so at most one of them can match the
        // stored one.
        results[i] = stores[i]->PinSSHKnownHost(bg_, Key(host, static_cast<uint8_t>(i + 1)));
      });
    }
    for (auto& t : threads) t.join();
    int inserted = 0, matching = 0;
    std::vector<uint8_t> winner;
    for (int i = 0; i < kClients; ++i) {
      ASSERT_TRUE(results[i]) << results[i].error().message();
      // Each flag adds 0 or 1, so the sums count the callers that inserted and the callers that
      // matched.
      inserted += results[i]->Inserted;
      matching += results[i]->Matches;
      // Rebuilds the key from the client's number, independently of what the store returned.
      if (results[i]->Inserted) winner = Key(host, static_cast<uint8_t>(i + 1)).PublicKey;
    }
    EXPECT_EQ(inserted, 1);
    EXPECT_EQ(matching, 1);  // only the winner's own key matches
    // The seven losers must report the winner's key as well, not their own.
    for (const auto& r : results) EXPECT_EQ(r->Stored.PublicKey, winner);
    auto stored = store_->GetSSHKnownHost(bg_, host, 2222);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->PublicKey, winner);
  }
}

TEST_F(WorkspaceStoreTest, KnownHostLifecycle) {
  const std::string host = NewHost();
  // An unknown host is a successful call with an empty optional, hence the assertion on the result
  // and then the check on its content.
  auto none = store_->GetSSHKnownHost(bg_, host, 2222);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto removed_none = store_->DeleteSSHKnownHost(bg_, host, 2222);
  ASSERT_TRUE(removed_none);
  EXPECT_FALSE(*removed_none);

  auto first = store_->PinSSHKnownHost(bg_, Key(host, 7));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->Inserted);
  EXPECT_TRUE(first->Matches);
  // Moving both times back a day makes the later comparisons clear: a refreshed last_seen is
  // plainly greater, and a first_seen that had been reset would no longer equal the earlier
  // reading.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE ssh_known_host SET first_seen = first_seen - interval '1 day', "
                                "last_seen = last_seen - interval '1 day' WHERE host = $1",
                           Args(host)));
  auto before = store_->GetSSHKnownHost(bg_, host, 2222);
  ASSERT_TRUE(before && *before);

  // The same key again confirms it (last_seen advances); another key or type does not match.
  auto again = store_->PinSSHKnownHost(bg_, Key(host, 7));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Inserted);
  EXPECT_TRUE(again->Matches);
  auto other = store_->PinSSHKnownHost(bg_, Key(host, 8));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Matches);
  EXPECT_EQ(other->Stored.Fingerprint, "SHA256:fp7");
  // Same bytes under another type: the type alone is enough to break the match.
  auto other_type = store_->PinSSHKnownHost(bg_, Key(host, 7, "ssh-rsa"));
  ASSERT_TRUE(other_type);
  EXPECT_FALSE(other_type->Matches);
  auto after = store_->GetSSHKnownHost(bg_, host, 2222);
  ASSERT_TRUE(after && *after);
  // Neither mismatch may have changed the stored key.
  EXPECT_EQ((*after)->PublicKey, Key(host, 7).PublicKey);
  EXPECT_GT((*after)->LastSeen, (*before)->LastSeen);
  EXPECT_EQ((*after)->FirstSeen, (*before)->FirstSeen);

  // An explicit upsert replaces the key and keeps first_seen.
  ASSERT_TRUE(store_->UpsertSSHKnownHost(bg_, Key(host, 9)));
  auto replaced = store_->GetSSHKnownHost(bg_, host, 2222);
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_EQ((*replaced)->PublicKey, Key(host, 9).PublicKey);
  EXPECT_EQ((*replaced)->FirstSeen, (*before)->FirstSeen);

  auto removed = store_->DeleteSSHKnownHost(bg_, host, 2222);
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ((*removed)->Fingerprint, "SHA256:fp9");
  // With the row gone, a key that would have been a mismatch before is accepted as the first one.
  auto relearn = store_->PinSSHKnownHost(bg_, Key(host, 10));
  ASSERT_TRUE(relearn);
  EXPECT_TRUE(relearn->Inserted);
}

// ---- sessions ----

TEST_F(WorkspaceStoreTest, SessionsChunksFiltersAndRetention) {
  const std::string user = NewUser();
  // A router id of its own lets the list totals below be exact, since no other session carries it.
  const std::string router = Unique("rid");
  SSHSession s{.UserID = user, .DeviceRouterID = router, .Protocol = "ssh", .ClientIP = "127.0.0.1"};
  ASSERT_TRUE(store_->CreateSSHSession(bg_, s));
  EXPECT_FALSE(s.ID.empty());
  // Fields without a value are left out of the JSON altogether.
  nlohmann::ordered_json j = *store_->GetSSHSession(bg_, s.ID);
  EXPECT_FALSE(j.contains("device_hostname"));
  EXPECT_FALSE(j.contains("ended_at"));
  EXPECT_FALSE(j.contains("device_username"));

  ASSERT_TRUE(store_->SetSSHSessionProtocol(bg_, s.ID, "telnet"));
  // The refused value must leave the row alone; the protocol read below is still "telnet".
  EXPECT_FALSE(store_->SetSSHSessionProtocol(bg_, s.ID, "rdp"));  // check constraint
  ASSERT_TRUE(store_->EndSSHSession(bg_, s.ID, 10, 20));
  // Ending twice is allowed, and the second pair of counts replaces the first.
  ASSERT_TRUE(store_->EndSSHSession(bg_, s.ID, 11, 22));
  auto got = store_->GetSSHSession(bg_, s.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Protocol, "telnet");
  EXPECT_EQ(got->BytesSent, 11);
  EXPECT_EQ(got->BytesReceived, 22);
  EXPECT_TRUE(got->EndedAt);
  // A well-formed id, so the cast to uuid succeeds and the missing row is what causes the failure.
  const std::string missing = "00000000-0000-4000-8000-00000000dead";
  auto end_missing = store_->EndSSHSession(bg_, missing, 1, 1);
  ASSERT_FALSE(end_missing);
  EXPECT_EQ(end_missing.error().message(), "SSH session not found: " + missing);

  // Written out of order and without index 2, so reading must sort by index and accept the gap:
  // position 2 of the result holds index 3. The bytes 0 and 0xff check that binary output is
  // stored unchanged.
  for (int i : {3, 0, 1}) ASSERT_TRUE(store_->AppendSessionLog(bg_, s.ID, i, {uint8_t(i), 0, 0xff}));
  // Index 3 is already taken in this session, and the next line names a session that does not
  // exist; both inserts must fail.
  EXPECT_FALSE(store_->AppendSessionLog(bg_, s.ID, 3, {1}));
  EXPECT_FALSE(store_->AppendSessionLog(bg_, missing, 0, {1}));
  auto logs = store_->GetSessionLogs(bg_, s.ID);
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 3u);
  EXPECT_EQ((*logs)[0].ChunkIndex, 0);
  EXPECT_EQ((*logs)[2].ChunkIndex, 3);
  EXPECT_EQ((*logs)[2].Data, (std::vector<uint8_t>{3, 0, 0xff}));

  // A second, old session of the same router over SSH.
  SSHSession old{.UserID = user, .DeviceRouterID = router, .DeviceHostname = "r1", .Protocol = "ssh", .ClientIP = "::1"};
  ASSERT_TRUE(store_->CreateSSHSession(bg_, old));
  ASSERT_TRUE(store_->AppendSessionLog(bg_, old.ID, 0, {1}));
  // The database sets started_at on creation, so the age has to be forced afterwards. 91 days lies
  // just beyond the 90 used for the deletion below.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE ssh_session SET started_at = now() - interval '91 days' WHERE id = $1::uuid",
                           Args(old.ID)));

  auto all = store_->ListSSHSessions(bg_, SSHSessionFilter{.RouterID = router});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->second, 2);
  ASSERT_EQ(all->first.size(), 2u);
  EXPECT_EQ(all->first[0].ID, s.ID);  // newest first
  EXPECT_FALSE(all->first[0].Username.empty());
  // The first session was switched to "telnet", which leaves only the old one.
  auto ssh_only = store_->ListSSHSessions(bg_, SSHSessionFilter{.RouterID = router, .Protocol = "ssh"});
  ASSERT_TRUE(ssh_only);
  EXPECT_EQ(ssh_only->second, 1);
  // Offset 1 skips the newest session, while the total still counts both.
  auto paged = store_->ListSSHSessions(bg_, SSHSessionFilter{.RouterID = router, .Limit = 1, .Offset = 1});
  ASSERT_TRUE(paged);
  ASSERT_EQ(paged->first.size(), 1u);
  EXPECT_EQ(paged->first[0].ID, old.ID);
  EXPECT_EQ(paged->second, 2);

  // Only the third and the last filter are set, and they are numbered $1 and $2 with no gap for
  // the unset ones.
  auto [where, args] = Store::sshSessionWhere(SSHSessionFilter{.Protocol = "ssh", .To = Now()});
  EXPECT_EQ(where, " WHERE s.protocol = $1 AND s.started_at <= $2");
  EXPECT_EQ(args.size(), 2u);
  EXPECT_EQ(Store::sshSessionWhere(SSHSessionFilter{}).first, "");

  auto deleted = store_->DeleteExpiredSSHSessions(bg_, 90);
  ASSERT_TRUE(deleted);
  // The deletion covers the whole table, so other old sessions may be counted too; only a lower
  // bound holds.
  EXPECT_GE(*deleted, 1);
  EXPECT_FALSE(store_->GetSSHSession(bg_, old.ID));
  // The chunk written for the old session has to disappear along with it.
  EXPECT_EQ(One("SELECT count(*)::text FROM ssh_session_log WHERE session_id = $1::uuid", Args(old.ID)), "0");
  EXPECT_TRUE(store_->GetSSHSession(bg_, s.ID));
}

// ---- scenarios ----

TEST_F(WorkspaceStoreTest, ScenarioPagingVisibilityAndUpdates) {
  const std::string owner = NewUser(), other = NewUser();
  // A random scope keeps scenarios from elsewhere out of the totals below.
  const std::string scope = One("SELECT gen_random_uuid()::text", Args());
  auto make = [&](const std::string& user, const std::string& name, bool shared) {
    SimulationScenario s{.UserID = user, .ScopeType = "protocol_instance", .ScopeID = scope, .Name = name,
                         .Mutations = R"([{"kind":"link_down"},{"kind":"cost","cost":5}])", .Shared = shared};
    // The lambda returns a value, and ASSERT_TRUE works only in functions returning void, so
    // EXPECT_TRUE is used.
    auto st = store_->CreateSimulationScenario(bg_, s);
    EXPECT_TRUE(st) << st.error().message();
    return s;
  };
  // 120 of the owner's, one shared and one private of another user.
  for (int i = 0; i < 120; ++i) make(owner, "s" + std::to_string(i), false);
  auto shared = make(other, "shared", true);
  make(other, "private", false);

  struct Case {
    int64_t limit, offset;
    size_t page;
    int64_t total;
  };
  // The owner sees 120 of their own and one shared, 121 in all. Limit 0 gives the default of 50
  // and 500 is cut to 100; offset 100 leaves 21. From offset 121 on the page is empty and the
  // total is 0 as well.
  for (const Case& c : {Case{0, 0, 50, 121}, Case{500, 0, 100, 121}, Case{100, 100, 21, 121}, Case{10, 121, 0, 0},
                        Case{10, 500, 0, 0}}) {
    auto page = store_->ListSimulationScenarios(
        bg_, SimulationScenarioFilter{"protocol_instance", scope, owner, c.limit, c.offset});
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->first.size(), c.page) << c.limit << "/" << c.offset;
    EXPECT_EQ(page->second, c.total) << c.limit << "/" << c.offset;
    for (const auto& s : page->first) {
      EXPECT_FALSE(s.Mutations);  // the list reads counts only
      EXPECT_EQ(s.MutationCount, 2);
      EXPECT_NE(s.Name, "private");
    }
  }
  // The other user sees their own two.
  auto theirs = store_->ListSimulationScenarios(bg_, SimulationScenarioFilter{"protocol_instance", scope, other, 0, 0});
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->second, 2);

  // Names are unique per owner and scope; a scope kind of "area" is refused.
  SimulationScenario dup{.UserID = owner, .ScopeType = "protocol_instance", .ScopeID = scope, .Name = "s1"};
  auto dup_st = store_->CreateSimulationScenario(bg_, dup);
  ASSERT_FALSE(dup_st);
  EXPECT_EQ(dup_st.error().code(), Code::kDuplicate);
  SimulationScenario same_name_other{.UserID = other, .ScopeType = "protocol_instance", .ScopeID = scope, .Name = "s1"};
  EXPECT_TRUE(store_->CreateSimulationScenario(bg_, same_name_other));
  SimulationScenario area{.UserID = owner, .ScopeType = "area", .ScopeID = scope, .Name = "x"};
  EXPECT_FALSE(store_->CreateSimulationScenario(bg_, area));

  // Update: an absent note keeps the stored one, an empty note empties it.
  auto got = store_->GetSimulationScenario(bg_, shared.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->MutationCount, 2);
  EXPECT_FALSE(got->Username.empty());
  got->ContextNote = "why";
  ASSERT_TRUE(store_->UpdateSimulationScenario(bg_, *got));
  // An absent note must not erase "why", while the empty string set further down must. The same
  // object is reused, so only the fields changed here differ between updates.
  got->ContextNote.reset();
  got->Mutations = "[]";
  ASSERT_TRUE(store_->UpdateSimulationScenario(bg_, *got));
  auto kept = store_->GetSimulationScenario(bg_, shared.ID);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->ContextNote, "why");
  EXPECT_EQ(kept->MutationCount, 0);
  // A count of zero is left out of the JSON.
  EXPECT_FALSE(nlohmann::ordered_json(*kept).contains("mutation_count"));
  got->ContextNote = "";
  ASSERT_TRUE(store_->UpdateSimulationScenario(bg_, *got));
  EXPECT_EQ(store_->GetSimulationScenario(bg_, shared.ID)->ContextNote, "");

  // Unknown IDs give the no-rows error.
  SimulationScenario ghost = *got;
  ghost.ID = "00000000-0000-4000-8000-00000000beef";
  auto up = store_->UpdateSimulationScenario(bg_, ghost);
  ASSERT_FALSE(up);
  EXPECT_TRUE(IsNoRows(up.error()));
  auto del = store_->DeleteSimulationScenario(bg_, ghost.ID);
  ASSERT_FALSE(del);
  EXPECT_TRUE(IsNoRows(del.error()));
  auto get = store_->GetSimulationScenario(bg_, ghost.ID);
  ASSERT_FALSE(get);
  EXPECT_TRUE(IsNoRows(get.error()));

  // Deleting the owner deletes their scenarios.
  ASSERT_TRUE(store_->DeleteSimulationScenario(bg_, shared.ID));
  // TearDown deletes the same user again, which then simply matches no row.
  ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM app_user WHERE id = $1::uuid", Args(owner)));
  EXPECT_EQ(One("SELECT count(*)::text FROM simulation_scenario WHERE user_id = $1::uuid", Args(owner)), "0");
}

}  // namespace
}  // namespace lantix::store::postgres
