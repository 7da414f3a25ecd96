// The stencil import's costly half (opening the package under the import's bound and
// converting every master to a sanitised SVG icon) on a stencil whose one large master
// part is named by 1 or by 40 Master entries. Counters: peak_mb (the process's peak
// resident memory during the import, reset before it through /proc/self/clear_refs),
// base_mb (resident memory before it), icons (icons converted), upload_kb (the zipped
// stencil). Goal: peak_mb at 40 references within 2x of peak_mb at 1.
//
// BM_StencilImportOverTheIconBound: the import's bound on what it stores (32 MiB of
// icon SVG, each master counted) against the shared-part seed's box with its text
// grown to 1.4 MiB, named by 200 masters (about 280 MiB of icons if built). Counters:
// refused (1 when the bound refused it), peak_mb and base_mb as above, above_base_mb
// (their difference), upload_kb. Goal: refused in under 1 s with above_base_mb under
// 150.
//
// BM_StencilImportHostile: the import of one master made to cost more than its
// upload: /0 a text of 30 MiB of "-" in a box 0.05 inch wide without margins (one
// line per hyphen when wrapped), /1 30 MiB of "a\n" (one line per two bytes), /2 a
// box whose geometry has 400,000 line rows (its path about 1.6 MB, within the icon
// bound). Counters: icons (1 when the master was converted), peak_mb, base_mb,
// above_base_mb as above, upload_kb. Goals: /0 and /1 refused (icons 0) in under 2 s
// with above_base_mb under 150; /2 converted (icons 1) in under 2 s.
#include <benchmark/benchmark.h>

#include <malloc.h>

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

// `refs` masters naming one part.
std::string SharedPartStencil(int refs, const std::string& part) {
  std::vector<lantix::vsdx::testing::StencilMaster> masters;
  for (int i = 0; i < refs; ++i) masters.push_back({"Router " + std::to_string(i), "master1.xml"});
  return lantix::vsdx::testing::BuildStencil(masters, {{"master1.xml", part}});
}

// Times opening `bytes` under the import's read bound and `convert` on the package,
// and reports the resident memory before each run (base_mb) and its peak (peak_mb).
template <typename Convert>
void MeasureImport(benchmark::State& state, const std::string& bytes, Convert&& convert) {
  double peak = 0, base = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // What building the stencil freed is given back first, so that base_mb is what
    // the process holds and not what it held a moment ago.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    base = StatusMiB("VmRSS");
    state.ResumeTiming();
    auto vf = lantix::vsdx::VisioFile::OpenBytes(bytes, {}, 32 << 20);
    if (!vf) {
      state.SkipWithError(vf.error().message().c_str());
      return;
    }
    convert(**vf);
    state.PauseTiming();
    peak = std::max(peak, StatusMiB("VmHWM"));
    state.ResumeTiming();
  }
  state.counters["peak_mb"] = peak;
  state.counters["base_mb"] = base;
  state.counters["upload_kb"] = static_cast<double>(bytes.size()) / 1024.0;
}

void BM_StencilImportSharedPart(benchmark::State& state) {
  const std::string bytes = SharedPartStencil(static_cast<int>(state.range(0)), LargePart());
  size_t icons = 0;
  MeasureImport(state, bytes, [&](const lantix::vsdx::VisioFile& vf) {
    auto out = lantix::visio::ConvertStencilMasters(vf);
    icons = 0;
    for (const auto& i : out) icons += i.Error.empty() ? 1 : 0;
    benchmark::DoNotOptimize(out);
  });
  state.counters["icons"] = static_cast<double>(icons);
}
BENCHMARK(BM_StencilImportSharedPart)->Arg(1)->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_StencilImportOverTheIconBound(benchmark::State& state) {
  const std::string bytes = SharedPartStencil(
      static_cast<int>(state.range(0)),
      lantix::vsdx::testing::MasterContents(lantix::vsdx::testing::FontBoxShape("Calibri", std::string(1400 << 10, 'r'))));
  bool refused = false;
  MeasureImport(state, bytes, [&](const lantix::vsdx::VisioFile& vf) {
    auto out = lantix::visio::ConvertStencilMasters(vf, 32 << 20);
    refused = !out.has_value();
    benchmark::DoNotOptimize(out);
  });
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["above_base_mb"] = state.counters["peak_mb"] - state.counters["base_mb"];
}
BENCHMARK(BM_StencilImportOverTheIconBound)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(3);

// A box `width` inches wide and 1 high without text margins, its text `text`.
std::string HostileTextShape(const std::string& width, const std::string& text) {
  return "<Shape ID='1' Type='Shape'><Cell N='PinX' V='0.5'/><Cell N='PinY' V='0.5'/><Cell N='Width' V='" + width +
         "'/><Cell N='Height' V='1'/><Cell N='LocPinX' V='0'/><Cell N='LocPinY' V='0'/>"
         "<Cell N='LeftMargin' V='0'/><Cell N='RightMargin' V='0'/><Cell N='TopMargin' V='0'/>"
         "<Cell N='BottomMargin' V='0'/>"
         "<Section N='Geometry' IX='0'><Row T='RelMoveTo' IX='1'><Cell N='X' V='0'/><Cell N='Y' V='0'/></Row>"
         "<Row T='RelLineTo' IX='2'><Cell N='X' V='1'/><Cell N='Y' V='1'/></Row></Section><Text>" +
         text + "</Text></Shape>";
}

// A 1 by 1 box whose one geometry section has `rows` line rows, all at its top left
// corner (each "L0 0" in the path).
std::string ManyRowsShape(int rows) {
  std::string s =
      "<Shape ID='1' Type='Shape'><Cell N='PinX' V='0.5'/><Cell N='PinY' V='0.5'/><Cell N='Width' V='1'/>"
      "<Cell N='Height' V='1'/><Cell N='LocPinX' V='0.5'/><Cell N='LocPinY' V='0.5'/>"
      "<Section N='Geometry' IX='0'><Row T='MoveTo' IX='1'><Cell N='X' V='0'/><Cell N='Y' V='1'/></Row>";
  s.reserve(static_cast<size_t>(rows) * 72 + 512);
  for (int i = 0; i < rows; ++i)
    s += "<Row T='LineTo' IX='" + std::to_string(i + 2) + "'><Cell N='X' V='0'/><Cell N='Y' V='1'/></Row>";
  return s + "</Section></Shape>";
}

std::string HostileStencil(int which) {
  std::string shape;
  if (which == 0) shape = HostileTextShape("0.05", std::string(30 << 20, '-'));
  if (which == 1) {
    std::string text;
    text.reserve(30 << 20);
    while (text.size() < (30u << 20)) text += "a\n";
    shape = HostileTextShape("1", text);
  }
  if (which == 2) shape = ManyRowsShape(400000);
  return SharedPartStencil(1, lantix::vsdx::testing::MasterContents(shape));
}

void BM_StencilImportHostile(benchmark::State& state) {
  const std::string bytes = HostileStencil(static_cast<int>(state.range(0)));
  size_t icons = 0;
  MeasureImport(state, bytes, [&](const lantix::vsdx::VisioFile& vf) {
    auto out = lantix::visio::ConvertStencilMasters(vf, 32 << 20);
    icons = 0;
    if (out)
      for (const auto& i : *out) icons += i.Error.empty() ? 1 : 0;
    benchmark::DoNotOptimize(out);
  });
  state.counters["icons"] = static_cast<double>(icons);
  state.counters["above_base_mb"] = state.counters["peak_mb"] - state.counters["base_mb"];
}
BENCHMARK(BM_StencilImportHostile)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace


