// Opening and saving drawing packages: XML bytes per second through the reader and
// the writer, and how long the refusals of hostile packages take; formula evaluation.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "internal/testutil/testutil.h"
#include "vsdx/effective_style.h"
#include "vsdx/formula.h"
#include "vsdx/vsdxfile.h"
#include "vsdx/zip.h"

namespace {

using namespace lantix::vsdx;

std::string Sample(const char* name) {
  std::ifstream in(std::filesystem::path(lantix::testutil::SourceDir()) / "testdata" / "vsdx" / name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A line of /proc/self/status in bytes ("VmHWM:" peak, "VmRSS:" now).
std::size_t StatusBytes(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(std::strlen(key))) * 1024;
  }
  return 0;
}

std::size_t XMLBytes(const std::string& package) {
  std::size_t n = 0;
  auto entries = ReadZip(package);
  for (const auto& e : entries.value()) {
    if (e.name.ends_with(".xml") || e.name.ends_with(".rels")) n += e.data.size();
  }
  return n;
}

const char* kSamples[] = {"testfile1.vsdx", "tdf154379-QuickStyleFillMatrix.vsdx", "blue-box.vsdx"};

void BM_Open(benchmark::State& state) {
  std::string bytes = Sample(kSamples[state.range(0)]);
  for (auto _ : state) {
    auto vf = VisioFile::OpenBytes(bytes);
    if (!vf) state.SkipWithError(vf.error().message().c_str());
    benchmark::DoNotOptimize(vf);
  }
  state.SetLabel(kSamples[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * XMLBytes(bytes)));
}
BENCHMARK(BM_Open)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state) {
  std::string bytes = Sample(kSamples[state.range(0)]);
  auto vf = VisioFile::OpenBytes(bytes);
  for (auto _ : state) {
    auto out = (*vf)->SaveVsdxBytes();
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(kSamples[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * XMLBytes(bytes)));
}
BENCHMARK(BM_Save)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// 5,000 entries and a page nested 2,000 deep: refused, and how fast.
void BM_RefuseManyEntries(benchmark::State& state) {
  std::vector<std::pair<std::string, std::string>> names;
  for (int i = 0; i < 5000; ++i) names.emplace_back("p/" + std::to_string(i), "");
  std::vector<std::pair<std::string_view, std::string_view>> views(names.begin(), names.end());
  std::string zip = WriteZip(views).value();
  for (auto _ : state) benchmark::DoNotOptimize(VisioFile::OpenBytes(zip));
}
BENCHMARK(BM_RefuseManyEntries)->Unit(benchmark::kMillisecond);

// A 1 GiB bomb in one entry: refused at the per-entry cap while inflating.
void BM_RefuseBomb(benchmark::State& state) {
  std::string block(1 << 20, '\0'), chunk(1 << 16, '\0');
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(block.data());
  zs.avail_in = block.size();
  zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
  zs.avail_out = chunk.size();
  deflate(&zs, Z_FULL_FLUSH);
  chunk.erase(chunk.size() - zs.avail_out);
  deflateEnd(&zs);
  std::string stream;
  for (int i = 0; i < 1024; ++i) stream += chunk;
  stream += std::string("\x03\x00", 2);
  // Declared small, so only the inflating stops it.
  std::vector<std::pair<std::string_view, std::string_view>> one = {{"bomb", ""}};
  std::string zip;
  auto put16 = [&](std::uint32_t v) { zip.push_back(v & 0xff), zip.push_back((v >> 8) & 0xff); };
  auto put32 = [&](std::uint32_t v) { put16(v & 0xffff), put16(v >> 16); };
  put32(0x04034b50), put16(20), put16(0), put16(8), put16(0), put16(0), put32(0), put32(stream.size()), put32(1000),
      put16(4), put16(0);
  zip += "bomb" + stream;
  std::uint32_t cd = zip.size();
  put32(0x02014b50), put16(20), put16(20), put16(0), put16(8), put16(0), put16(0), put32(0), put32(stream.size()),
      put32(1000), put16(4), put16(0), put16(0), put16(0), put16(0), put32(0), put32(0);
  zip += "bomb";
  std::uint32_t cd_size = zip.size() - cd;
  put32(0x06054b50), put16(0), put16(0), put16(1), put16(1), put32(cd_size), put32(cd), put16(0);
  for (auto _ : state) {
    auto r = VisioFile::OpenBytes(zip);
    if (r) state.SkipWithError("the bomb opened");
  }
}
BENCHMARK(BM_RefuseBomb)->Unit(benchmark::kMillisecond);

void BM_RefuseDeepPage(benchmark::State& state) {
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "<g>";
  for (int i = 0; i < 2000; ++i) deep += "</g>";
  std::string rels = "<Relationships><Relationship Id='rId1' Target='page1.xml'/></Relationships>";
  std::string list = "<Pages><Page ID='0' Name='p'><Rel r:id='rId1'/></Page></Pages>";
  std::vector<std::pair<std::string_view, std::string_view>> entries = {
      {"visio/pages/_rels/pages.xml.rels", rels}, {"visio/pages/pages.xml", list}, {"visio/pages/page1.xml", deep}};
  std::string zip = WriteZip(entries).value();
  for (auto _ : state) benchmark::DoNotOptimize(VisioFile::OpenBytes(zip));
}
BENCHMARK(BM_RefuseDeepPage)->Unit(benchmark::kMillisecond);

// A topology-sized drawing: 5,000 shapes and 2,000 glued connectors built on a page of a
// real package and saved; peak memory reported against the unzipped size.
void BM_BuildAndSaveDiagram(benchmark::State& state) {
  std::string bytes = Sample("blue-box.vsdx");
  std::size_t saved_size = 0, unzipped = 0;
  // Memory the build adds: the peak above what the process held before it.
  std::size_t before = StatusBytes("VmRSS:");
  for (auto _ : state) {
    auto vf = VisioFile::OpenBytes(bytes);
    Page* page = (*vf)->GetPage(0);
    std::vector<ShapePtr> shapes;
    shapes.reserve(5000);
    for (int i = 0; i < 5000; ++i) {
      ShapePtr s = page->AddShape();
      s->SetX(1 + (i % 100) * 1.5);
      s->SetY(1 + (i / 100) * 1.5);
      s->SetText("r" + std::to_string(i));
      shapes.push_back(std::move(s));
    }
    for (int i = 0; i < 2000; ++i) {
      auto c = (*vf)->ConnectShapes(page, shapes[i], shapes[i + 1]);
      if (!c) state.SkipWithError(c.error().message().c_str());
    }
    auto out = (*vf)->SaveVsdxBytes();
    if (!out) state.SkipWithError(out.error().message().c_str());
    saved_size = out->size();
    unzipped = 0;
    for (const auto& [name, data] : (*vf)->ZipFileContents) unzipped += data.size();
  }
  state.counters["saved_bytes"] = static_cast<double>(saved_size);
  state.counters["unzipped_bytes"] = static_cast<double>(unzipped);
  state.counters["peak_over_unzipped"] =
      static_cast<double>(StatusBytes("VmHWM:") - before) / static_cast<double>(unzipped);
}
BENCHMARK(BM_BuildAndSaveDiagram)->Unit(benchmark::kMillisecond)->Iterations(1);

// Formula evaluation: Width*0.5 against a shape with its own Width, the shape model's
// commonest formula (goal: at least 2 M per second on one core).
void BM_FormulaWidthHalf(benchmark::State& state) {
  auto doc = ParseXML("<Shape ID='1'><Cell N='PinX' V='1'/><Cell N='Width' V='3'/><Cell N='Height' V='2'/></Shape>");
  ShapePtr shape = newShape(RootElement(**doc), nullptr, nullptr);
  double sum = 0;
  for (auto _ : state) {
    auto v = CalcValue(*shape, "Width*0.5");
    if (!v) state.SkipWithError("Width*0.5 did not evaluate");
    sum += *v;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormulaWidthHalf);

// "1<op>1<op>...1", the shortest such formula at least `at_least` long. Written in
// place: GCC 12 traces a string grown by appends back to its short buffer and warns of
// an overflow that cannot happen.
std::string Chain(char op, size_t at_least) {
  std::string f(at_least | 1, op);
  for (size_t i = 0; i < f.size(); i += 2) f[i] = '1';
  return f;
}

// `depth` opening parentheses, `inner`, and as many closing ones.
std::string Nested(size_t depth, std::string_view inner) {
  std::string f(depth + inner.size() + depth, ')');
  std::fill_n(f.begin(), depth, '(');
  std::copy(inner.begin(), inner.end(), f.begin() + static_cast<std::ptrdiff_t>(depth));
  return f;
}

// Hostile formulas: each ends with a result or a clear error, and how fast (goal: at
// most 10 ms each).
std::string HostileFormula(int which) {
  switch (which) {
    case 0:  // 1 MiB: refused by its length
      return Chain('+', 1 << 20);
    case 1:  // 100,000 nested parentheses
      return Nested(100000, "1");
    case 2:
      return "FACT(1e9)";
    case 3:
      return "REPT(\"ab\",1e12)";
    case 4:
      return "COMBIN(1e15, 5e14)";
    case 5:  // the nesting bound reached inside a formula just under 64 KiB
      return Nested(255, Chain('+', 64 * 1024 - 600));
    default:  // a chain of 32,000 operators
      return Chain('*', 64 * 1024 - 2);
  }
}

void BM_FormulaHostile(benchmark::State& state) {
  std::string f = HostileFormula(static_cast<int>(state.range(0)));
  const char* labels[] = {"1 MiB formula", "100,000 nested parentheses", "FACT(1e9)", "REPT 1e12",
                          "COMBIN(1e15,5e14)", "255 levels around a 64 KiB sum", "32,000 chained *"};
  int kind = -1;
  for (auto _ : state) {
    FormulaEvaluator ev;
    FormulaResult r = ev.EvalResult(f);
    kind = r.Kind;
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::string(labels[state.range(0)]) + (kind == 0 ? ": a number" : ": refused"));
}
BENCHMARK(BM_FormulaHostile)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

// The effective style of every shape (pages and masters) of eight samples, tdf154379's
// 23 masters among them, per shape: 0 through each package's own cache (theme, style
// sheets, master records and cell indexes kept for the package's generation), 1 with a
// cache made afresh for each pass over a package (a first rendering), 2 uncached (each
// call reads everything afresh). Goal for the cached form: at most 20 us per shape.
void BM_ComputeEffectiveStyle(benchmark::State& state) {
  int mode = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<VisioFile>> files;
  std::vector<std::pair<VisioFile*, std::vector<ShapePtr>>> work;
  std::size_t shapes = 0;
  for (const char* name : {"tdf154379-QuickStyleFillMatrix.vsdx", "qs-box.vsdx", "blue-box.vsdx", "color-boxes.vsdx",
                           "testfile1.vsdx", "testfile3.vsdx", "fdo86664.vsdx", "dwg.vsdx"}) {
    auto vf = VisioFile::OpenBytes(Sample(name));
    if (!vf) continue;
    std::vector<ShapePtr> list;
    for (const auto& p : (*vf)->Pages) {
      for (auto& s : p->AllShapes()) list.push_back(s);
    }
    for (const auto& m : (*vf)->MasterPages) {
      for (auto& s : m->AllShapes()) list.push_back(s);
    }
    shapes += list.size();
    work.emplace_back(vf->get(), std::move(list));
    files.push_back(std::move(*vf));
  }
  for (auto _ : state) {
    for (auto& [vf, list] : work) {
      StyleCache pass(vf);
      for (const ShapePtr& s : list) {
        EffectiveStyle e = mode == 0   ? s->ComputeEffectiveStyle()
                           : mode == 1 ? s->ComputeEffectiveStyle(pass)
                                       : s->ComputeEffectiveStyleUncached();
        benchmark::DoNotOptimize(e);
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * shapes));
  state.counters["shapes"] = static_cast<double>(shapes);
  const char* labels[] = {"package cache", "fresh cache per pass", "uncached"};
  state.SetLabel(labels[mode]);
}
BENCHMARK(BM_ComputeEffectiveStyle)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Validation of a package with 5,000 shapes and 2,000 connectors on one page (goal:
// at most 50 ms).
void BM_Validate5000Shapes(benchmark::State& state) {
  auto vf = VisioFile::OpenBytes(Sample("blue-box.vsdx"));
  Page* page = (*vf)->GetPage(0);
  std::vector<ShapePtr> shapes;
  for (int i = 0; i < 5000; ++i) {
    ShapePtr s = page->AddShape();
    s->SetX(1 + (i % 100) * 1.5);
    s->SetY(1 + (i / 100) * 1.5);
    shapes.push_back(std::move(s));
  }
  for (int i = 0; i < 2000; ++i) (void)(*vf)->ConnectShapes(page, shapes[i], shapes[i + 1]);
  auto bytes = (*vf)->SaveVsdxBytes();
  auto reopened = VisioFile::OpenBytes(*bytes);
  std::size_t findings = 0;
  for (auto _ : state) {
    ValidationResult r = (*reopened)->Validate();
    findings = r.Errors.size() + r.Warnings.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["errors_and_warnings"] = static_cast<double>(findings);
}
BENCHMARK(BM_Validate5000Shapes)->Unit(benchmark::kMillisecond);

}  // namespace
