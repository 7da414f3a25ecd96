// The ZIP container of drawing packages: a reader with limits, since packages come
// from users (uploaded stencils), and a writer of the one fixed form the library saves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vsdx/errors.h"

namespace lantix::vsdx {

struct ZipLimits {
  std::size_t max_entries = 4096;
  std::uint64_t max_entry_size = 64ull << 20;   // inflated bytes of one entry
  std::uint64_t max_total_size = 256ull << 20;  // inflated bytes of the whole archive
};

struct ZipEntry {
  std::string name;
  bool is_dir = false;
  std::string data;  // empty for directories
};

// Reads every entry in the central directory's order. Stored and Deflate entries are
// read; checksums are checked; the limits are enforced while inflating, so a small
// archive that would inflate past them is refused before its memory is spent.
Result<std::vector<ZipEntry>> ReadZip(std::string_view bytes, const ZipLimits& limits = {});

// Writes the entries in the order given: Deflate at level 5, DOS time and date zero,
// no extra fields, comments or attributes, CRC and sizes in a data descriptor after
// each entry's data, the UTF-8 flag only on names that are not plain ASCII.
Result<std::string> WriteZip(const std::vector<std::pair<std::string_view, std::string_view>>& entries);

// Text held deflated until the archive it goes into is written (where it is inflated
// into the entry's stream): complete deflate blocks, none of them final; with the
// text's checksum and length.
struct DeflatedText {
  std::string bytes;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

// Deflates text as it comes, holding only what it has compressed.
class TextDeflater {
 public:
  TextDeflater();
  ~TextDeflater();
  TextDeflater(const TextDeflater&) = delete;
  TextDeflater& operator=(const TextDeflater&) = delete;
  void Append(std::string_view text);
  // Appends text deflated by another deflater, inflated a window at a time.
  Status AppendDeflated(const DeflatedText& text);
  // The text so far; the deflater starts over empty.
  Result<DeflatedText> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One piece of an entry: text, or text deflated ahead.
struct ZipPiece {
  ZipPiece(std::string_view t) : text(t) {}
  ZipPiece(const char* t) : text(t) {}
  ZipPiece(const std::string& t) : text(t) {}
  ZipPiece(const DeflatedText& d) : deflated(&d) {}
  std::string_view text;
  const DeflatedText* deflated = nullptr;
};

// One entry given as pieces that are written as if they were one text: the bytes are
// those of WriteZip with the pieces joined, without the joined text ever being held.
struct ZipPieces {
  std::string_view name;
  std::vector<ZipPiece> pieces;
};
Result<std::string> WriteZipPieces(const std::vector<ZipPieces>& entries);

}  // namespace lantix::vsdx
