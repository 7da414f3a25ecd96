// What the built api holds while it answers a saved layout whose text as stored is just
// under what a request may carry: a drawing of numbers in exponent form (1e308, which
// the database keeps as 309 digits), about 400 kB sent and about 20 MB stored, read by
// six readers at once. Reported: the stored text's size, the api's peak resident
// memory above what it held before the reads (and that as a multiple of the stored
// size), and each read's time, status and size. Times move with the machine's load;
// they are printed, never judged.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_api.h"
#include "bench/bench_proc.h"
#include "bench/bench_size.h"

namespace {

using namespace lantix;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kInitialPassword[] = "Initial-Adm1n!";
constexpr char kChangedPassword[] = "Layout-Bench-Adm1n-2!";
constexpr char kSigningKey[] = "auth:\n  jwt_secret: \"layout-bench-signing-key-32-bytes\"\n";

using bench::CallOnce;

// Signs in as the administrator, changing the first password when the api asks; the
// session's cookie, "" with `why` set on failure.
std::string SignIn(int port, std::string& why) {
  for (const char* pw : {kInitialPassword, kChangedPassword}) {
    bench::Answer in = CallOnce(port, "POST", "/auth/login", "", json({{"username", "admin"}, {"password", pw}}).dump());
    if (in.status != 200) continue;
    json j = json::parse(in.body, nullptr, false);
    if (!j.is_discarded() && j.value("force_password_change", false)) {
      bench::Answer ch = CallOnce(port, "PUT", "/auth/password", in.Cookies(),
                              json({{"current_password", pw}, {"new_password", kChangedPassword}}).dump());
      if (ch.status != 200) {
        why = "password change: " + std::to_string(ch.status) + " " + ch.body.substr(0, 300);
        return "";
      }
      continue;
    }
    return in.Cookies();
  }
  why = "sign in failed";
  return "";
}

double RSSMiB(pid_t pid, const char* key) { return bench::StatusMiBOf(std::to_string(pid), key); }

void BM_SixReadersOfALayoutNearTheLimit(benchmark::State& state) {
  bench::APIProcess p;
  if (!bench::CreateAPIDatabase(p, "apilayout", kInitialPassword) || !bench::LaunchAPI(p, "layout", "", kSigningKey)) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  std::string why;
  const std::string cookie = SignIn(p.port, why);
  if (cookie.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  // 1e308 is kept as 309 digits and ", ": 311 bytes an item; 67,000 of them are 20.8 MB,
  // under the 20 MiB limit (at the small size, a tenth).
  const int items = bench::Sized(67000, 6700);
  std::string body = R"({"name":"near the limit","layout_data":{"a":[)";
  for (int i = 0; i < items; ++i) body += i ? ",1e308" : "1e308";
  body += "]}}";
  bench::Answer made = CallOnce(p.port, "POST", "/layouts?scope_type=workspace", cookie, body);
  json mj = json::parse(made.body, nullptr, false);
  if (made.status != 201 || mj.is_discarded()) {
    state.SkipWithError(("create: " + std::to_string(made.status) + " " + made.body.substr(0, 300)).c_str());
    return;
  }
  const std::string id = mj.value("id", "");
  const std::string stored_text = testutil::CommandOutput(
      "psql '" + p.db + "' -Atqc \"SELECT octet_length(layout_data::text) FROM topology_layout WHERE id = '" + id +
      "'\" 2>&1");
  const double stored_mb = std::atof(stored_text.c_str()) / 1e6;
  constexpr int kReaders = 6;
  std::vector<bench::Answer> reads(kReaders);
  double before = 0, peak = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    before = RSSMiB(p.pid, "VmRSS");
    bench::ResetPeakOf(std::to_string(p.pid));
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
      readers.emplace_back([&, i] { reads[i] = CallOnce(p.port, "GET", "/layouts/" + id, cookie); });
    for (auto& t : readers) t.join();
    peak = RSSMiB(p.pid, "VmHWM");
  }
  double slowest = 0, total = 0;
  int whole = 0;
  for (int i = 0; i < kReaders; ++i) {
    const auto& r = reads[i];
    std::fprintf(stderr, "read %d: %d, %.1f MB, %.0f ms\n", i + 1, r.status, static_cast<double>(r.body.size()) / 1e6,
                 r.ms);
    slowest = std::max(slowest, r.ms);
    total += r.ms;
    whole += r.status == 200 && r.body.size() >= stored_text.size();
  }
  const double held_mb = (peak - before) * 1.048576;  // MiB to MB, as the stored size
  std::fprintf(stderr, "sent %.2f MB, stored %.2f MB; api RSS before %.1f MiB, peak %.1f MiB: %.1f MB above, %.2fx the "
               "stored size (goal under 4x); load %.1f\n",
               static_cast<double>(body.size()) / 1e6, stored_mb, before, peak, held_mb,
               stored_mb > 0 ? held_mb / stored_mb : 0, bench::LoadAverage());
  state.counters["sent_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["stored_MB"] = stored_mb;
  state.counters["peak_above_before_MB"] = held_mb;
  state.counters["peak_over_stored"] = stored_mb > 0 ? held_mb / stored_mb : 0;
  state.counters["slowest_read_ms"] = slowest;
  state.counters["mean_read_ms"] = total / kReaders;
  state.counters["reads_answered_200"] = whole;
}

BENCHMARK(BM_SixReadersOfALayoutNearTheLimit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
