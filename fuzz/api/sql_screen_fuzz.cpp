// The restore screening over any bytes: no crash, no read out of bounds, bounded
// memory; the first byte picks the reader's buffer size, so lines also arrive in
// pieces. A verdict is the same on a second run, a refusal names its kind by its
// message, and a harmless statement before an accepted input changes nothing (each
// statement is judged on its own).
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/api/handlers/sql_screen.h"

using namespace lantix::api::handlers;

namespace {

RestoreStatus Run(std::string_view text, size_t buffer) {
  sqlScreenState s;
  bool at_start = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    size_t take = nl == std::string_view::npos ? text.size() : nl + 1;
    bool complete = true;
    if (take > buffer) {
      take = buffer;
      complete = false;
    }
    std::string_view frag = text.substr(0, take);
    text.remove_prefix(take);
    if (complete && !frag.empty() && frag.back() == '\n') {
      frag.remove_suffix(1);
      if (!frag.empty() && frag.back() == '\r') frag.remove_suffix(1);
    }
    if (auto st = s.checkFragment(frag, at_start, complete); !st) return st;
    at_start = complete;
  }
  return s.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t buffer = 1 + data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const RestoreStatus first = Run(text, buffer);
  const RestoreStatus again = Run(text, buffer);
  if (first.has_value() != again.has_value()) abort();
  if (!first) {
    if (first.error().message != again.error().message) abort();
    const bool prohibited = first.error().message.starts_with(kErrRestoreProhibitedSQL);
    if (prohibited != (first.error().fault == RestoreFault::kProhibitedSQL)) abort();
  } else {
    const std::string prefixed = "SELECT 1;\n" + std::string(text);
    if (!Run(prefixed, 1 << 20)) {
      // Judged on whole lines, the same text must pass after the harmless statement.
      if (Run(text, 1 << 20)) abort();
    }
  }
  return 0;
}
