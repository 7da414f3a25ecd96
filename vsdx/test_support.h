// Helpers the drawing-package tests share: files and scratch folders. A test that runs
// an external reader asks for it with LANTIX_REQUIRE_TOOL (internal/testutil).
#pragma once

#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx::testing {

// A PNG's pixels as 0xRRGGBB, transparency laid over white.
struct Image {
  int w = 0, h = 0;
  std::vector<std::uint32_t> px;
};

// Empty when the file is no PNG cairo can read.
inline Image LoadPNG(const std::filesystem::path& p) {
  Image im;
  cairo_surface_t* s = cairo_image_surface_create_from_png(p.c_str());
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    im.w = cairo_image_surface_get_width(s);
    im.h = cairo_image_surface_get_height(s);
    cairo_surface_flush(s);
    const unsigned char* d = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    const bool alpha = cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32;
    for (int y = 0; y < im.h; ++y) {
      for (int x = 0; x < im.w; ++x) {
        std::uint32_t v;
        std::memcpy(&v, d + y * stride + x * 4, 4);
        const unsigned a = alpha ? v >> 24 : 255;
        // Premultiplied over white.
        auto ch = [&](int sh) { return std::min(255u, ((v >> sh) & 0xFF) + (255 - a)); };
        im.px.push_back(ch(16) << 16 | ch(8) << 8 | ch(0));
      }
    }
  }
  cairo_surface_destroy(s);
  return im;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::filesystem::path SampleDir() {
  return std::filesystem::path(testutil::SourceDir()) / "testdata" / "vsdx";
}

// A scratch folder removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/vsdx-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A sample package of testdata/vsdx, opened (none, with a test failure, when it does not open).
inline std::unique_ptr<VisioFile> OpenSample(const std::string& name) {
  auto vf = VisioFile::OpenBytes(ReadFile(SampleDir() / name));
  EXPECT_TRUE(vf.has_value()) << name;
  return vf ? std::move(*vf) : nullptr;
}

}  // namespace lantix::vsdx::testing
