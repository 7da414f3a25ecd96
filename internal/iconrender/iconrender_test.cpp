// Sanitising, sizes and rendering with the real rsvg-convert.
#include "internal/iconrender/iconrender.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <future>
#include <sstream>

#include "internal/testutil/testutil.h"

namespace lantix::iconrender {
namespace {

// Each row pairs a document with substrings searched for in the cleaned text. Matching is plain
// find over the whole output, so a "gone" text must not occur in anything that legitimately stays.
// The "~" raw string delimiter is needed because inputs such as onload="steal()" contain the )"
// that would end an ordinary raw string.
TEST(SanitizeSVG, RemovesEverythingThatRunsOrFetches) {
  struct Case {
    const char* what;
    std::string in;
    std::vector<std::string> gone;  // texts that must not survive
    std::vector<std::string> kept;  // texts that must survive
  } cases[] = {
      {"script element", R"~(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script><rect width="1"/></svg>)~",
       {"script", "alert"}, {"<rect"}},
      {"namespaced script", R"~(<svg xmlns:s="http://www.w3.org/2000/svg"><s:script>x()</s:script></svg>)~", {"x()"}, {}},
      {"event attributes", R"~(<svg onload="steal()"><circle onclick="go()" r="2"/></svg>)~", {"steal", "go()"}, {"r=\"2\""}},
      {"foreign object", R"~(<svg><foreignObject><div xmlns="http://www.w3.org/1999/xhtml">hi</div></foreignObject></svg>)~",
       {"foreignObject", "hi"}, {}},
      {"script URL in a link", R"~(<svg><a href=" java&#x09;script:run()"><text>t</text></a></svg>)~", {"script:"},
       {"<text>t</text>"}},
      {"external image", R"~(<svg><image href="https://tracker.invalid/p.png"/><use xlink:href="file:///etc/passwd#x"/></svg>)~",
       {"tracker", "passwd", "<image"}, {"<use"}},
      {"local reference and inline raster stay",
       R"~(<svg><use href="#shape"/><image href="data:image/png;base64,AAAA"/></svg>)~", {}, {"#shape", "data:image/png"}},
      {"style sheet fetch", R"~(<svg><style>@import url(https://x.invalid/a.css); rect{fill:url(https://x.invalid/p)}</style></svg>)~",
       {"x.invalid", "@import"}, {"rect{fill:"}},
      {"style attribute", R"~(<svg><rect style="fill:url(#grad);stroke:red"/><rect style="background:url(http://e.invalid)"/></svg>)~",
       {"e.invalid"}, {"url(#grad)"}},
      {"animation that rewrites a link", R"~(<svg><a><set attributeName="href" to="javascript:x()"/></a></svg>)~",
       {"<set", "javascript"}, {}},
      {"embedded svg as data", R"~(<svg><image href="data:image/svg+xml;base64,PHN2Zz4="/></svg>)~", {"svg+xml"}, {}},
  };
  // A refused document fails here too: all rows are well-formed with an svg root, so the unwanted
  // part must be cut out and the rest returned. ASSERT_TRUE leaves the test before *out could be
  // read from an error.
  for (const auto& c : cases) {
    auto out = SanitizeSVG(c.in);
    ASSERT_TRUE(out) << c.what << ": " << out.error().message();
    for (const auto& g : c.gone) EXPECT_EQ(out->find(g), std::string::npos) << c.what << ": " << *out;
    for (const auto& k : c.kept) EXPECT_NE(out->find(k), std::string::npos) << c.what << ": " << *out;
  }
  // These are refused outright, not repaired: a tag closed in the wrong order, a root other than
  // svg, an entity declared in the document's own document type, and empty input.
  for (const char* bad : {"<svg><rect></svg>", "<html><body/></html>",
                          "<!DOCTYPE svg [<!ENTITY a \"aaaa\">]><svg>&a;</svg>", ""}) {
    EXPECT_FALSE(SanitizeSVG(bad)) << bad;
  }
  // The spaces alone fill kMaxSVGBytes, so the 11 bytes of tags push the document over the bound.
  // It is otherwise well-formed, which leaves size as the only ground for refusal.
  EXPECT_FALSE(SanitizeSVG("<svg>" + std::string(kMaxSVGBytes, ' ') + "</svg>"));
}

// Documents built to exhaust a backtracking matcher or a recursive walk: each is
// cleaned in one pass, the process stays up, and no external reference survives.
TEST(SanitizeSVG, HostileDocumentsCostNoStack) {
  // The parenthesis is never closed, so a matcher looking for the end of the reference scans all
  // 60000 characters.
  const std::string long_url = "url(" + std::string(60000, 'a');
  std::string deep;
  // Each level costs 7 bytes for its two tags, so 250000 levels take 1750000 bytes and stay under
  // the 2097152 of kMaxSVGBytes. A larger count could be refused for size and would no longer test
  // the depth. The external image sits at the innermost level, so removing it proves that the walk
  // reached the bottom.
  for (int i = 0; i < 250000; ++i) deep += "<g>";
  deep += "<image href=\"https://deep.invalid/p.png\"/>";
  for (int i = 0; i < 250000; ++i) deep += "</g>";
  struct Case {
    const char* what;
    std::string in;
    std::vector<std::string> gone;
    std::vector<std::string> kept;
  } cases[] = {
      {"font name of an unterminated reference", "<svg><text font-family=\"" + long_url + "\">t</text></svg>",
       {"url(", "font-family"}, {"<text>t</text>"}},
      {"style of an unterminated reference", "<svg><rect style=\"fill:red;" + long_url + "\"/></svg>", {"aaaa"},
       {"<rect"}},
      {"reference padded with white space", "<svg><rect fill=\"url(" + std::string(60000, ' ') + "#g  )\"/></svg>", {},
       {"#g"}},
      {"unterminated external paint", R"~(<svg><rect fill="url(https://x.invalid/p"/></svg>)~", {"x.invalid"}, {"<rect"}},
      {"mismatched quotes", R"~(<svg><rect fill="url('https://x.invalid/p&quot;)"/></svg>)~", {"x.invalid"}, {"<rect"}},
      {"import without an end", "<svg><style>rect{fill:red} @import " + std::string(60000, 'b') + "</style></svg>",
       {"@import", "bbbb"}, {"rect{fill:red}"}},
      {"a quarter of a million nested groups", "<svg>" + deep + "</svg>", {"deep.invalid"}, {"<g><g>"}},
  };
  // Failure messages print only the first 300 characters, because the nested document is well over
  // a megabyte.
  for (const auto& c : cases) {
    auto out = SanitizeSVG(c.in);
    ASSERT_TRUE(out) << c.what << ": " << out.error().message();
    for (const auto& g : c.gone) EXPECT_EQ(out->find(g), std::string::npos) << c.what << ": " << out->substr(0, 300);
    for (const auto& k : c.kept) EXPECT_NE(out->find(k), std::string::npos) << c.what << ": " << out->substr(0, 300);
  }
}

// Outputs are compared exactly, so the place of the new attributes, right after the element name,
// is fixed too. A width of 48.2 rounds up to 49. A comma-separated view box does not count as four
// fields and gives 200 by 200, while 1e300 falls back to 200 for the width alone and keeps the
// height of 7. Even stroke-width on a child counts as a width and leaves the document untouched.
TEST(EnsureSVGDimensions, SizesComeFromTheViewBox) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"~(<svg width="10"/>)~", R"~(<svg width="10"/>)~"},
      {R"~(<svg viewBox="0 0 48.2 24"/>)~", R"~(<svg width="49" height="24" viewBox="0 0 48.2 24"/>)~"},
      {R"~(<svg/>)~", R"~(<svg width="200" height="200"/>)~"},
      {R"~(<svg viewBox="0,0,48,24"/>)~", R"~(<svg width="200" height="200" viewBox="0,0,48,24"/>)~"},
      {R"~(<svg><path stroke-width="2"/></svg>)~", R"~(<svg><path stroke-width="2"/></svg>)~"},
      {R"~(<SVG VIEWBOX='0 0 1e300 7'/>)~", R"~(<SVG width="200" height="7" VIEWBOX='0 0 1e300 7'/>)~"},
      {R"~(<svg><svg/></svg>)~", R"~(<svg width="200" height="200"><svg width="200" height="200"/></svg>)~"},
  };
  for (const auto& c : cases) EXPECT_EQ(EnsureSVGDimensions(c.in), c.want) << c.in;
  // Long runs of white space after a name cost one pass, not a frame per character.
  const std::string spaced = "<svg data-width" + std::string(100000, ' ') + "x=\"1\" viewBox=\"0 0 5 6\"/>";
  // Here data-width is followed by another name, not by "=", so it is no width attribute and the
  // view box still supplies 5 by 6.
  EXPECT_NE(EnsureSVGDimensions(spaced).find("width=\"5\" height=\"6\""), std::string::npos);
  // White space between the name and "=" still makes a width attribute, so this one must come back
  // unchanged.
  const std::string sized = "<svg width" + std::string(100000, ' ') + "=\"3\"/>";
  EXPECT_EQ(EnsureSVGDimensions(sized), sized);
}

// Width and height from a PNG's header.
std::pair<uint32_t, uint32_t> PNGSize(const std::string& png) {
  // Reads a big-endian 32-bit number. Each char goes through uint8_t first, since a signed char of
  // 0x80 or more would otherwise spread its sign over the higher bytes.
  auto be = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  // The 8-byte signature and the 8 bytes of chunk length and type come before the width at 16 and
  // the height at 20, so 24 bytes are the least that hold both. Shorter input gives 0 by 0.
  if (png.size() < 24) return {0, 0};
  return {be(16), be(20)};
}

// A PNG decoded to 8-bit RGBA rows, top row first; width 0 when it does not decode.
struct Pixels {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  // Four bytes per pixel, rows without padding: in a picture 256 wide, (4, 4) starts at byte (4 *
  // 256 + 4) * 4 = 4112. There is no bounds check, so callers assert the size first.
  std::array<int, 4> At(uint32_t x, uint32_t y) const {
    const size_t i = (size_t(y) * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  }
};
Pixels Decode(const std::string& png) {
  png_image img{};
  // libpng's simplified reader checks this field, so it has to be set before the first call.
  img.version = PNG_IMAGE_VERSION;
  Pixels out;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return out;
  // The format must be chosen between the two read calls: PNG_IMAGE_SIZE depends on it, giving 256
  // * 128 * 4 = 131072 bytes for a 256 by 128 picture, and the final read converts to it.
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> buf(PNG_IMAGE_SIZE(img));
  // A row stride of 0 means tightly packed rows with the top one first, which is the layout At
  // relies on.
  if (!png_image_finish_read(&img, nullptr, buf.data(), 0, nullptr)) {
    png_image_free(&img);
    return out;
  }
  // The size is set only after a complete read, so a width of 0 tells callers that decoding failed
  // at either step.
  out.width = img.width;
  out.height = img.height;
  out.rgba = std::move(buf);
  return out;
}

std::string Colour(const std::array<int, 4>& p) { return fmt::format("rgba({},{},{},{})", p[0], p[1], p[2], p[3]); }

// The shell's "command -v" prints where it found a program and prints nothing when there is none.
bool HaveConverter() { return !testutil::CommandOutput("command -v rsvg-convert").empty(); }

// The process id in the name keeps test processes running side by side from overwriting each
// other's scripts. The temporary stream closes at the end of its statement, so the script is
// complete and no longer open for writing when it is run.
std::string Script(const std::string& name, const std::string& body) {
  std::string path = ::testing::TempDir() + "/" + name + "-" + std::to_string(getpid());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0700);
  return path;
}

// Three regions of a 48 by 24 drawing: the left half red, the top of the right half
// blue, its bottom left empty (transparent).
constexpr const char* kIcon =
    R"~(<svg xmlns="http://www.w3.org/2000/svg" width="48" height="24">)~"
    R"~(<rect width="24" height="24" fill="#d62728"/><rect x="24" width="24" height="12" fill="#1f77b4"/></svg>)~";

// Ten callers ask for one key at once. The count file shows how many converter processes really
// ran, and the decoded pixels show that the shared result is the right picture.
TEST(Renderer, RealConverterRendersAt256PixelsAndConcurrentCallersShareOneRun) {
  if (!HaveConverter()) {
    LANTIX_MISSING_PEER() << "rsvg-convert is missing";
  }
  // A wrapper around the real converter counts its runs and holds each one long
  // enough for the concurrent callers to arrive while it runs.
  std::string count = ::testing::TempDir() + "/renders-" + std::to_string(getpid());
  ::unlink(count.c_str());
  RendererOptions o;
  // Passing "$@" on hands the real converter the width and format arguments unchanged, and exec
  // lets it take over the script's process, input and output.
  o.converter = Script("count-rsvg", "echo run >> " + count + "\nsleep 1\nexec rsvg-convert \"$@\"");
  Renderer r(o);
  // Declared after r, so destroyed before it. A future from std::async waits for its thread when
  // destroyed, so the renderer outlives the callers even if an ASSERT leaves the test early.
  std::vector<std::future<Result<std::string>>> calls;
  for (int i = 0; i < 10; ++i) {
    // The async policy forces a thread per call. Deferred calls would run one by one inside get(),
    // and the cache alone could then keep the count at one run.
    calls.push_back(std::async(std::launch::async, [&r]() -> Result<std::string> {
      return r.Render(Context::Background(), "icon-1", kIcon, 256);
    }));
  }
  std::vector<std::string> pngs;
  for (auto& f : calls) {
    auto png = f.get();
    ASSERT_TRUE(png) << png.error().message();
    pngs.push_back(*png);
  }
  std::ifstream in(count);
  std::stringstream lines;
  lines << in.rdbuf();
  // A second run would have appended another line, giving "run\nrun\n".
  EXPECT_EQ(lines.str(), "run\n");
  for (const auto& p : pngs) EXPECT_EQ(p, pngs.front());
  // Only the width is requested; the height follows the drawing's proportions, 256 * 24 / 48 =
  // 128.
  EXPECT_EQ(PNGSize(pngs.front()), (std::pair<uint32_t, uint32_t>{256, 128}));
  // What was drawn, scaled by 256/48: each region's colour at points inside it, away
  // from the edges a rasteriser smooths.
  Pixels px = Decode(pngs.front());
  ASSERT_EQ(px.width, 256u);
  ASSERT_EQ(px.height, 128u);
  // At this scale the colours meet at x = 128 and, in the right half, at y = 64. The points stay
  // at least 4 pixels from those lines and from the picture's edges.
  struct Point {
    uint32_t x, y;
    std::array<int, 4> rgba;
  } points[] = {
      {4, 4, {0xd6, 0x27, 0x28, 255}},      {64, 64, {0xd6, 0x27, 0x28, 255}},  {123, 123, {0xd6, 0x27, 0x28, 255}},
      {132, 4, {0x1f, 0x77, 0xb4, 255}},    {192, 32, {0x1f, 0x77, 0xb4, 255}}, {251, 59, {0x1f, 0x77, 0xb4, 255}},
      {132, 70, {0, 0, 0, 0}},              {192, 96, {0, 0, 0, 0}},            {251, 123, {0, 0, 0, 0}},
  };
  for (const auto& p : points) {
    auto got = px.At(p.x, p.y);
    if (p.rgba[3] == 0) got = {0, 0, 0, got[3]};  // the colour of a transparent pixel is not drawn
    EXPECT_EQ(Colour(got), Colour(p.rgba)) << "at " << p.x << "," << p.y;
  }
  // The boundaries fall where the drawing puts them: x = 24/48 and y = 12/24 of the picture.
  EXPECT_EQ(px.At(126, 100)[0], 0xd6);
  // Two pixels to either side of each boundary: x = 126 is still red and 130 already empty, y = 62
  // is still blue and 66 already empty.
  EXPECT_EQ(px.At(130, 100)[3], 0);
  EXPECT_EQ(px.At(192, 62)[2], 0xb4);
  EXPECT_EQ(px.At(192, 66)[3], 0);
  EXPECT_TRUE(r.Cached("icon-1"));
  r.Forget("icon-1");
  EXPECT_FALSE(r.Cached("icon-1"));
}

TEST(Renderer, FailuresAndSlowConvertersGiveErrorsNotHangs) {
  RendererOptions slow;
  // With exec, sleep replaces the shell, so the kill at the timeout hits the process that is
  // actually waiting and no child is left holding the output open.
  slow.converter = Script("slow-conv", "exec sleep 30");
  slow.timeout = std::chrono::milliseconds(300);
  Renderer r(slow);
  auto out = r.Render(Context::Background(), "k", kIcon, 256);
  ASSERT_FALSE(out);
  // The code has to name the deadline, so a caller can tell a slow converter from a broken one.
  // The failed rendering must not enter the cache either.
  EXPECT_EQ(out.error().code(), Code::kDeadlineExceeded) << out.error().message();
  EXPECT_FALSE(r.Cached("k"));

  RendererOptions broken;
  // Exit status 0 is not enough: Render must also notice that the output is no PNG.
  broken.converter = Script("broken-conv", "echo not-a-png; exit 0");
  Renderer b(broken);
  EXPECT_FALSE(b.Render(Context::Background(), "k", kIcon, 256));
  // A converter that quits without reading its input: an error, not a signal.
  RendererOptions quitter;
  quitter.converter = Script("quit-conv", "exit 3");
  // A megabyte is more than a pipe normally buffers, so the writer is still busy when the script
  // exits. Writing to a pipe without a reader raises SIGPIPE, which by default would end the whole
  // test process.
  std::string big = "<svg>" + std::string(1 << 20, ' ') + "</svg>";
  // Repeated because the moment of the exit relative to the write differs from run to run.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(RunWithInput(Context::Background(), quitter.converter, {}, big,
                                                        std::chrono::seconds(5), 1024));
  RendererOptions missing;
  missing.converter = "/nonexistent/converter";
  EXPECT_FALSE(Renderer(missing).Render(Context::Background(), "k", kIcon, 256));

  // The fallback is a real 256-pixel PNG, one grey square.
  EXPECT_EQ(PNGSize(FallbackPNG()), (std::pair<uint32_t, uint32_t>{256, 256}));
  Pixels fallback = Decode(FallbackPNG());
  ASSERT_EQ(fallback.width, 256u);
  // Samples the diagonal at (0, 255), (128, 127) and (255, 0): two opposite corners and the
  // middle.
  for (uint32_t at : {0u, 128u, 255u})
    EXPECT_EQ(Colour(fallback.At(at, 255 - at)), Colour({0x9c, 0xa3, 0xaf, 255})) << at;
}

}  // namespace
}  // namespace lantix::iconrender
