// The stencil import's costly half (opening the package under the import's bound and
// converting every master to a sanitised SVG icon) on a stencil whose one large master
// part is named by 1 or by 40 Master entries. Counters: peak_mb (the process's peak
// resident memory during the import, reset before it through /proc/self/clear_refs),
// base_mb (resident memory before it), icons (icons converted), upload_kb (the zipped
// stencil). Goal: peak_mb at 40 references within 2x of peak_mb at 1.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench/bench_proc.h"
#include "internal/export/visio/visio.h"
#include "vsdx/stencil_builder.h"
#include "vsdx/vsdxfile.h"

namespace {

// One master part of about 8 MiB: a box whose geometry has 60,000 line rows.
const std::string& LargePart() {
  static const std::string part = [] {
    std::string rows;
    for (int i = 0; i < 60000; ++i) {
      rows += "<Row T='LineTo' IX='" + std::to_string(i + 2) + "'><Cell N='X' V='" + std::to_string((i % 100) / 100.0) +
              "' F='Inh'/><Cell N='Y' V='" + std::to_string((i / 100) / 600.0) + "' F='Inh'/></Row>";
    }
    std::string shape =
        "<Shape ID='1' Type='Shape'><Cell N='PinX' V='0.5'/><Cell N='PinY' V='0.5'/><Cell N='Width' V='1'/>"
        "<Cell N='Height' V='1'/><Cell N='LocPinX' V='0.5'/><Cell N='LocPinY' V='0.5'/>"
        "<Section N='Geometry' IX='0'><Row T='MoveTo' IX='1'><Cell N='X' V='0'/><Cell N='Y' V='0'/></Row>" +
        rows + "</Section><Text>r</Text></Shape>";
    return lantix::vsdx::testing::MasterContents(shape);
  }();
  return part;
}

using lantix::bench::StatusMiB;

void BM_StencilImportSharedPart(benchmark::State& state) {
  const int refs = static_cast<int>(state.range(0));
  std::vector<lantix::vsdx::testing::StencilMaster> masters;
  for (int i = 0; i < refs; ++i) masters.push_back({"Router " + std::to_string(i), "master1.xml"});
  const std::string bytes = lantix::vsdx::testing::BuildStencil(masters, {{"master1.xml", LargePart()}});
  double peak = 0, base = 0;
  size_t icons = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream("/proc/self/clear_refs") << "5";
    base = StatusMiB("VmRSS");
    state.ResumeTiming();
    auto vf = lantix::vsdx::VisioFile::OpenBytes(bytes, {}, 32 << 20);
    if (!vf) {
      state.SkipWithError(vf.error().message().c_str());
      return;
    }
    auto out = lantix::visio::ConvertStencilMasters(**vf);
    icons = 0;
    for (const auto& i : out) icons += i.Error.empty() ? 1 : 0;
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    peak = std::max(peak, StatusMiB("VmHWM"));
    state.ResumeTiming();
  }
  state.counters["peak_mb"] = peak;
  state.counters["base_mb"] = base;
  state.counters["icons"] = static_cast<double>(icons);
  state.counters["upload_kb"] = static_cast<double>(bytes.size()) / 1024.0;
}
BENCHMARK(BM_StencilImportSharedPart)->Arg(1)->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace


