// Helpers the drawing-package tests share: files and scratch folders. A test that runs
// an external reader asks for it with LANTIX_REQUIRE_TOOL (internal/testutil).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"
#include "vsdx/vsdxfile.h"

namespace lantix::vsdx::testing {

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
