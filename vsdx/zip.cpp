/*
 * Reads a zip archive held in memory into entries and writes entries back as an archive, with zlib
 * doing the raw Deflate coding. ReadZip starts from the end record, follows the central directory
 * and checks the bounds, size and checksum of each file entry against it. TextDeflater compresses
 * text ahead of time and records its checksum and length, so that WriteZipPieces can mix such
 * texts with plain ones in one entry. Those streams carry no end mark: Finish closes them with a
 * flush, and InflateEach relies on the recorded length instead.
 */
#include "vsdx/zip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace lantix::vsdx {
namespace {

// Get32 reads the low byte first, so 0x04034b50 stands in the file as the bytes 50 4b 03 04.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;
// The fixed part of each record; names, extra fields and comments of variable length come on top.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;

// Checks no bounds: the caller makes sure that two bytes lie at the position. The casts keep a
// byte such as 0xff from being sign-extended into the high half.
std::uint16_t Get16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t Get32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(Get16(b, at)) | static_cast<std::uint32_t>(Get16(b, at + 2)) << 16;
}
// Writes the low 16 bits and drops the rest, so name lengths and entry counts are checked before
// they get here.
void Put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

std::uint32_t Crc(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most a uInt per call.
  while (!data.empty()) {
    std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
    data.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

// Inflates a raw Deflate stream into `out`, refusing to produce more than `cap` bytes.
Status Inflate(std::string_view in, std::uint64_t cap, std::string& out) {
  z_stream zs{};
  // Negative window bits select raw Deflate, without zlib's header and checksum, which is the form
  // zip entries use; ReadZip compares the CRC itself.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return Fail("inflate: cannot initialise");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), std::numeric_limits<uInt>::max()));
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      // No progress was possible: a stream cut short can use up its input with Z_OK and end here
      // on the next call.
      if (rc == Z_BUF_ERROR) return Fail("unexpected end of compressed data");
      return Fail(fmt::format("corrupt compressed data ({})", zs.msg ? zs.msg : "inflate failed"));
    }
    std::size_t produced = sizeof buf - zs.avail_out;
    // Tested before the append, so the window that would pass cap is not added. ReadZip recognises
    // this failure by its message text, so the two strings must change together.
    if (out.size() + produced > cap) {
      inflateEnd(&zs);
      return Fail("inflates past the limit");
    }
    out.append(buf, produced);
    if (rc == Z_OK && produced == 0 && zs.avail_in == 0) {
      inflateEnd(&zs);
      return Fail("unexpected end of compressed data");
    }
  }
  inflateEnd(&zs);
  return Ok();
}

// Inflates text written out deflated a window at a time, handing each window to
// `take` (false stops it); false when the stream is corrupt, `take` stopped or the text
// is not as long as it was.
template <class Take>
bool InflateEach(const DeflatedText& text, Take&& take) {
  z_stream is{};
  if (inflateInit2(&is, -MAX_WBITS) != Z_OK) return false;
  is.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.bytes.data()));
  is.avail_in = static_cast<uInt>(text.bytes.size());
  char window[64 * 1024];
  std::uint64_t total = 0;
  bool ok = true;
  while (ok) {
    is.next_out = reinterpret_cast<Bytef*>(window);
    is.avail_out = sizeof window;
    int rc = inflate(&is, Z_NO_FLUSH);
    std::size_t got = sizeof window - is.avail_out;
    // A stream from TextDeflater::Finish has no final block, so a good one ends in Z_BUF_ERROR
    // with no output rather than in Z_STREAM_END. The loop therefore stops on got == 0, and
    // comparing total with the recorded size finds a stream cut short.
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) ok = false;
    if (got == 0) break;
    total += got;
    ok = ok && take(std::string_view(window, got));
  }
  inflateEnd(&is);
  return ok && total == text.size;
}

Status Deflate(const std::vector<ZipPiece>& pieces, std::string& out) {
  z_stream zs{};
  if (deflateInit2(&zs, 5, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("deflate: cannot initialise");
  }
  char buf[64 * 1024];
  auto drive = [&](int flush) {
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      // Only Z_STREAM_ERROR counts as failure. When the output exactly filled buf, the loop runs
      // again and may get Z_BUF_ERROR, which just means that nothing was left to write.
      if (deflate(&zs, flush) == Z_STREAM_ERROR) return false;
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
    return true;
  };
  bool finished = false, ok = true;
  for (std::size_t i = 0; ok && i < pieces.size(); ++i) {
    const ZipPiece& p = pieces[i];
    if (p.deflated) {
      // Inflated a window at a time into the entry's one stream, so that the entry is
      // what the text itself gives.
      ok = InflateEach(*p.deflated, [&](std::string_view window) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(window.data()));
        zs.avail_in = static_cast<uInt>(window.size());
        return drive(Z_NO_FLUSH);
      });
      continue;
    }
    bool last = i + 1 == pieces.size();
    // An empty last piece still goes round once, so that Z_FINISH is sent; an empty piece before
    // it is skipped. For the pieces ab and an empty one, ab is fed with Z_NO_FLUSH and the second
    // finishes the stream.
    for (std::string_view in = p.text; ok && !finished && (!in.empty() || last);) {
      std::size_t n = std::min<std::size_t>(in.size(), 1u << 30);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      zs.avail_in = static_cast<uInt>(n);
      in.remove_prefix(n);
      finished = last && in.empty();
      ok = drive(finished ? Z_FINISH : Z_NO_FLUSH);
    }
  }
  // The stream is still open when the last piece was a deflated one or there were no pieces;
  // without this the entry would lack its final block.
  if (ok && !finished) ok = drive(Z_FINISH);
  deflateEnd(&zs);
  if (!ok) return Fail("deflate failed");
  return Ok();
}

}  // namespace

// ready means that deflateEnd is owed; failed stays set until Finish reports it. The struct lives
// behind a pointer, and its z_stream must keep its address, because zlib's internal state refers
// back to it.
struct TextDeflater::State {
  z_stream zs{};
  bool ready = false, failed = false;
  DeflatedText out;
};

TextDeflater::TextDeflater() : state_(std::make_unique<State>()) {}

TextDeflater::~TextDeflater() {
  if (state_->ready) deflateEnd(&state_->zs);
}

void TextDeflater::Append(std::string_view text) {
  State& s = *state_;
  if (!s.ready && !s.failed) {
    s.ready = deflateInit2(&s.zs, 5, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    s.failed = !s.ready;
  }
  if (s.failed) return;
  // Joins the checksum so far with that of the new text, as if both had been read in one go; this
  // needs the length of the second part.
  s.out.crc = static_cast<std::uint32_t>(crc32_combine(s.out.crc, Crc(text), static_cast<z_off_t>(text.size())));
  s.out.size += text.size();
  char buf[16 * 1024];
  while (!text.empty() && !s.failed) {
    std::size_t n = std::min<std::size_t>(text.size(), 1u << 30);
    s.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    s.zs.avail_in = static_cast<uInt>(n);
    text.remove_prefix(n);
    do {
      s.zs.next_out = reinterpret_cast<Bytef*>(buf);
      s.zs.avail_out = sizeof buf;
      s.failed = deflate(&s.zs, Z_NO_FLUSH) == Z_STREAM_ERROR;
      s.out.bytes.append(buf, sizeof buf - s.zs.avail_out);
    } while (s.zs.avail_out == 0 && !s.failed);
  }
}

// Compresses the text anew into this stream, window by window. On failure the windows before the
// break have already been appended. The status covers the reading side; an error while deflating
// shows up in Finish.
Status TextDeflater::AppendDeflated(const DeflatedText& text) {
  bool ok = InflateEach(text, [&](std::string_view window) {
    Append(window);
    return true;
  });
  if (!ok) return Fail("inflating written text: corrupt or short");
  return Ok();
}

Result<DeflatedText> TextDeflater::Finish() {
  State& s = *state_;
  if (s.ready && !s.failed) {
    char buf[16 * 1024];
    do {
      s.zs.next_out = reinterpret_cast<Bytef*>(buf);
      s.zs.avail_out = sizeof buf;
      // A sync flush brings out all pending bytes up to a byte boundary without ending the stream,
      // the form InflateEach expects.
      s.failed = deflate(&s.zs, Z_SYNC_FLUSH) == Z_STREAM_ERROR;
      s.out.bytes.append(buf, sizeof buf - s.zs.avail_out);
    } while (s.zs.avail_out == 0 && !s.failed);
  }
  // The flag and the output are taken before state_ is replaced, because s refers to the old
  // State. The new one makes the deflater ready for another text.
  bool failed = s.failed;
  DeflatedText out = std::move(s.out);
  if (s.ready) deflateEnd(&s.zs);
  state_ = std::make_unique<State>();
  if (failed) return Fail("deflate failed");
  return out;
}

namespace {

bool NeedsUTF8Flag(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

Result<std::vector<ZipEntry>> ReadZip(std::string_view b, const ZipLimits& limits) {
  if (b.size() < kEndSize) return Fail("not a zip archive: too short");
  // The end record sits within the last 64 KiB (its comment is at most 65,535 bytes).
  std::size_t lowest = b.size() > kEndSize + 0xffff ? b.size() - kEndSize - 0xffff : 0;
  std::size_t end = std::string_view::npos;
  // Searches backwards from the last place an end record fits. The test comes before the
  // decrement: with 22 bytes, at starts at 1, the body runs once with 0, and the loop ends.
  for (std::size_t at = b.size() - kEndSize + 1; at-- > lowest;) {
    if (Get32(b, at) == kEndSig && at + kEndSize + Get16(b, at + 20) <= b.size()) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return Fail("not a zip archive: no end of central directory");
  if (end >= 20 && Get32(b, end - 20) == kZip64LocatorSig) return Fail("zip64 archives are not supported");
  std::uint16_t disk = Get16(b, end + 4), cd_disk = Get16(b, end + 6);
  std::uint32_t declared = Get16(b, end + 10);
  std::uint32_t cd_size = Get32(b, end + 12), cd_offset = Get32(b, end + 16);
  if (disk != 0 || cd_disk != 0) return Fail("multi-disk zip archives are not supported");
  // In these fields the largest value is the zip64 sign that the true number is kept elsewhere;
  // WriteZipPieces stops short of 0xffff entries accordingly.
  if (declared == 0xffff || cd_size == 0xffffffffu || cd_offset == 0xffffffffu) {
    return Fail("zip64 archives are not supported");
  }
  if (declared > limits.max_entries) {
    return Fail(fmt::format("too many entries: {} (at most {})", declared, limits.max_entries));
  }
  // Added in 64 bits, since the sum of two 32-bit fields could wrap and look small.
  if (static_cast<std::uint64_t>(cd_offset) + cd_size > end) return Fail("central directory out of bounds");

  std::vector<ZipEntry> entries;
  entries.reserve(declared);
  std::uint64_t total = 0;
  std::size_t at = cd_offset;
  const std::size_t cd_end = static_cast<std::size_t>(cd_offset) + cd_size;
  for (std::uint32_t i = 0; i < declared; ++i) {
    if (at + kCentralSize > cd_end || Get32(b, at) != kCentralSig) {
      return Fail(fmt::format("central directory entry {} is malformed", i));
    }
    std::uint16_t made_by = Get16(b, at + 4);
    std::uint16_t flags = Get16(b, at + 8);
    std::uint16_t method = Get16(b, at + 10);
    std::uint32_t crc = Get32(b, at + 16);
    std::uint32_t csize = Get32(b, at + 20), usize = Get32(b, at + 24);
    std::uint16_t nlen = Get16(b, at + 28), elen = Get16(b, at + 30), clen = Get16(b, at + 32);
    std::uint32_t ext_attr = Get32(b, at + 38);
    std::uint32_t local = Get32(b, at + 42);
    if (at + kCentralSize + nlen + elen + clen > cd_end) {
      return Fail(fmt::format("central directory entry {} is malformed", i));
    }
    ZipEntry e;
    e.name.assign(b.substr(at + kCentralSize, nlen));
    at += kCentralSize + nlen + elen + clen;

    // The high byte of made_by tells how to read ext_attr: hosts 0, 11 and 14 are tested for the
    // DOS directory bit 0x10, host 3 for a Unix mode in the upper half. Mode 040755 masked with
    // 0170000 gives 040000, a directory.
    unsigned host = made_by >> 8;
    bool dos_dir = (host == 0 || host == 11 || host == 14) && (ext_attr & 0x10);
    bool unix_dir = host == 3 && ((ext_attr >> 16) & 0170000) == 0040000;
    e.is_dir = (!e.name.empty() && e.name.back() == '/') || dos_dir || unix_dir;
    // Directories are returned without data, and the checks below do not apply to them.
    if (e.is_dir) {
      entries.push_back(std::move(e));
      continue;
    }
    auto fail_entry = [&](std::string_view what) {
      return Fail(fmt::format("opening {}: {}", e.name, what));
    };
    if (flags & 0x1) return fail_entry("encrypted entries are not supported");
    if (method != 0 && method != 8) return fail_entry(fmt::format("unsupported compression method {}", method));
    if (usize > limits.max_entry_size) {
      return fail_entry(fmt::format("entry declares {} bytes, more than the limit of {}", usize, limits.max_entry_size));
    }
    if (static_cast<std::uint64_t>(local) + kLocalSize > b.size() || Get32(b, local) != kLocalSig) {
      return fail_entry("local header out of bounds");
    }
    // The local header has name and extra lengths of its own, which may differ from the
    // directory's, so the data position needs these. The sizes come from the directory, as the
    // local ones may be zero, which is how WriteZipPieces leaves them.
    std::size_t data_at = static_cast<std::size_t>(local) + kLocalSize + Get16(b, local + 26) + Get16(b, local + 28);
    if (data_at + static_cast<std::uint64_t>(csize) > b.size()) return fail_entry("data out of bounds");
    std::string_view raw = b.substr(data_at, csize);
    // The smaller of the entry limit and what is left of the total. With limits of 50 and 100 and
    // 70 bytes already read, cap is 30. The inner min keeps the subtraction from wrapping below
    // zero.
    std::uint64_t cap = std::min(limits.max_entry_size, limits.max_total_size - std::min(total, limits.max_total_size));
    if (method == 0) {
      if (csize != usize) return fail_entry("stored entry sizes differ");
      // usize, equal to csize here, has already passed the entry limit, so only the total can be
      // exceeded.
      if (csize > cap) return fail_entry(fmt::format("archive inflates past the limit of {} bytes", limits.max_total_size));
      e.data.assign(raw);
    } else {
      e.data.reserve(std::min<std::uint64_t>(usize, cap));
      if (auto st = Inflate(raw, cap, e.data); !st) {
        if (st.error().message() == "inflates past the limit") {
          if (cap == limits.max_entry_size) {
            return fail_entry(fmt::format("entry inflates past the limit of {} bytes", limits.max_entry_size));
          }
          return fail_entry(fmt::format("archive inflates past the limit of {} bytes", limits.max_total_size));
        }
        return Fail(st.error().Wrapped("reading " + e.name));
      }
    }
    // Inflate enforces only the cap; whether the data is as long as declared is settled here.
    if (e.data.size() != usize) return Fail(fmt::format("reading {}: size differs from the directory", e.name));
    if (Crc(e.data) != crc) return Fail(fmt::format("reading {}: checksum error", e.name));
    total += e.data.size();
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<std::string> WriteZip(const std::vector<std::pair<std::string_view, std::string_view>>& entries) {
  std::vector<ZipPieces> pieces;
  pieces.reserve(entries.size());
  for (const auto& [name, data] : entries) pieces.push_back({name, {data}});
  return WriteZipPieces(pieces);
}

Result<std::string> WriteZipPieces(const std::vector<ZipPieces>& entries) {
  struct Written {
    std::string_view name;
    std::uint16_t flags;
    std::uint32_t crc, csize, usize, offset;
  };
  std::string out;
  std::vector<Written> dir;
  dir.reserve(entries.size());
  if (entries.size() >= 0xffff) return Fail("closing zip: too many entries");
  for (const auto& [name, data] : entries) {
    std::uint64_t size = 0;
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    // Size and checksum describe the uncompressed text and are built up piece by piece; a deflated
    // piece brings its own recorded values, so it need not be inflated for this.
    for (const ZipPiece& p : data) {
      if (p.deflated) {
        crc = static_cast<std::uint32_t>(crc32_combine(crc, p.deflated->crc, static_cast<z_off_t>(p.deflated->size)));
        size += p.deflated->size;
        continue;
      }
      size += p.text.size();
      crc = static_cast<std::uint32_t>(crc32_combine(crc, Crc(p.text), static_cast<z_off_t>(p.text.size())));
    }
    if (name.size() > 0xffff) return Fail(fmt::format("creating {} in zip: name too long", name));
    // Both values are narrowed to 32 bits just below, out.size() as the offset of this entry.
    if (out.size() > 0xffffffffu || size > 0xffffffffu) {
      return Fail(fmt::format("creating {} in zip: archive too large", name));
    }
    // Bit 0x0008 announces the descriptor behind the data; 0x0800 marks the name as UTF-8. A plain
    // ASCII name gives 0x0008, one with bytes from 0x80 up gives 0x0808.
    Written w{name, static_cast<std::uint16_t>(0x0008 | (NeedsUTF8Flag(name) ? 0x0800 : 0)), crc, 0,
              static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(out.size())};
    Put32(out, kLocalSig);
    Put16(out, 20);       // version needed: Deflate
    Put16(out, w.flags);  // sizes follow in a descriptor
    Put16(out, 8);        // Deflate
    Put16(out, 0);        // time
    Put16(out, 0);        // date
    // Checksum and both sizes stay zero here, as the compressed size is not known until Deflate
    // has run; the descriptor holds the values.
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
    Put16(out, static_cast<std::uint32_t>(name.size()));
    Put16(out, 0);
    out.append(name);
    // Taken after the name, so that csize counts the compressed data alone.
    std::size_t before = out.size();
    if (auto st = Deflate(data, out); !st) return FailWrap(st.error(), fmt::format("writing {} to zip", name));
    if (out.size() - before > 0xffffffffu) return Fail(fmt::format("writing {} to zip: archive too large", name));
    w.csize = static_cast<std::uint32_t>(out.size() - before);
    Put32(out, kDescriptorSig);
    Put32(out, w.crc);
    Put32(out, w.csize);
    Put32(out, w.usize);
    dir.push_back(w);
  }
  if (out.size() > 0xffffffffu) return Fail("closing zip: archive too large");
  std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  // Lists the entries in the order written, w.offset leading back to each local header. The flags
  // are the same in both places.
  for (const Written& w : dir) {
    Put32(out, kCentralSig);
    Put16(out, 20);  // made by: version 2.0, MS-DOS attributes (none set)
    Put16(out, 20);
    Put16(out, w.flags);
    Put16(out, 8);
    Put16(out, 0);
    Put16(out, 0);
    Put32(out, w.crc);
    Put32(out, w.csize);
    Put32(out, w.usize);
    Put16(out, static_cast<std::uint32_t>(w.name.size()));
    Put16(out, 0);  // extra
    Put16(out, 0);  // comment
    Put16(out, 0);  // disk
    Put16(out, 0);  // internal attributes
    Put32(out, 0);  // external attributes
    Put32(out, w.offset);
    out.append(w.name);
  }
  // The directory has made out longer since the last test, and its size is narrowed next.
  if (out.size() > 0xffffffffu) return Fail("closing zip: archive too large");
  std::uint32_t cd_size = static_cast<std::uint32_t>(out.size() - cd_offset);
  Put32(out, kEndSig);
  Put16(out, 0);
  Put16(out, 0);
  // The count on this disk, then the count in all, equal for a single disk. It fits 16 bits
  // because of the test on entries.size() above.
  Put16(out, static_cast<std::uint32_t>(dir.size()));
  Put16(out, static_cast<std::uint32_t>(dir.size()));
  Put32(out, cd_size);
  Put32(out, cd_offset);
  Put16(out, 0);
  return out;
}

}  // namespace lantix::vsdx
