// Route matching over the whole table of the HTTP API: a literal route, a deep
// parameterised one, a literal that shadows a parameter, a miss and the full
// dispatch through the global chain and an authenticated group.
#include <benchmark/benchmark.h>

#include "bench/bench_size.h"
#include "internal/api/httpd/endpoint.h"
#include "internal/api/router.h"
#include "internal/auth/tokens.h"

namespace {

using namespace lantix;

std::shared_ptr<api::httpd::Router> FullTable() {
  auto r = std::make_shared<api::httpd::Router>();
  for (const auto& route : api::Routes()) {
    r->Add(route.method, std::string(api::kAPIPrefix) + std::string(route.pattern),
           [](api::httpd::Request&, api::httpd::Response&) {}, api::AcceptsTrailingSlash(route));
  }
  return r;
}

void BM_RouterFind(benchmark::State& state, const char* method, const char* path) {
  auto r = FullTable();
  for (auto _ : state) {
    auto m = r->Find(method, path);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK_CAPTURE(BM_RouterFind, literal, "GET", "/api/v1/version");
BENCHMARK_CAPTURE(BM_RouterFind, shadowing_literal, "GET", "/api/v1/layouts/active");
BENCHMARK_CAPTURE(BM_RouterFind, deep_params, "GET",
                  "/api/v1/networks/0b4b5d0e-9f6a-4c1e-8a55-1d2e3f405060/autonomous-systems/"
                  "0b4b5d0e-9f6a-4c1e-8a55-1d2e3f405061/routing-domains/0b4b5d0e-9f6a-4c1e-8a55-1d2e3f405062/"
                  "protocol-instances/0b4b5d0e-9f6a-4c1e-8a55-1d2e3f405063/areas/0b4b5d0e-9f6a-4c1e-8a55-1d2e3f405064");
BENCHMARK_CAPTURE(BM_RouterFind, backtrack_to_param, "DELETE",
                  "/api/v1/alerts/0b4b5d0e-9f6a-4c1e-8a55-1d2e3f405060");
BENCHMARK_CAPTURE(BM_RouterFind, miss, "GET", "/api/v1/devices/0b4b5d0e-9f6a-4c1e-8a55-1d2e3f405060/nothing");

// Every pattern of the table matched once per iteration (313 lookups).
void BM_RouterAllPatterns(benchmark::State& state) {
  auto r = FullTable();
  std::vector<std::pair<std::string, std::string>> reqs;
  for (const auto& route : api::Routes()) {
    std::string p = std::string(api::kAPIPrefix) + std::string(route.pattern);
    std::string filled;
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i] == '{') {
        i = p.find('}', i);
        filled += "0b4b5d0e-9f6a-4c1e-8a55-1d2e3f405060";
      } else {
        filled.push_back(p[i]);
      }
    }
    reqs.emplace_back(std::string(route.method), filled);
  }
  for (auto _ : state) {
    for (const auto& [m, p] : reqs) benchmark::DoNotOptimize(r->Find(m, p));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(reqs.size()));
}
BENCHMARK(BM_RouterAllPatterns);

// A cookie-authenticated GET through the global chain, the group middleware and a
// stub endpoint: no store is involved.
void BM_DispatchAuthenticatedRead(benchmark::State& state) {
  auth::Config cfg;
  cfg.JWTSecret = "bench-secret-bench-secret-bench!";
  api::RouterDeps deps;
  deps.api.CORSOrigins = {"https://ui.example.test"};
  deps.trusted_proxies = *api::httpd::AddressSet::Parse({"127.0.0.0/8"});
  deps.authenticate = [cfg](api::httpd::Handler next) -> api::httpd::Handler {
    return [cfg, next](api::httpd::Request& req, api::httpd::Response& res) {
      auto c = auth::ValidateAccessToken(cfg, *req.Cookie("lantix_access"));
      req.ctx = auth::WithClaims(req.ctx, *c);
      next(req, res);
    };
  };
  static const api::httpd::Endpoint kCapabilities = {.holds = api::httpd::kStoreRead, .summary = "capabilities"};
  deps.bindings["handleCapabilities"] = api::httpd::Bound{[](api::httpd::Request&, api::httpd::Response& res) {
                                                            res.status = 200;
                                                            res.body = "{}";
                                                          },
                                                          &kCapabilities};
  auto built = api::BuildRouter(deps);
  auto tok = auth::IssueAccessToken(cfg, "u", "bench", "admin");
  for (auto _ : state) {
    api::httpd::Request req;
    req.method = "GET";
    req.raw_path = req.path = "/api/v1/capabilities";
    req.remote_addr = "10.9.8.7:1234";  // its own bucket per iteration would be cheating; one address
    req.headers.Add("Cookie", "lantix_access=" + *tok);
    api::httpd::Response res;
    built.handler(req, res);
    benchmark::DoNotOptimize(res);
    if (res.Status() == 429) state.SkipWithError("rate limited");
  }
}
BENCHMARK(BM_DispatchAuthenticatedRead)->Iterations(lantix::bench::Sized(150, 1));

}  // namespace
