// Icon documents served on the API's own origin and their PNG renderings: SVG
// sanitising (no script, foreign objects, event attributes, script URLs or external
// references), explicit sizes, and a bounded, time-limited, shared rendering through
// an external SVG converter with a process-wide cache.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace lantix::iconrender {

// Largest SVG document accepted for storage or rendering. A stencil master is drawn
// under this bound (the drawing stops at it while it is laid out), so an icon past it
// is refused before its document exists, not after.
inline constexpr size_t kMaxSVGBytes = 2 << 20;

// The document with everything that could run code or fetch from elsewhere removed:
// script and foreignObject elements (and other embedding elements), "on*" attributes,
// references that are neither fragment-local ("#id") nor inline raster images, any
// attribute or style text carrying a script URL, url() references leaving the
// document, and processing instructions and document types. Fails on a document that
// is not well-formed XML, is too large, or whose root is not an svg element.
Result<std::string> SanitizeSVG(std::string_view svg);

// The document with explicit width and height on every svg element when it has no
// width attribute anywhere; the sizes come from a four-field view box (rounded up),
// else 200 by 200.
std::string EnsureSVGDimensions(std::string_view svg);

// A 256 by 256 PNG of one grey (#9CA3AF), served when a rendering fails.
const std::string& FallbackPNG();

struct RendererOptions {
  std::string converter = "rsvg-convert";  // program name or path; gets "-w <px> -f png"
  std::chrono::milliseconds timeout{10000};  // a run longer than this is killed
  int slots = 0;                              // 0: processors, capped at 8, at least 1
  size_t max_output_bytes = 16 << 20;
};

class Renderer {
 public:
  explicit Renderer(RendererOptions opts = {});
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // The cached PNG of `key`, or a rendering of `svg` at `width_px` shared with every
  // concurrent caller of the same key; stored in the cache on success. Waiting (for a
  // slot or for another caller's rendering) ends with the context's deadline or
  // cancellation, or after twice the converter timeout.
  Result<std::string> Render(const Context& ctx, const std::string& key, std::string_view svg, int width_px);
  std::optional<std::string> Cached(const std::string& key) const;
  void Forget(const std::string& key);
  // Number of converter runs started (for the process's own accounting).
  int64_t Runs() const;

 private:
  struct Flight;
  Result<std::string> runConverter(const Context& ctx, std::string_view svg, int width_px);
  bool acquireSlot(const Context& ctx, std::chrono::steady_clock::time_point until);
  void releaseSlot();

  RendererOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable slot_cv_;
  int free_slots_ = 0;
  std::map<std::string, std::string> cache_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  int64_t runs_ = 0;
};

// Runs `program` with `args`, writing `input` to its standard input and collecting
// its standard output (at most `max_output` bytes); killed after `timeout` or when
// the context ends. Fails unless it exits with status 0.
Result<std::string> RunWithInput(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                                 std::string_view input, std::chrono::milliseconds timeout, size_t max_output);

}  // namespace lantix::iconrender
