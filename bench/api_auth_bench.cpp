// The cookie check of every authenticated request: the token's signature and claims,
// then the account's state from the process's cache. Measured with the state held
// (the common case: no store read at all) and with the account invalidated before
// every request (one store read each, here an in-memory table, so the figure is the
// check's own cost beside a database round trip). Each run reports the store reads it
// made per request.
#include <benchmark/benchmark.h>

#include <atomic>

#include "internal/api/authenticate.h"
#include "internal/auth/tokens.h"

namespace {

using namespace lantix;

class OneAccount : public api::AuthStore {
 public:
  std::atomic<uint64_t> reads{0};
  Result<store::APIKey> GetAPIKeyByHash(const Context&, const std::string&) override {
    return Fail(Code::kNotFound, "no keys");
  }
  Status UpdateAPIKeyLastUsed(const Context&, const std::string&) override { return Ok(); }
  Status UpdateSCIMTokenLastUsed(const Context&, const std::string&) override { return Ok(); }
  Status InsertAuditLog(const Context&, store::AuditLog&) override { return Ok(); }
  Result<store::UserAuthState> GetUserAuthState(const Context&, const std::string& id) override {
    reads.fetch_add(1, std::memory_order_relaxed);
    return store::UserAuthState{id, "engineer", true, 3};
  }
};

void BM_CookieAuthentication(benchmark::State& state, bool invalidate_each) {
  OneAccount st;
  auth::Config cfg;
  cfg.JWTSecret = "bench-signing-key-that-is-32-byte";
  api::UserStateCache states(st);
  auto mw = api::Authenticate(st, cfg, nullptr, nullptr, states);
  const std::string uid = "6d1f3c1e-5a7b-4c2d-9e0f-112233445566";
  auto tok = auth::IssueAccessToken(cfg, uid, "bench", "engineer", {auth::WithAuthVersion(3)});
  int served = 0;
  api::httpd::Handler h = mw([&served](api::httpd::Request&, api::httpd::Response& res) {
    ++served;
    res.status = 200;
  });
  const std::string cookie = "lantix_access=" + *tok;
  for (auto _ : state) {
    if (invalidate_each) states.Invalidate(uid);
    api::httpd::Request req;
    req.method = "GET";
    req.raw_path = req.path = "/api/v1/devices";
    req.headers.Add("Cookie", cookie);
    api::httpd::Response res;
    h(req, res);
    if (res.Status() != 200) state.SkipWithError("refused");
  }
  state.counters["store_reads_per_request"] =
      benchmark::Counter(static_cast<double>(st.reads.load()) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_CookieAuthentication, state_cached, false);
BENCHMARK_CAPTURE(BM_CookieAuthentication, invalidated_every_request, true);

}  // namespace

