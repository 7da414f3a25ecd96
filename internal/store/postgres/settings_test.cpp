/*
 * Exercises system settings, per-user settings and login-failure counters through a store backed
 * by a live PostgreSQL database. The tests write through the store's methods and often read the
 * rows back with plain SQL, so a method is not judged by its counterpart alone. Lock expiry and
 * ageing are produced by moving time columns with an UPDATE instead of waiting. The database can
 * hold rows of other tests, so cases work on keys of their own, remove what they add or, where an
 * answer spans whole tables, skip when leftovers are present.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <barrier>
#include <future>
#include <thread>

#include "internal/base/json_depth.h"
#include "internal/store/postgres/identity_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::IdentityFixture;

class SettingsStoreTest : public IdentityFixture {};

TEST_F(SettingsStoreTest, SystemSettings) {
  std::string key = Unique("test.key");
  auto missing = store_->GetSystemSetting(bg_, key);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_TRUE(missing.error().message().starts_with("system setting \"" + key + "\" not found"))
      << missing.error().message();

  ASSERT_TRUE(store_->SetSystemSetting(bg_, key, "one"));
  // The stamp after the first write is held as text and compared with the one after the second. An
  // overwrite that changed only the value and left updated_at alone would make both texts equal
  // and fail.
  std::string first = One("SELECT updated_at::text FROM system_setting WHERE key = $1", Args(key));
  ASSERT_TRUE(store_->SetSystemSetting(bg_, key, "two"));
  EXPECT_EQ(*store_->GetSystemSetting(bg_, key), "two");
  EXPECT_NE(One("SELECT updated_at::text FROM system_setting WHERE key = $1", Args(key)), first);
  auto all = store_->ListSystemSettings(bg_);
  ASSERT_TRUE(all);
  // at() throws for an absent key, so a row missing from the list fails the test instead of being
  // compared as an empty value.
  EXPECT_EQ(all->at(key), "two");
  // The seeded rows of a new database.
  EXPECT_EQ(all->at("auth.local_login"), "enabled");
  EXPECT_EQ(all->at("security.max_login_attempts"), "5");
  EXPECT_EQ(all->at("auth.mfa.required_roles"), "");
  (void)store_->Exec(bg_, "DELETE FROM system_setting WHERE key = $1", Args(key));
}

TEST_F(SettingsStoreTest, HasCredentialDataCountsEverySecretHoldingTable) {
  // Adds up the counted places with SQL of its own, so the starting state is known without relying
  // on the method under test. Two of the seven terms are filtered: a provider counts only with a
  // secret, and a setting only under one key with a non-empty value.
  auto independent = [&] {
    return One("SELECT ((SELECT count(*) FROM snmp_target) + (SELECT count(*) FROM snmp_credential_profile) "
               "+ (SELECT count(*) FROM collector_config) + (SELECT count(*) FROM notification_channel) "
               "+ (SELECT count(*) FROM user_mfa) "
               "+ (SELECT count(*) FROM auth_provider WHERE secret IS NOT NULL) "
               "+ (SELECT count(*) FROM system_setting WHERE key = 'snmp.default_community' AND value <> ''))::text",
               Args());
  };
  // The method looks across the whole database, so its first answer can be false only when no
  // other test's rows are there. Leftovers make the case meaningless rather than failed.
  if (independent() != "0") GTEST_SKIP() << "another test left credential rows in this database";
  auto fresh = store_->HasCredentialData(bg_);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_FALSE(*fresh);

  // The notification_channel and user_mfa rows below carry a user's ID, so one user is made up
  // front for both.
  AppUser owner = NewUser();
  // Each insert fills one of the counted places and its remove empties it again. A remove that did
  // not run would keep the answer true for every later case.
  struct Case {
    const char* table;
    std::string insert, remove;
  } cases[] = {
      {"snmp_target", "INSERT INTO snmp_target (hostname) VALUES ('198.18.0.9')",
       "DELETE FROM snmp_target WHERE hostname = '198.18.0.9'"},
      {"snmp_credential_profile",
       "INSERT INTO snmp_credential_profile (name, version) VALUES ('hcd-profile', 'v2c')",
       "DELETE FROM snmp_credential_profile WHERE name = 'hcd-profile'"},
      {"collector_config", "INSERT INTO collector_config (name, config) VALUES ('hcd-coll', '{\"discovery_mode\": \"bgpls\"}')",
       "DELETE FROM collector_config WHERE name = 'hcd-coll'"},
      {"notification_channel",
       "INSERT INTO notification_channel (name, channel_type, created_by) VALUES ('hcd-ch', 'in_app', '" +
           owner.ID + "')",
       "DELETE FROM notification_channel WHERE name = 'hcd-ch'"},
      {"user_mfa", "INSERT INTO user_mfa (user_id, secret) VALUES ('" + owner.ID + "', 'enc:x')",
       "DELETE FROM user_mfa WHERE user_id = '" + owner.ID + "'"},
      {"auth_provider", "INSERT INTO auth_provider (type, name, secret) VALUES ('oidc', 'hcd-idp', 'enc:x')",
       "DELETE FROM auth_provider WHERE name = 'hcd-idp'"},
      {"system_setting",
       "INSERT INTO system_setting (key, value, updated_at) VALUES ('snmp.default_community', 'enc:x', NOW())",
       "DELETE FROM system_setting WHERE key = 'snmp.default_community'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    ASSERT_TRUE(store_->Exec(bg_, c.insert));
    auto got = store_->HasCredentialData(bg_);
    ASSERT_TRUE(got);
    // The other places are empty at this point, so a true answer comes from the row just inserted.
    // A table left out of the method's query fails here, with its name in the trace.
    EXPECT_TRUE(*got);
    ASSERT_TRUE(store_->Exec(bg_, c.remove));
    EXPECT_FALSE(*store_->HasCredentialData(bg_));
  }
  // A provider without a secret holds none.
  ASSERT_TRUE(store_->Exec(bg_, "INSERT INTO auth_provider (type, name) VALUES ('oidc', 'hcd-nosecret')"));
  EXPECT_FALSE(*store_->HasCredentialData(bg_));
  ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM auth_provider WHERE name = 'hcd-nosecret'"));
  // Nor does an empty default community, nor any other setting.
  ASSERT_TRUE(store_->Exec(bg_, "INSERT INTO system_setting (key, value, updated_at) VALUES "
                                "('snmp.default_community', '', NOW()), ('hcd.other', 'x', NOW())"));
  EXPECT_FALSE(*store_->HasCredentialData(bg_));
  ASSERT_TRUE(store_->Exec(bg_, "DELETE FROM system_setting WHERE key IN ('snmp.default_community', 'hcd.other')"));
}

TEST_F(SettingsStoreTest, UserSettingsMergeShallowly) {
  AppUser u = NewUser();
  auto empty = store_->GetUserSettings(bg_, u.ID);
  ASSERT_TRUE(empty) << empty.error().message();
  // A user who has saved nothing is no error: the answer carries the user's ID, an empty object
  // and the zero time.
  EXPECT_EQ(empty->UserID, u.ID);
  EXPECT_TRUE(empty->Settings->is_object() && empty->Settings->empty());
  EXPECT_EQ(empty->UpdatedAt, Time{});

  // The steps build on each other and must run in this order; `want` is the whole document after
  // the step, not just the saved part. The merge goes by top-level key: "panel" holding a and b,
  // saved again with only c, ends as {"c": 3}, because the nested object is replaced and not
  // merged. A null is stored as the key's value and does not remove the key.
  struct Step {
    nlohmann::json save, want;
  } steps[] = {
      {{{"theme", "dark"}}, {{"theme", "dark"}}},
      {{{"lang", "de"}}, {{"theme", "dark"}, {"lang", "de"}}},
      {{{"theme", "light"}}, {{"theme", "light"}, {"lang", "de"}}},
      {{{"panel", {{"a", 1}, {"b", 2}}}}, {{"theme", "light"}, {"lang", "de"}, {"panel", {{"a", 1}, {"b", 2}}}}},
      {{{"panel", {{"c", 3}}}}, {{"theme", "light"}, {"lang", "de"}, {"panel", {{"c", 3}}}}},
      {{{"lang", nullptr}}, {{"theme", "light"}, {"lang", nullptr}, {"panel", {{"c", 3}}}}},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(store_->UpdateUserSettings(bg_, u.ID, s.save));
    auto got = store_->GetUserSettings(bg_, u.ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Settings, s.want) << s.save.dump();
    EXPECT_NE(got->UpdatedAt, Time{});
  }
  // Merging by key needs an object at the top level, so an array is refused.
  EXPECT_FALSE(store_->UpdateUserSettings(bg_, u.ID, nlohmann::json::array()));
}

// Settings are kept within the nesting bound of outside JSON: a deeper value is refused
// and nothing of it is kept, and a deeper row written behind the store's back is an
// error on reading, never a value too deep to copy.
TEST_F(SettingsStoreTest, UserSettingsKeepTheNestingBound) {
  AppUser u = NewUser();
  // Builds empty arrays nested `depth` deep: 3 gives [[[]]].
  auto lists = [](int depth) { return nlohmann::json::parse(std::string(depth, '[') + std::string(depth, ']')); };
  // The object around "grid" is a level too, so one list fewer than the bound lands exactly on it
  // and is accepted. The next save has one list more and is the smallest document that is too
  // deep.
  ASSERT_TRUE(store_->UpdateUserSettings(bg_, u.ID, {{"grid", lists(kMaxJSONDepth - 1)}}));
  // "theme" alone would be acceptable. It rides along to show that a refused save is dropped
  // whole, which the comparison of the kept settings below confirms.
  auto deep = store_->UpdateUserSettings(bg_, u.ID, {{"grid", lists(kMaxJSONDepth)}, {"theme", "dark"}});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().code(), Code::kInvalid);
  EXPECT_NE(deep.error().message().find(kJSONTooDeep), std::string::npos) << deep.error().message();
  auto kept = store_->GetUserSettings(bg_, u.ID);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->Settings, (nlohmann::json{{"grid", lists(kMaxJSONDepth - 1)}}));

  // With the surrounding object this is 201 levels, written by SQL so that the store's check on
  // saving is not in the way.
  const std::string planted = "{\"grid\":" + std::string(200, '[') + std::string(200, ']') + "}";
  // RETURNING yields 'ok' only for a row that was updated. Without it, an UPDATE matching nothing
  // would leave the earlier, readable settings in place.
  EXPECT_EQ(One("UPDATE user_settings SET settings = $2::jsonb WHERE user_id = $1::uuid RETURNING 'ok'",
                Args(u.ID, planted)),
            "ok");
  auto read = store_->GetUserSettings(bg_, u.ID);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find(kJSONTooDeep), std::string::npos) << read.error().message();
}

// Remembers the names it hands out so that their counters can be removed at the end, also when a
// test stops early at a failed assertion.
class LoginAttemptTest : public IdentityFixture {
 protected:
  // Runs before the base class's teardown because it still needs the store. Clearing a name takes
  // its per-address counters along, so names_ is enough to remove both kinds.
  void TearDown() override {
    for (const auto& n : names_) (void)store_->ClearLoginFailures(bg_, n);
    IdentityFixture::TearDown();
  }
  std::string Name() {
    names_.push_back(Unique("login"));
    return names_.back();
  }
  // Condenses a counter into "<failures> <minutes left>": "5 15" is five failures and a lock
  // ending in 15 minutes, "1 open" one failure and no lock, "none" no row. Rounding to whole
  // minutes absorbs the time between write and read: 14 min 58 s is 14.97 and still reads 15.
  std::string Row(const std::string& n) {
    return One("SELECT COALESCE((SELECT failure_count::text || ' ' || "
               "COALESCE(round(EXTRACT(EPOCH FROM locked_until - NOW()) / 60)::text, 'open') "
               "FROM login_attempt WHERE username = $1), 'none')",
               Args(n));
  }
  std::vector<std::string> names_;
};

TEST_F(LoginAttemptTest, ThresholdLockAndRenewal) {
  std::string n = Name();
  // The last two arguments are the lock's length in minutes and the number of failures that sets
  // it. Failures 1 to 4 stay below 5, so they are counted and locked_until remains null.
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(store_->RecordLoginFailure(bg_, n, 15, 5));
    EXPECT_EQ(Row(n), std::to_string(i) + " open");
    EXPECT_FALSE(store_->IsLoginLocked(bg_, n).Locked);
  }
  ASSERT_TRUE(store_->RecordLoginFailure(bg_, n, 15, 5));
  EXPECT_EQ(Row(n), "5 15");
  auto lock = store_->IsLoginLocked(bg_, n);
  EXPECT_TRUE(lock.Locked);
  EXPECT_GT(lock.Remaining, std::chrono::minutes(14));
  EXPECT_LE(lock.Remaining, std::chrono::minutes(15));

  // A sixth failure during the lock moves its end to 15 minutes after it.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE login_attempt SET locked_until = NOW() + INTERVAL '3 minutes' "
                                "WHERE username = $1", Args(n)));
  ASSERT_TRUE(store_->RecordLoginFailure(bg_, n, 15, 5));
  EXPECT_EQ(Row(n), "6 15");

  // Once run out, the lookup deletes the row and counting starts again.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE login_attempt SET locked_until = NOW() - INTERVAL '1 second' "
                                "WHERE username = $1", Args(n)));
  // The lookup also writes: the row is gone afterwards, which is why the next failure counts as 1
  // and not as 7.
  auto expired = store_->IsLoginLocked(bg_, n);
  EXPECT_FALSE(expired.Locked);
  EXPECT_EQ(expired.Remaining, std::chrono::nanoseconds(0));
  EXPECT_EQ(Row(n), "none");
  ASSERT_TRUE(store_->RecordLoginFailure(bg_, n, 15, 5));
  EXPECT_EQ(Row(n), "1 open");

  // Names that differ in case are separate; threshold 1 locks at once.
  std::string upper = n;
  upper[0] = 'L';
  // This name was not made by Name(), so it is added by hand; otherwise its 30-minute lock would
  // outlast the test.
  names_.push_back(upper);
  ASSERT_TRUE(store_->RecordLoginFailure(bg_, upper, 30, 1));
  EXPECT_EQ(Row(upper), "1 30");
  EXPECT_EQ(Row(n), "1 open");

  ASSERT_TRUE(store_->ClearLoginFailures(bg_, n));
  EXPECT_EQ(Row(n), "none");
  EXPECT_TRUE(store_->ClearLoginFailures(bg_, n)) << "a name without a row is no error";
  EXPECT_FALSE(store_->IsLoginLocked(bg_, Name()).Locked);

  // A failing read answers "not locked" without an error.
  auto [dead, cancel] = Context::WithCancel(bg_);
  // The context is cancelled while `upper` is still locked, so "not locked" can only come from the
  // failed read. The lookup on the live context right after shows that the lock itself is
  // untouched.
  cancel();
  EXPECT_FALSE(store_->IsLoginLocked(dead, upper).Locked);
  EXPECT_TRUE(store_->IsLoginLocked(bg_, upper).Locked);
}

// The counters of one name from one address: their own threshold and lock, beside
// the name's counter, cleared for one address after a success and for all by the
// name's clear.
TEST_F(LoginAttemptTest, PerAddressCountersLockOnlyTheirAddress) {
  std::string n = Name();
  // Same format as Row(), read from the per-address table: "3 15" is three failures and a
  // 15-minute lock.
  auto row = [&](const std::string& address) {
    return One("SELECT COALESCE((SELECT failure_count::text || ' ' || "
               "COALESCE(round(EXTRACT(EPOCH FROM locked_until - NOW()) / 60)::text, 'open') "
               "FROM login_attempt_address WHERE username = $1 AND address = $2), 'none')",
               Args(n, address));
  };
  for (int i = 1; i <= 3; ++i) {
    // The check comes before each failure, so the address is still open with two failures counted;
    // the third one sets the lock.
    EXPECT_FALSE(store_->IsLoginLockedFrom(bg_, n, "198.51.100.1").Locked);
    ASSERT_TRUE(store_->RecordLoginFailureFrom(bg_, n, "198.51.100.1", 15, 3));
  }
  EXPECT_EQ(row("198.51.100.1"), "3 15");
  auto lock = store_->IsLoginLockedFrom(bg_, n, "198.51.100.1");
  EXPECT_TRUE(lock.Locked);
  EXPECT_GT(lock.Remaining, std::chrono::minutes(14));
  EXPECT_FALSE(store_->IsLoginLockedFrom(bg_, n, "198.51.100.2").Locked) << "another address is not locked";
  EXPECT_FALSE(store_->IsLoginLocked(bg_, n).Locked) << "nor is the name as a whole";
  ASSERT_TRUE(store_->RecordLoginFailureFrom(bg_, n, "198.51.100.2", 15, 3));
  // One failure under the name itself. Its counter reads 1 although four were recorded by address,
  // so the per-address call leaves the name's counter alone.
  ASSERT_TRUE(store_->RecordLoginFailure(bg_, n, 15, 12));
  EXPECT_EQ(Row(n), "1 open");

  // A success from the second address clears it and the name's counter only.
  ASSERT_TRUE(store_->ClearLoginFailuresFrom(bg_, n, "198.51.100.2"));
  EXPECT_EQ(row("198.51.100.2"), "none");
  EXPECT_EQ(Row(n), "none");
  EXPECT_TRUE(store_->IsLoginLockedFrom(bg_, n, "198.51.100.1").Locked);

  // A lock that ran out goes with its row.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE login_attempt_address SET locked_until = NOW() - INTERVAL '1 second' "
                                "WHERE username = $1", Args(n)));
  EXPECT_FALSE(store_->IsLoginLockedFrom(bg_, n, "198.51.100.1").Locked);
  EXPECT_EQ(row("198.51.100.1"), "none");

  // The name's clear takes every address.
  ASSERT_TRUE(store_->RecordLoginFailureFrom(bg_, n, "198.51.100.1", 15, 1));
  // Threshold 1 locks both counters at once, so the clear below has to remove locked rows too.
  // This key is an IPv6 prefix and not a single host; it is found again by the same text.
  ASSERT_TRUE(store_->RecordLoginFailureFrom(bg_, n, "2001:db8:1:2::/64", 15, 1));
  ASSERT_TRUE(store_->ClearLoginFailures(bg_, n));
  EXPECT_EQ(row("198.51.100.1"), "none");
  EXPECT_EQ(row("2001:db8:1:2::/64"), "none");

  // Stale address counters are purged with the names'.
  ASSERT_TRUE(store_->RecordLoginFailureFrom(bg_, n, "198.51.100.3", 15, 5));
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE login_attempt_address SET last_attempt = NOW() - INTERVAL '91 days' "
                                "WHERE username = $1", Args(n)));
  auto purged = store_->DeleteStaleLoginAttempts(bg_);
  ASSERT_TRUE(purged);
  // The purge covers the whole database and may take stale rows of other tests, so the count is
  // only a lower bound.
  EXPECT_GE(*purged, 1);
  EXPECT_EQ(row("198.51.100.3"), "none");
}

TEST_F(LoginAttemptTest, StaleCountersArePurged) {
  // 91 and 89 days put the two counters on either side of the purge's age limit. The recent one
  // must keep its count as well as its row.
  std::string old = Name(), recent = Name();
  ASSERT_TRUE(store_->RecordLoginFailure(bg_, old, 15, 5));
  ASSERT_TRUE(store_->RecordLoginFailure(bg_, recent, 15, 5));
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE login_attempt SET last_attempt = NOW() - INTERVAL '91 days' WHERE username = $1", Args(old)));
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE login_attempt SET last_attempt = NOW() - INTERVAL '89 days' WHERE username = $1", Args(recent)));
  auto n = store_->DeleteStaleLoginAttempts(bg_);
  ASSERT_TRUE(n);
  EXPECT_GE(*n, 1);
  EXPECT_EQ(Row(old), "none");
  EXPECT_EQ(Row(recent), "1 open");
}

TEST_F(LoginAttemptTest, ParallelFailuresAllCount) {
  std::string n = Name();
  // Twelve failures with a threshold of 100 never reach a lock, so the expected row is simply "12
  // open". An increment that read the count and wrote it back in separate steps could lose some of
  // them.
  constexpr int kN = 12;
  // Holds the threads until all twelve have arrived, so that their calls overlap instead of
  // running in the order the threads started.
  std::barrier start(kN);
  std::atomic<int> failed{0};
  {
    // The jthreads join when this block ends. Both checks after it therefore see the finished work
    // of every thread.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kN; ++i)
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (!store_->RecordLoginFailure(bg_, n, 15, 100)) failed++;
      });
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(Row(n), std::to_string(kN) + " open");
}

// The lookup that finds a run-out lock deletes the row only while the lock is still
// run out: a failure another request records between its read and its delete (here
// held uncommitted until the delete waits on it) survives.
TEST_F(LoginAttemptTest, AFailureRecordedDuringTheLookupIsKept) {
  std::string n = Name();
  ASSERT_TRUE(store_->RecordLoginFailure(bg_, n, 15, 1));
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE login_attempt SET locked_until = NOW() - INTERVAL '1 second' "
                                "WHERE username = $1", Args(n)));
  // Tells the main thread that the failure is written but not yet committed, the moment at which
  // the lookup has to begin.
  std::promise<void> recorded;
  auto other = std::async(std::launch::async, [&] {
    return store_->WithTx(bg_, [&](store::Store& tx) -> Status {
      if (auto st = tx.RecordLoginFailure(bg_, n, 15, 1); !st) return st;
      recorded.set_value();
      // Keeps the transaction open while the main thread reads the old lock and reaches its
      // delete. The pause has to outlast that read: after the commit the lookup would see the new
      // lock instead.
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      return Ok();
    });
  });
  recorded.get_future().wait();
  // Reads the committed, run-out lock; its delete waits for the other transaction.
  auto lock = store_->IsLoginLocked(bg_, n);
  EXPECT_FALSE(lock.Locked);
  // Waits for the commit, so the row read next is the final one.
  ASSERT_TRUE(other.get());
  // The count goes from 1 to 2 because recording a failure does not restart a run-out counter;
  // only the lookup's delete does that.
  EXPECT_EQ(Row(n), "2 15") << "the failure recorded meanwhile, and its new lock, are kept";
  EXPECT_TRUE(store_->IsLoginLocked(bg_, n).Locked);
}

}  // namespace
}  // namespace lantix::store::postgres
