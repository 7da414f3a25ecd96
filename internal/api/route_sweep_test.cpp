// The api role as it ships (see sample_api_test_util.h): an independent client
// (testdata/route_sweep.py) signs in as every role and calls every route of the route
// table, checking after each request that the process is still there; a second test
// replays the requests that once ended the process; a third sends every route values
// of the wrong form; a fourth checks the bounded list of a what-if answer on grids
// seeded in the store, and a fifth does the README's day-one jobs through a
// TypeScript client generated from the document the process serves
// (testdata/tsclient), signed in with an API key. The cost tests
// (testdata/route_sweep_cost.py) measure the memory and time of the routes that read
// topology, paths, reports, simulations, diagnostics, exports and uploads on large
// shapes seeded in the store.
#include <gtest/gtest.h>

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
    std::string env = "SWEEP_BASE=" + Quote("http://127.0.0.1:" + std::to_string(api_port_)) +
                      " SWEEP_PID=" + std::to_string(pid_) + " SWEEP_ADMIN_PASSWORD=" + Quote(admin_password_) +
                      " SWEEP_ROUTES=" + Quote(testutil::SourceDir() + "/internal/api/testdata/routes.tsv") +
                      " SWEEP_DB_URL=" + Quote(db_url_) + " SWEEP_NATS_URL=" + Quote(nats_url_) +
                      " SWEEP_SOURCE_DIR=" + Quote(testutil::SourceDir()) + " SWEEP_WORK=" + Quote(dir_);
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
// 5xx, and the process up after each request.
TEST_F(RouteSweep, MalformedValues) {
  RunMode("malformed");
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
// no request peaks more than 256 MB above the RSS before it or takes more than 30 s, and
// no group of routes leaves more than 64 MB held. Split in groups so that each test
// stays within its timeout; each prints its ten costliest requests.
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

}  // namespace
}  // namespace lantix::api
