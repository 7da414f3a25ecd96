// What the body screen takes to read one request body, per body byte: the peak of the
// heap it holds (above what the body's own text holds) while it walks the text against
// the body's declaration and builds what the declaration names. The shapes are the
// costly ones: 19.8 MB of an unknown member, a drawing kept as its text, a free-form
// configuration at its bound and a body read without a declaration, beside the same
// bodies built whole as one value.
//
// Every allocation of the program is counted here (operator new and delete), so the
// figures are the walk's own, whatever the allocator.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/api/httpd/json_body.h"

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void Took(void* p) {
  if (p == nullptr) return;
  const int64_t now = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void Gave(void* p) {
  if (p != nullptr) g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  Took(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  Gave(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using lantix::api::httpd::ArrayBounds;
using lantix::api::httpd::BodyFault;

constexpr size_t kBodyBytes = 19'800'000;

// A network's body with one member the declaration does not name, holding `item`
// repeated to the body's size.
std::string WithUnknownMember(std::string_view item) {
  std::string out = R"({"name":"lab","description":"the lab","junk":[)";
  out.reserve(kBodyBytes + 64);
  bool first = true;
  while (out.size() + item.size() + 3 < kBodyBytes) {
    if (!first) out += ',';
    out += item;
    first = false;
  }
  out += "]}";
  return out;
}

// A drawing of routers: {"positions":{id:{"x","y"}}} to the body's size.
std::string Drawing() {
  std::string out = R"({"name":"big view","layout_data":{"positions":{)";
  out.reserve(kBodyBytes + 64);
  for (int i = 0; out.size() + 80 < kBodyBytes; ++i)
    out += fmt::format(R"({}"{:08x}-0000-4000-8000-{:012x}":{{"x":{}.25,"y":{}.75}})", i ? "," : "", i, i, i % 4000,
                       i / 4000);
  out += "}}}";
  return out;
}

// A channel whose configuration's headers hold `values` members.
std::string Configuration(int values) {
  std::string out = R"({"name":"hook","channel_type":"webhook","config":{"url":"http://127.0.0.1/","headers":{)";
  for (int i = 0; i < values; ++i) out += fmt::format(R"({}"h{}":"v")", i ? "," : "", i);
  out += "}}}";
  return out;
}

const char* kNetwork = R"({"type":"object","properties":{"name":{"type":"string","maxLength":255},"description":{"type":"string"}}})";
const char* kLayout =
    R"({"type":"object","properties":{"name":{"type":"string","maxLength":255},"layout_data":{"type":"object","additionalProperties":true,"x-lantix-kept-as-text":true}}})";
const char* kChannel =
    R"({"type":"object","properties":{"name":{"type":"string"},"channel_type":{"type":"string"},"config":{"type":"object","x-lantix-max-nodes":100000,"x-lantix-max-depth":32,"additionalProperties":true,"properties":{"url":{"type":"string"},"headers":{"type":"object","additionalProperties":true}}}}})";

// `schema` null: the reader of bodies that declare nothing (ReadJSONText).
void BM_BodyPeak(benchmark::State& state, const char* schema, std::string (*make)()) {
  const std::string body = make();
  auto bounds = schema ? ArrayBounds::FromSchema(schema) : nullptr;
  int64_t peak = 0;
  BodyFault fault = BodyFault::kNone;
  for (auto _ : state) {
    const int64_t base = g_live.load();
    g_peak.store(base);
    {
      nlohmann::ordered_json out;
      fault = bounds ? lantix::api::httpd::ReadBoundedJSONText(body, *bounds, &out, nullptr)
                     : lantix::api::httpd::ReadJSONText(body, out);
      benchmark::DoNotOptimize(out);
    }
    peak = std::max(peak, g_peak.load() - base);
  }
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_per_body_byte"] = static_cast<double>(peak) / static_cast<double>(body.size());
  state.counters["refused"] = fault == BodyFault::kNone ? 0 : 1;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The same bodies built whole as one value, as the reader of bodies did before it
// walked them: the figure the walk is measured against.
void BM_WholeValuePeak(benchmark::State& state, std::string (*make)()) {
  const std::string body = make();
  int64_t peak = 0;
  for (auto _ : state) {
    const int64_t base = g_live.load();
    g_peak.store(base);
    {
      auto out = nlohmann::ordered_json::parse(body, nullptr, false);
      benchmark::DoNotOptimize(out);
    }
    peak = std::max(peak, g_peak.load() - base);
  }
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_per_body_byte"] = static_cast<double>(peak) / static_cast<double>(body.size());
}

std::string EmptyArrays() { return WithUnknownMember("[]"); }
std::string EmptyObjects() { return WithUnknownMember(R"({"a":{}})"); }
std::string Numbers() { return WithUnknownMember("0"); }
std::string Headers() { return Configuration(99990); }

BENCHMARK_CAPTURE(BM_BodyPeak, unknown_member_of_empty_arrays, kNetwork, EmptyArrays)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BodyPeak, unknown_member_of_objects, kNetwork, EmptyObjects)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BodyPeak, unknown_member_of_numbers, kNetwork, Numbers)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BodyPeak, drawing_kept_as_text, kLayout, Drawing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BodyPeak, configuration_at_its_bound, kChannel, Headers)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BodyPeak, no_declaration_empty_arrays, nullptr, EmptyArrays)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BodyPeak, no_declaration_drawing, nullptr, Drawing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WholeValuePeak, empty_arrays, EmptyArrays)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_WholeValuePeak, objects, EmptyObjects)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
