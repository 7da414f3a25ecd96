// How a handler answers a store failure, from real statements on a migrated database:
// the status and the log level follow where the refused value came from (the caller,
// a stored row, the server's own statement), not the class of its SQL state.
#include "internal/api/handlers/respond.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/auth/tokens.h"
#include "internal/store/audit.h"
#include "internal/store/errors.h"
#include "internal/store/postgres/db.h"
#include "internal/store/postgres/test_support.h"
#include "internal/store/session_limits.h"

namespace lantix::api::handlers {
namespace {

using store::postgres::Args;
using store::postgres::testing::CaptureLogger;
using store::postgres::testing::CaptureWriter;
using store::postgres::testing::MigratedDatabase;
using store::postgres::testing::OpenStore;

// Where the value the database refused came from.
enum class From { kCaller, kStoredRow, kServer };

// The level of the one line the answer logged ("" for none).
std::string LoggedLevel(const CaptureWriter& w) {
  // The two fallback texts match no level named in the tests' tables, so a second log line or a
  // line that is not JSON fails the comparison and shows its cause in the failure message. Parsing
  // runs with exceptions off; a bad line comes back as a discarded value.
  auto lines = w.Lines();
  if (lines.empty()) return "";
  if (lines.size() > 1) return "more than one line";
  auto j = json::parse(lines.front(), nullptr, false);
  return j.is_discarded() ? "unreadable" : j.value("level", "");
}

// Gives each test its own store and three small tables whose constraints the statements break on
// purpose. The shared sf_ prefix matters: the first test searches answers for it to see whether
// the database's own text leaked out.
class StoreFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin);
    // A store per test, not one shared by the suite, because ConditionsOfTheServer takes the
    // encryptor away from its store.
    store_ = OpenStore(MigratedDatabase(admin));
    ASSERT_TRUE(store_);
    // The order counts: leftovers of an aborted run are dropped first, sf_parent exists before
    // sf_child refers to it, and the rows come last. The row named 'a' is what makes that name
    // taken, and 'not a number' serves twice: it does not cast to int and, at 12 characters, does
    // not fit varchar(3).
    for (const char* sql : {
             "DROP TABLE IF EXISTS sf_child, sf_parent, sf_stored",
             "CREATE TABLE sf_parent (id int PRIMARY KEY, name text NOT NULL UNIQUE, n int CHECK (n >= 0), "
             "label varchar(3))",
             "CREATE TABLE sf_child (parent int REFERENCES sf_parent (id))",
             "CREATE TABLE sf_stored (v text)",
             "INSERT INTO sf_parent VALUES (1, 'a', 0)",
             "INSERT INTO sf_stored VALUES ('not a number')",
         }) {
      ASSERT_TRUE(store_->Exec(bg_, sql)) << sql;
    }
  }
  void TearDown() override {
    // googletest runs TearDown even after SetUp failed or skipped, so store_ may still be null
    // here.
    if (store_) (void)store_->Exec(bg_, "DROP TABLE IF EXISTS sf_child, sf_parent, sf_stored");
  }

  // The failure of one statement.
  Error Failure(const std::string& sql, const Args& args) {
    // A statement that unexpectedly succeeds is recorded as a test failure, and an empty kOk error
    // is returned so that the caller can go on. EXPECT is used because ASSERT cannot return from a
    // function that yields a value.
    auto r = store_->Exec(bg_, sql, args);
    EXPECT_FALSE(r) << sql;
    return r ? Error(Code::kOk, "") : r.error();
  }

  // Never cancelled and without a deadline, so a failure seen through it comes from the statement
  // itself and not from the context.
  Context bg_ = Context::Background();
  std::unique_ptr<store::postgres::Store> store_;
};

// Runs each statement for real, marks the error with callerInput only where the value is the
// caller's, then compares status, log level and body. The same SQL state thus appears with
// different answers: 22P02 from "SELECT $1::uuid" with "x" is 400 and "warn" for the caller, 500
// and "error" for the server.
TEST_F(StoreFailures, AnswerFollowsWhereTheValueCameFrom) {
  // After a skip or a fatal failure in SetUp, store_ may be null, and the body dereferences it.
  if (IsSkipped() || HasFatalFailure()) return;
  // One argument in binary format followed by one in text. The case that uses it expects an error
  // without any SQL state.
  Args binary_then_text;
  binary_then_text.AddBinary(std::string(4, '\0')).Add("1");
  struct Case {
    const char* name;
    From from;
    std::string sql;
    Args args;
    // Empty where the error is expected to carry no SQL state.
    const char* sqlstate;
    int status;
    const char* level;
  };
  // Each INSERT uses an id not yet in sf_parent, so the primary key is not what refuses it. The
  // number cases sit just past int's limit of 2147483647: the caller sends 2147483648, and the
  // server's cast gets there by adding count(*), which is 1 for the single row, to 2147483647.
  // Failed inserts leave no rows behind, so that count holds whatever the order of the cases.
  const Case cases[] = {
      // What the caller sent and the handler passed on: the caller's mistake.
      {"caller's ID is no UUID", From::kCaller, "SELECT $1::uuid", Args("x"), "22P02", 400, "warn"},
      {"caller's date does not read", From::kCaller, "SELECT $1::date", Args("the day after"), "22007", 400,
       "warn"},
      {"caller's time is out of range", From::kCaller, "SELECT $1::timestamptz", Args("2024-13-45 10:00"),
       "22008", 400, "warn"},
      {"caller names a record that does not exist", From::kCaller, "INSERT INTO sf_child VALUES ($1)", Args(99),
       "23503", 400, "warn"},
      {"caller's name is taken", From::kCaller, "INSERT INTO sf_parent VALUES (2, $1, 0)", Args("a"), "23505",
       409, "error"},
      // A value the caller sent that its column cannot hold.
      {"caller's text is longer than its column", From::kCaller,
       "INSERT INTO sf_parent (id, name, label) VALUES (5, 'e', $1)", Args("abcd"), "22001", 400, "warn"},
      {"caller's number is past its column's range", From::kCaller, "INSERT INTO sf_parent VALUES ($1, 'f', 0)",
       Args("2147483648"), "22003", 400, "warn"},
      {"caller leaves out a required value", From::kCaller, "INSERT INTO sf_parent VALUES (6, NULLIF($1, ''), 0)",
       Args(""), "23502", 400, "warn"},
      {"caller's value breaks a check of its column", From::kCaller, "INSERT INTO sf_parent VALUES (4, 'd', $1)",
       Args(-1), "23514", 400, "warn"},
      // A stored row the statement cannot read or copy.
      {"a stored text is no number", From::kStoredRow, "SELECT v::int FROM sf_stored", Args(), "22P02", 500,
       "error"},
      {"a stored text is longer than the column it is copied to", From::kStoredRow,
       "INSERT INTO sf_parent (id, name, label) SELECT 7, 'g', v FROM sf_stored", Args(), "22001", 500, "error"},
      // The server's own statement and its own values.
      {"the server's own UUID text", From::kServer, "SELECT $1::uuid", Args("x"), "22P02", 500, "error"},
      {"the server names a record that does not exist", From::kServer, "INSERT INTO sf_child VALUES ($1)",
       Args(99), "23503", 500, "error"},
      {"the server's own date", From::kServer, "SELECT $1::date", Args("the day after"), "22007", 500, "error"},
      {"a count overflows the server's cast", From::kServer, "SELECT (count(*) + $1::bigint)::int FROM sf_parent",
       Args("2147483647"), "22003", 500, "error"},
      {"the server's statement leaves out a NOT NULL column", From::kServer,
       "INSERT INTO sf_parent (id) VALUES ($1)", Args(3), "23502", 500, "error"},
      {"the server's own value breaks a check", From::kServer, "INSERT INTO sf_parent VALUES (8, 'h', $1)",
       Args(-1), "23514", 500, "error"},
      {"arguments of two formats", From::kServer, "SELECT $1::int, $2::int", binary_then_text, "", 500, "error"},
      {"a missing table", From::kServer, "SELECT * FROM sf_missing", Args(), "42P01", 500, "error"},
      {"the server shuts down", From::kServer,
       "DO $$ BEGIN RAISE EXCEPTION 'raised' USING ERRCODE = '57P01'; END $$", Args(), "57P01", 503, "error"},
      // Out of time: a lock wait past lock_timeout, a statement past statement_timeout.
      {"a statement gives up on a lock", From::kServer,
       "DO $$ BEGIN RAISE EXCEPTION 'raised' USING ERRCODE = '55P03'; END $$", Args(), "55P03", 503, "error"},
      {"a statement passes its time-out", From::kServer,
       "DO $$ BEGIN RAISE EXCEPTION 'raised' USING ERRCODE = '57014'; END $$", Args(), "57014", 503, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = Failure(c.sql, c.args);
    // Checked before callerInput touches the error, so this confirms that the database refused the
    // statement for the intended reason.
    EXPECT_EQ(store::SQLState(err), c.sqlstate) << err.message();
    // The only step that depends on the origin. Stored-row and server cases both pass on unmarked;
    // their separate names only say where the value lay.
    if (c.from == From::kCaller) err = callerInput(err);
    // A new writer for each case, since LoggedLevel counts every line the writer holds.
    auto w = std::make_shared<CaptureWriter>();
    Response res;
    writeInternalError(CaptureLogger(w), res, err, "handle request");
    EXPECT_EQ(res.Status(), c.status) << err.message();
    EXPECT_EQ(LoggedLevel(*w), c.level) << w->All();
    // Without exceptions, a body that is not JSON becomes a discarded value, which the is_object
    // check below turns into an ordinary failure that prints the body.
    auto body = json::parse(res.body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body["error"].is_object()) << res.body;
    // The database's own words (which name tables and columns) never reach the caller.
    EXPECT_EQ(res.body.find("sf_"), std::string::npos) << res.body;
    EXPECT_EQ(res.body.find("SQLSTATE"), std::string::npos) << res.body;
    // Wrapped in std::string so that the texts are compared and not the pointers.
    if (c.sqlstate == std::string("55P03") || c.sqlstate == std::string("57014")) {
      EXPECT_EQ(body["error"]["message"], "request timed out") << res.body;
    }
  }
}

// Collects real errors first, then passes each through one of three writers. The writers part ways
// on the same error: the stored text that does not cast to int is a 500 through kLookup, but a 404
// that is still logged as "error" through kLookupAs404. An unreachable database stays 503 through
// all three.
TEST_F(StoreFailures, ConditionsOfTheServer) {
  if (IsSkipped() || HasFatalFailure()) return;
  // Nothing listens on port 1 of the loopback: the database cannot be reached.
  auto unreachable = store::postgres::New(bg_, "postgres://postgres@127.0.0.1:1/db",
                                          CaptureLogger(std::make_shared<CaptureWriter>()));
  // This error and the two below are reused in the table, so the test stops here if one of the
  // calls succeeds.
  ASSERT_FALSE(unreachable);
  // A secret with no key to encipher it.
  store_->SetEncryptor(nullptr);
  auto secret = store_->SetSystemSetting(bg_, "snmp.default_community", "s3cret-community");
  ASSERT_FALSE(secret);
  // The condition is false, so the SELECT yields no row, which QueryRow reports as an error.
  auto missing = store_->QueryRow(bg_, "SELECT 1 WHERE $1::boolean", Args(false));
  ASSERT_FALSE(missing);

  enum class Writer { kInternal, kLookup, kLookupAs404 };
  struct Case {
    const char* name;
    Writer writer;
    // Filled while the table is built, so the Failure calls inside it have run before the loop
    // starts.
    Error err;
    int status;
    // Empty where the answer must log nothing, as for a plain 404 on a named record.
    const char* level;
    const char* message;  // part of the answer's message
  };
  // The lock time-out case is made by hand, with no statement run: its code is kInternal, so only
  // the message text, with its "SQLSTATE 55P03", can tell the writer to answer 503.
  const Case cases[] = {
      {"database unreachable", Writer::kInternal, unreachable.error(), 503, "error", "database"},
      {"no encryption key", Writer::kInternal, secret.error(), 500, "error", "encryption_key"},
      {"missing row", Writer::kInternal, missing.error(), 404, "warn", "not found"},
      {"read of a named record: missing row", Writer::kLookup, missing.error(), 404, "", "thing not found"},
      {"read of a named record: an ID that is no UUID", Writer::kLookup,
       Failure("SELECT $1::uuid", Args("x")), 404, "", "thing not found"},
      {"read of a named record: database unreachable", Writer::kLookup, unreachable.error(), 503, "error",
       "database"},
      {"read of a named record: a stored row it cannot read", Writer::kLookup,
       Failure("SELECT v::int FROM sf_stored", Args()), 500, "error", "internal server error"},
      {"a read whose every failure is a 404: missing row", Writer::kLookupAs404, missing.error(), 404, "",
       "thing not found"},
      {"a read whose every failure is a 404: database unreachable", Writer::kLookupAs404, unreachable.error(), 503,
       "error", "database"},
      {"a read whose every failure is a 404: a statement given up on a lock", Writer::kLookupAs404,
       Error(Code::kInternal, "get thing: canceling statement due to lock timeout (SQLSTATE 55P03)"), 503, "error",
       "request timed out"},
      {"a read whose every failure is a 404: a stored row it cannot read", Writer::kLookupAs404,
       Failure("SELECT v::int FROM sf_stored", Args()), 404, "error", "thing not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = std::make_shared<CaptureWriter>();
    Response res;
    switch (c.writer) {
      case Writer::kInternal: writeInternalError(CaptureLogger(w), res, c.err, "handle request"); break;
      case Writer::kLookup: writeLookupError(CaptureLogger(w), res, c.err, "thing not found", "get thing"); break;
      case Writer::kLookupAs404:
        writeLookupErrorAs404(CaptureLogger(w), res, c.err, "thing not found", "get thing");
        break;
    }
    EXPECT_EQ(res.Status(), c.status) << c.err.message();
    EXPECT_EQ(LoggedLevel(*w), c.level) << w->All();
    auto body = json::parse(res.body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body["error"].is_object()) << res.body;
    // A missing message reads as "", in which no expected part is found, so it fails here without
    // throwing.
    EXPECT_NE(body["error"].value("message", "").find(c.message), std::string::npos) << res.body;
  }
}

// A read's success for work its request's end may have cut short becomes 503
// "request timed out": the client gone, the deadline passed or a statement that gave up
// on a lock, whatever the method of a route declared to only read. A write's success
// (committed), a failure, a stream and the work of a live request are left as they are.
TEST(CutShort, WorkEndedByTheRequestsTimeIsNeverASuccess) {
  // kCanceled and kDeadlinePassed end the context itself; kStatementRanOut leaves it live and only
  // raises a flag in the session limits.
  enum class State { kLive, kCanceled, kDeadlinePassed, kStatementRanOut };
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    State state;
    int handler_status;
    bool stream;
    bool cookie;
    int status;
    const char* shape;  // "api", "scim" or "" for the handler's own answer
    // Null in most cases, which leaves the method to tell a read from a write. A POST counts as a
    // read only where its endpoint declares it.
    const httpd::Endpoint* endpoint = nullptr;
  };
  // Requests hold plain pointers to these two, so they must outlive the loop.
  const httpd::Endpoint only_reads{httpd::kStoreWriteDeadlineRead};
  const httpd::Endpoint writes{httpd::kStoreWrite};
  const Case cases[] = {
      {"a live read", "GET", "/api/v1/networks", State::kLive, 200, false, false, 200, ""},
      {"a read whose client left", "GET", "/api/v1/networks", State::kCanceled, 200, false, false, 503, "api"},
      {"a read past its deadline", "GET", "/api/v1/networks", State::kDeadlinePassed, 200, false, false, 503, "api"},
      {"a read whose statement gave up on a lock", "GET", "/api/v1/networks", State::kStatementRanOut, 200, false, false,
       503, "api"},
      {"a POST that only reads, past its deadline", "POST", "/api/v1/simulation/evaluate", State::kDeadlinePassed, 200,
       false, false, 503, "api", &only_reads},
      {"a POST that only reads, its statement gave up on a lock", "POST", "/api/v1/simulation/path",
       State::kStatementRanOut, 200, false, false, 503, "api", &only_reads},
      {"a write that committed, past its deadline", "PUT", "/api/v1/networks/x", State::kDeadlinePassed, 200, false,
       false, 200, "", &writes},
      {"a write whose statement gave up on a lock, the request still live", "POST", "/api/v1/networks",
       State::kStatementRanOut, 201, false, false, 201, ""},
      {"a SCIM read past its deadline", "GET", "/api/v1/scim/v2/Users", State::kDeadlinePassed, 200, false, false,
       503, "scim"},
      {"a failure stays the handler's", "GET", "/api/v1/networks", State::kCanceled, 404, false, false, 404, ""},
      {"a stream decides for itself", "GET", "/api/v1/networks/x/evpn/instances", State::kCanceled, 200, true, false,
       200, ""},
      {"a sign-out past its deadline keeps its answer and its cookies", "POST", "/api/v1/auth/logout",
       State::kDeadlinePassed, 200, false, true, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::SessionLimits limits;
    Context base = store::WithSessionLimits(Context::Background(), limits);
    // Does nothing by default, so the call at the end of the loop is valid for states that set no
    // cancel function.
    std::function<void()> cancel = [] {};
    Request req;
    req.method = c.method;
    req.path = c.path;
    req.endpoint = c.endpoint;
    switch (c.state) {
      case State::kLive: req.ctx = base; break;
      case State::kCanceled: std::tie(req.ctx, cancel) = Context::WithCancel(base); cancel(); break;
      case State::kDeadlinePassed:
        // A time-out of zero has passed as soon as it is set, so no sleep is needed.
        std::tie(req.ctx, cancel) = Context::WithTimeout(base, std::chrono::milliseconds(0));
        break;
      case State::kStatementRanOut:
        req.ctx = base;
        // Raised through the request's context, the way failCutShort is given it; the context is
        // neither cancelled nor late.
        store::GetSessionLimits(req.ctx)->ran_out->store(true);
        break;
    }
    Response res;
    // The handler's finished answer is in place before failCutShort runs, which either replaces it
    // or leaves it.
    res.status = c.handler_status;
    res.body = "{\"done\":true}";
    if (c.stream) res.stream = [](httpd::BodyWriter&) { return true; };
    if (c.cookie) res.headers.Add("Set-Cookie", "lantix_access=; Max-Age=0");
    failCutShort(req, res);
    EXPECT_EQ(res.Status(), c.status);
    EXPECT_EQ(res.headers.Has("Set-Cookie"), c.cookie);
    if (std::string(c.shape).empty()) {
      // The same text as set above, so an answer that is left alone must keep its body unchanged,
      // not merely its status.
      EXPECT_EQ(res.body, "{\"done\":true}");
    } else {
      auto body = json::parse(res.body, nullptr, false);
      ASSERT_TRUE(body.is_object()) << res.body;
      if (std::string(c.shape) == "scim") {
        EXPECT_EQ(body.value("detail", ""), kTimedOutMessage) << res.body;
        // SCIM carries the status as a JSON string; a number would make value() throw here.
        EXPECT_EQ(body.value("status", ""), "503") << res.body;
      } else {
        EXPECT_EQ(body["error"].value("message", ""), kTimedOutMessage) << res.body;
      }
    }
    cancel();
  }
}

// The audit entry of a request is written on a context of its own: a request whose
// time is spent, or whose client left, still leaves it.
TEST_F(StoreFailures, AuditEntryOutlivesTheRequestsTime) {
  if (IsSkipped() || HasFatalFailure()) return;
  struct Case {
    const char* name;
    bool cancel;
  };
  (void)store_->Exec(bg_, "DELETE FROM app_user WHERE username = 'cut-short-auditor'");
  // The claims below need the id of an account that exists, and the database assigns it, so it is
  // read back as text.
  auto made = store_->Query(bg_, "INSERT INTO app_user (username, auth_source) VALUES ('cut-short-auditor', 'ldap') RETURNING id::text");
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(made->size(), 1u);
  std::string user;
  for (const auto& row : *made) ASSERT_TRUE(row.Scan(user));
  for (const Case& c : {Case{"deadline passed", false}, Case{"client gone", true}}) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = "POST";
    req.path = "/api/v1/simulation/evaluate";
    req.remote_addr = "127.0.0.1:4000";
    std::function<void()> end;
    if (c.cancel) {
      std::tie(req.ctx, end) = Context::WithCancel(Context::Background());
    } else {
      std::tie(req.ctx, end) = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(0));
    }
    // Called in both cases: it cancels the "client gone" context, while the other one has already
    // run out through its zero time-out.
    end();
    // With a context still live, the rest would pass without showing anything.
    ASSERT_TRUE(req.ctx.Done());
    auth::Claims claims;
    claims.UserID = user;
    claims.Username = "cut-short-auditor";
    // Derived from the context that has already ended, so audit receives the claims and the spent
    // time together.
    req.ctx = auth::WithClaims(req.ctx, claims);
    // A different entity for each case, "cut-short-late" and "cut-short-gone", so the count below
    // sees only the entry of its own case.
    const std::string entity = std::string("cut-short-") + (c.cancel ? "gone" : "late");
    auto w = std::make_shared<CaptureWriter>();
    audit(*store_, CaptureLogger(w), req, "evaluate", "simulation", entity);
    // Checked together with the row count below: the entry must be stored, and storing it must log
    // nothing.
    EXPECT_EQ(w->Lines().size(), 0u) << w->All();
    auto rows = store_->Query(bg_, "SELECT action FROM audit_log WHERE entity_id = $1", Args(entity));
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    (void)store_->Exec(bg_, "DELETE FROM audit_log WHERE entity_id = $1", Args(entity));
  }
  (void)store_->Exec(bg_, "DELETE FROM app_user WHERE username = 'cut-short-auditor'");
}

}  // namespace
}  // namespace lantix::api::handlers
