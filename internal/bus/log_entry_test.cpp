/*
 * Pins the JSON form of LogEntry byte for byte against a stored document, then checks the rule for
 * empty fields and the refusal of malformed documents.
 */
#include "internal/bus/log_entry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/bus/json.h"
#include "internal/testutil/testutil.h"

namespace lantix::bus {
namespace {

LogEntry GoldenEntry() {
  return LogEntry{
      .Type = std::string(kLogEntryType),
      .Timestamp = "2026-03-14T09:26:53.589Z",
      .Level = "warn",
      .Service = "engine",
      .Message = "snapshot skipped for \"0.0.0.1\": unknown collector",
      .Fields = R"({"component":"engine","collector_id":"c-17","elapsed":1500,"retry":true})",
  };
}

std::string ReadGolden() {
  // Binary mode keeps line endings as stored, since the comparison is exact.
  std::ifstream in(testutil::SourceDir() + "/testdata/payloads/LogEntry.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogEntry, GoldenDocumentRoundTrips) {
  std::string golden = ReadGolden();
  // A file that cannot be opened reads as "", so this stops the test before a misleading mismatch.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(EncodeJSON(GoldenEntry()), golden);
  auto decoded = DecodeJSON<LogEntry>(golden);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, GoldenEntry());
  EXPECT_EQ(EncodeJSON(*decoded), golden);
}

// An empty message keeps its key while an empty fields text loses it; both decode to "", so the
// entry still compares equal.
TEST(LogEntry, FieldsOmittedWhenEmpty) {
  LogEntry e = GoldenEntry();
  e.Fields.clear();
  e.Message.clear();
  EXPECT_EQ(EncodeJSON(e),
            R"({"type":"log","timestamp":"2026-03-14T09:26:53.589Z","level":"warn","service":"engine","message":""})");
  auto back = DecodeJSON<LogEntry>(EncodeJSON(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
}

TEST(LogEntry, BadDocumentsAreRefused) {
  struct Case {
    const char* name;
    const char* doc;
  };
  // The first document fails in the parser, the others while their values are converted;
  // DecodeJSON turns both kinds of exception into kInvalid. Fields holds JSON as text, so a nested
  // object is refused there.
  const Case cases[] = {
      {"not JSON", R"({"type":"log",)"},
      {"array", R"(["log"])"},
      {"number message", R"({"type":"log","message":42})"},
      {"object fields", R"({"type":"log","fields":{"a":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeJSON<LogEntry>(c.doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Code::kInvalid);
  }
  // Absent and null keys are empty texts.
  auto sparse = DecodeJSON<LogEntry>(R"({"level":"info","fields":null})");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->Level, "info");
  EXPECT_EQ(sparse->Fields, "");
}

}  // namespace
}  // namespace lantix::bus
