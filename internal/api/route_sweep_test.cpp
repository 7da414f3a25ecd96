// The api role as it ships (see sample_api_test_util.h): an independent client
// (testdata/route_sweep.py) signs in as every role and calls every route of the route
// table, checking after each request that the process is still there; a second test
// replays the requests that once ended the process; a third sends every route values
// of the wrong form; a fourth checks the bounded list of a what-if answer on grids
// seeded in the store, and a fifth does the README's day-one jobs through a
// TypeScript client generated from the document the process serves
// (testdata/tsclient), signed in with an API key; a sixth stops the database under the
// running process (testdata/route_sweep_nodb.py); two more send every prefix parameter
// of the document prefixes with and without host bits, and every operation that takes
// an API key a read-only one, each judged by the document's declaration. The cost tests
// (testdata/route_sweep_cost.py) measure the memory and the store's work of the routes
// that read topology, paths, reports, simulations, diagnostics, exports and uploads on
// large shapes seeded in the store (their time is printed, never judged: it moves with
// the machine's load).
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "internal/api/sample_api_test_util.h"
#include "internal/testutil/testutil.h"

namespace lantix::api {
namespace {

using sample::Quote;
using sample::ReadFile;
using sample::Tail;

class RouteSweep : public sample::SampleAPI {
 protected:
  // Runs the client in `mode`; its output, which ends "<mode> passed" when every
  // check held.
  std::string RunClient(const std::string& mode, const std::string& client = "route_sweep.py") {
    std::string script = testutil::SourceDir() + "/internal/api/testdata/" + client;
    std::string env = SweepEnv();
    return testutil::CommandOutput(env + " /usr/bin/python3 " + Quote(script) + " " + mode + " 2>&1");
  }

  // Generates a client from the served document and runs the day-one jobs through it;
  // its output, which ends "client passed" when every check held.
  std::string RunGeneratedClient() {
    std::string script = testutil::SourceDir() + "/internal/api/testdata/tsclient/run.sh";
    std::string env = "CLIENT_BASE=" + Quote("http://127.0.0.1:" + std::to_string(api_port_)) +
                      " CLIENT_ADMIN_PASSWORD=" + Quote(admin_password_) + " CLIENT_DB_URL=" + Quote(db_url_);
    return testutil::CommandOutput(env + " bash " + Quote(script) + " " + Quote(dir_ + "/tsclient") + " 2>&1");
  }

  // The api started, the client run in `mode` to the end it reports when every check
  // held, and the process still up after it.
  void RunMode(const std::string& mode, const std::string& client = "route_sweep.py") {
    StartFromSample();
    if (HasFatalFailure() || IsSkipped()) return;
    std::string out = RunClient(mode, client);
    std::cout << out;
    EXPECT_NE(out.find("\n" + mode + " passed"), std::string::npos) << "--- server log ---\n" << Tail(ReadFile(log_));
    ExpectAliveAndStop();
  }
};

// Every route of the table, as every role, with a valid request: never a 500, a 502
// only where the route tests an upstream, and the process up after each request.
TEST_F(RouteSweep, EveryRouteForEveryRole) {
  RunMode("sweep");
}

// The requests that once ended the process, each answered as its endpoint says.
TEST_F(RouteSweep, RequestsThatEndedTheProcess) {
  RunMode("crashes");
}

// Every declared parameter and body member with a value of the wrong form: the
// caller's error (a 4xx in the error shape, or what a lenient reading gives), never a
// 5xx, and the process up after each request. Each text and integer member of a body
// also at its declared bounds and one past them: past them a 400; at them no fault, and
// once accepted, the record and the sweep's hierarchy and collector still take updates.
TEST_F(RouteSweep, MalformedValues) {
  RunMode("malformed");
}

// Each member whose null has a meaning, sent null and left out: the answers and the
// records read back are what the meaning says (kept, cleared, or a creation's
// default); a null without one is refused naming the member.
TEST_F(RouteSweep, NullsKeepTheirMeaning) {
  RunMode("nulls");
}

// Every prefix parameter the document declares, with prefixes of both families with
// and without bits past their length and at the edges of the lengths: refused naming
// it, or read as its network, as its declaration says; never a 5xx.
TEST_F(RouteSweep, PrefixParametersAnswerAsDeclared) {
  RunMode("prefixes");
}

// Every operation that takes an API key, through a read-only one: refused exactly where
// the document says such a key may not call it.
TEST_F(RouteSweep, ReadOnlyKeyAnswersMatchTheDocument) {
  RunMode("read_only_key");
}

// Every stored member of the write routes declares the bound of the column that keeps
// it, read from the migrated database (information_schema.columns): missing or wider
// than the column fails.
TEST_F(RouteSweep, EveryStoredMemberDeclaresTheBoundOfItsColumn) {
  RunMode("columns");
}

// An evaluation whose changed pairs pass the answer's bound lists the first of them in
// order with the true total and says the list was cut; one under it lists them all.
TEST_F(RouteSweep, EvaluationListsTheFirstChangedPairsWithinTheBound) {
  RunMode("bounds");
}

// The cost pass (testdata/route_sweep_cost.py): the routes that read topology, paths,
// reports, simulations, diagnostics, exports and uploads, on a 40 x 40 grid, a ring of
// 3,000 and a chain of 10,000 routers seeded in the store, each with its declared
// request, lists at and past each array input's bound and lists of copies of one ID:
// no request peaks more than 256 MB above the RSS before it or goes unanswered past its
// deadline, no route not declared heavy peaks more than 32 MB, and no group of routes
// leaves more than 64 MB held. Split in groups so that each test stays within its
// timeout; each prints its ten costliest requests.
TEST_F(RouteSweep, CostOfTopologyReads) {
  RunMode("topology", "route_sweep_cost.py");
}

TEST_F(RouteSweep, CostOfPaths) {
  RunMode("paths", "route_sweep_cost.py");
}

TEST_F(RouteSweep, CostOfReportsAndDiagnostics) {
  RunMode("reports,diagnostics", "route_sweep_cost.py");
}

TEST_F(RouteSweep, CostOfSimulations) {
  RunMode("simulations", "route_sweep_cost.py");
}

TEST_F(RouteSweep, CostOfExportsAndUploads) {
  RunMode("exports,uploads", "route_sweep_cost.py");
}

// The shapes that grow: AS 65001 over a 15 x 20 OSPF grid with two eBGP full-table
// sessions on its border routers, five iBGP sessions carrying the tables, best paths,
// their history, ROAs and EVPN services, at 40,000 prefixes and then at 120,000; one
// OSPF instance of 8 areas of 120 routers and then of 32. Each request is sent at both
// sizes: the same bounds hold at each, and its peak may not grow with the table beyond
// a small allowance (with the areas, not faster than the network), nor the store's work
// for it (blocks hit and read, from pg_stat_statements) faster than the size; a route
// whose store work grows with the whole table must be declared heavy.
TEST_F(RouteSweep, CostOfBGPReadsAndHistory) {
  RunMode("bgp,bgp-history", "route_sweep_cost.py");
}

TEST_F(RouteSweep, CostOfBGPWhatIfs) {
  RunMode("bgp-whatif", "route_sweep_cost.py");
}

TEST_F(RouteSweep, CostOfManyAreasTopology) {
  RunMode("areas-topology", "route_sweep_cost.py");
}

TEST_F(RouteSweep, CostOfManyAreasPathsAndSimulations) {
  RunMode("areas-paths", "route_sweep_cost.py");
}

// A client generated from the served document (openapi-typescript and openapi-fetch)
// signs in with an API key and does the day-one jobs unchanged: list devices and
// links, search, path, RIB, what-if, SPOF, each answer read as its generated type and
// checked at run time against the document.
TEST_F(RouteSweep, AGeneratedClientDoesTheDayOneJobs) {
  for (const char* tool : {"node", "curl"}) LANTIX_REQUIRE_TOOL(tool);
  StartFromSample();
  if (HasFatalFailure() || IsSkipped()) return;
  std::string out = RunGeneratedClient();
  std::cout << out;
  EXPECT_NE(out.find("\nclient passed"), std::string::npos) << "--- server log ---\n" << Tail(ReadFile(log_));
  ExpectAliveAndStop();
}

// A PostgreSQL cluster of the test's own (the shared test server stays up for the other
// tests): initdb'd into a temporary directory, listening only on a socket in that
// directory, stopped and started again by the commands it gives, and stopped for good
// when it leaves scope. No TCP port: while it is stopped, a port of its own would be
// free for any other test to take, and it could not start again.
class PrivateCluster {
 public:
  PrivateCluster() : dir_(::testing::TempDir() + "/route-sweep-pg-" + std::to_string(getpid())) {}
  ~PrivateCluster() {
    if (started_) (void)testutil::CommandOutput(StopCommand() + " 2>&1");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  // "" when the cluster is up, else what failed.
  std::string Start() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::create_directories(dir_);
    // initdb refuses to run as root: the cluster then belongs to the postgres user.
    if (geteuid() == 0 && chown(dir_.c_str(), PostgresUID(), static_cast<gid_t>(-1)) != 0) return "chown " + dir_;
    std::string out = testutil::CommandOutput(AsOwner(kBin + "/initdb -D " + Quote(dir_ + "/data") +
                                                      " -U postgres --auth=trust -E UTF8 --locale=C.UTF-8") +
                                              " 2>&1; echo rc=$?");
    if (out.find("rc=0") == std::string::npos) return "initdb: " + out;
    out = testutil::CommandOutput(StartCommand() + " 2>&1; echo rc=$?");
    if (out.find("rc=0") == std::string::npos) return "pg_ctl start: " + out + ReadFile(dir_ + "/postgres.log");
    started_ = true;
    return "";
  }
  std::string AdminURL() const {
    return "postgres://postgres@/postgres?host=" + dir_ + "&port=" + std::to_string(kPort) + "&sslmode=disable";
  }
  std::string StartCommand() const {
    return AsOwner(kBin + "/pg_ctl -D " + Quote(dir_ + "/data") + " -l " + Quote(dir_ + "/postgres.log") +
                   " -w -t 60 -o " +
                   Quote("-p " + std::to_string(kPort) + " -c listen_addresses= -c unix_socket_directories=" +
                         dir_ + " -c fsync=off") +
                   " start");
  }
  std::string StopCommand() const {
    return AsOwner(kBin + "/pg_ctl -D " + Quote(dir_ + "/data") + " -m fast -w -t 60 stop");
  }

 private:
  static inline const std::string kBin = "/usr/lib/postgresql/15/bin";
  // Only names the socket in the cluster's own directory.
  static constexpr int kPort = 5432;
  static uid_t PostgresUID() {
    struct passwd* pw = getpwnam("postgres");
    return pw ? pw->pw_uid : static_cast<uid_t>(-1);
  }
  static std::string AsOwner(const std::string& cmd) {
    return geteuid() == 0 ? "runuser -u postgres -- " + cmd : cmd;
  }
  std::string dir_;
  bool started_ = false;
};

class RouteSweepWithoutDatabase : public RouteSweep {
 protected:
  void TearDown() override {
    RouteSweep::TearDown();
    if (had_url_) setenv("LANTIX_TEST_DATABASE_URL", shared_url_.c_str(), 1);
  }
  // Points the fixture at `cluster` instead of the shared test server.
  void UseCluster(const PrivateCluster& cluster) {
    if (const char* url = std::getenv("LANTIX_TEST_DATABASE_URL")) {
      had_url_ = true;
      shared_url_ = url;
    }
    setenv("LANTIX_TEST_DATABASE_URL", cluster.AdminURL().c_str(), 1);
  }
  bool had_url_ = false;
  std::string shared_url_;
};

// With the database stopped under the running api, every route that reads the store
// answers 503 in the error shape (the few whose contract gives the outage an answer of
// its own aside), none a 2xx, a 4xx or a 500: a single record is not "not found" and a
// credential not "invalid" while the database cannot be asked; once the database is
// back, the api answers from it again.
TEST_F(RouteSweepWithoutDatabase, EveryRouteAnswersAServerFaultWhileTheDatabaseIsDown) {
  for (const char* tool : {"/usr/lib/postgresql/15/bin/initdb", "/usr/lib/postgresql/15/bin/pg_ctl"})
    LANTIX_REQUIRE_TOOL(tool);
  PrivateCluster cluster;
  std::string why = cluster.Start();
  ASSERT_EQ(why, "");
  UseCluster(cluster);
  StartFromSample();
  if (HasFatalFailure() || IsSkipped()) return;
  std::string script = testutil::SourceDir() + "/internal/api/testdata/route_sweep_nodb.py";
  std::string env = SweepEnv() + " SWEEP_DB_STOP=" + Quote(cluster.StopCommand()) +
                    " SWEEP_DB_START=" + Quote(cluster.StartCommand());
  std::string out = testutil::CommandOutput(env + " /usr/bin/python3 " + Quote(script) + " nodb 2>&1");
  std::cout << out;
  EXPECT_NE(out.find("\nnodb passed"), std::string::npos) << "--- server log ---\n" << Tail(ReadFile(log_));
  ExpectAliveAndStop();
}

}  // namespace
}  // namespace lantix::api
