// Device icons: the built-in packs, recolouring (brand colours or a face tint), PNG
// rasterising through the external converter, the per-export cache and the
// one-colour square used when an icon cannot be rendered.
#include <zlib.h>

#include <cmath>
#include <atomic>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/work_pool.h"
#include "internal/export/visio/embedded.h"
#include "internal/export/visio/visio.h"
#include "internal/iconrender/iconrender.h"
#include "vsdx/render.h"
#include "vsdx/vsdxfile.h"

namespace lantix::visio {

namespace {

// BuiltinIconSVG falls back to "router" for a type missing from this list, so that entry must
// stay.
const std::vector<std::string> kIconTypes = {"router",          "router_abr", "router_asbr",
                                             "router_abr_asbr", "switch",     "firewall"};
const std::vector<std::string> kPacks = {"default", "industrial", "lantix3d"};

// ReplaceAll compares case-sensitively, so each colour is listed in both an upper-case and a
// lower-case spelling. The lantix3d pack has no entry because RecolorSVG sends it to FaceTintSVG
// before looking here.
const std::map<std::string, std::vector<std::string>>& BrandColors() {
  static const std::map<std::string, std::vector<std::string>> m = {
      {"default", {"#2C3E50", "#2c3e50"}},
      {"industrial", {"#0e6f9c", "#0E6F9C", "#126d99", "#126D99", "#0d6a96", "#0D6A96", "#0c6a96", "#0C6A96"}},
  };
  return m;
}

const RE2& HexColorPattern() {
  static const RE2 re("(?i)#[0-9a-f]{6}\\b");
  return re;
}

// Finds an icon by exact name and returns a view onto the built-in bytes without copying them. No
// match gives nullopt, which BuiltinIconSVG turns into a kNotFound error.
std::optional<std::string_view> EmbeddedIcon(const std::string& file) {
  for (size_t i = 0; i < embedded::kIconsCount; ++i) {
    if (file == embedded::kIcons[i].name) {
      return std::string_view(reinterpret_cast<const char*>(embedded::kIcons[i].data), embedded::kIcons[i].size);
    }
  }
  return std::nullopt;
}

// Expects x between 0 and 1, since the cast to uint8_t keeps only the low eight bits of anything
// larger. For example 0.5 gives 127.5, rounds to 128 and prints as "80".
std::string ChannelHex(double x) {
  long v = std::lround(x * 255);  // halves away from zero
  return fmt::format("{:02x}", static_cast<unsigned>(static_cast<uint8_t>(v)));
}

// The search resumes after the inserted text, so a replacement that itself contains the searched
// text cannot loop forever. An empty search text would match at every position, hence the early
// return.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the most significant byte first, the order PNG uses for its integers: 512 becomes 00 00
// 02 00.
void PutU32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// Appends length, type, data and CRC. The length counts the data alone, while the CRC covers type
// and data, which is why those two are joined in body first. The type must have at least four
// characters.
void PutChunk(std::string& out, const char* type, std::string_view data) {
  PutU32(out, static_cast<uint32_t>(data.size()));
  std::string body(type, 4);
  body.append(data);
  out += body;
  PutU32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

// Maps one alias to "industrial" and passes every other name through, unknown and empty ones
// included. Applying it twice changes nothing, so callers may pass a name that is already
// normalised.
std::string NormalizePackID(std::string_view pack) { return pack == "cisco" ? "industrial" : std::string(pack); }

bool IsBuiltinPack(std::string_view pack) {
  std::string p = NormalizePackID(pack);
  return std::find(kPacks.begin(), kPacks.end(), p) != kPacks.end();
}

// Stricter than BuiltinIconSVG: an unknown pack or type gives false here, where that function
// would substitute another icon.
bool PackHasIcon(std::string_view pack, std::string_view icon_type) {
  return IsBuiltinPack(pack) && std::find(kIconTypes.begin(), kIconTypes.end(), icon_type) != kIconTypes.end();
}

// An unknown pack uses the default pack's drawings and an unknown type uses the router, so pack
// "x" with type "hub" reads icons/default_router.svg.
Result<std::string> BuiltinIconSVG(std::string_view pack_in, std::string_view icon_type, std::string_view color) {
  std::string pack = NormalizePackID(pack_in);
  std::string row = IsBuiltinPack(pack) ? pack : "default";
  std::string type = std::find(kIconTypes.begin(), kIconTypes.end(), icon_type) != kIconTypes.end()
                         ? std::string(icon_type)
                         : "router";
  std::string file = "icons/" + row + "_" + type + ".svg";
  // The table is searched without the "icons/" prefix, which is six characters long; the error
  // message keeps the full path.
  auto data = EmbeddedIcon(file.substr(6));
  if (!data) return Fail(Code::kNotFound, fmt::format("reading icon {}: file does not exist", file));
  // Without a colour the drawing keeps its own. Passing an empty one on to RecolorSVG would delete
  // the brand colours from the text.
  if (color.empty()) return std::string(*data);
  return RecolorSVG(*data, pack, color);
}

// Swaps the pack's brand colours for the given one by plain text replacement, and a pack without
// an entry uses the default pack's colours. A given colour that equals a later brand spelling is
// merely replaced by itself.
std::string RecolorSVG(std::string_view svg, std::string_view pack_in, std::string_view color) {
  std::string pack = NormalizePackID(pack_in);
  if (pack == "lantix3d") return FaceTintSVG(svg, color);
  auto it = BrandColors().find(pack);
  if (it == BrandColors().end()) it = BrandColors().find("default");
  std::string out(svg);
  for (const auto& brand : it->second) ReplaceAll(out, brand, color);
  return out;
}

// Gives hue, saturation and lightness as fractions of 1; the leading # is optional, and a wrong
// length or a non-hex digit gives a default HSL. For #2C3E50 the channels are 44, 62 and 80: L is
// 124/510 or about 0.243, S is 36/124 or about 0.290, and H is (44 - 62)/36 + 4 = 3.5, divided by
// 6, or about 0.583.
HSL HexToHSL(std::string_view c) {
  if (!c.empty() && c[0] == '#') c.remove_prefix(1);
  if (c.size() != 6) return {};
  int v[3];
  for (int i = 0; i < 3; ++i) {
    int hi = HexDigit(c[2 * i]), lo = HexDigit(c[2 * i + 1]);
    if (hi < 0 || lo < 0) return {};
    v[i] = hi * 16 + lo;
  }
  double r = v[0] / 255.0, g = v[1] / 255.0, b = v[2] / 255.0;
  double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  HSL out;
  out.L = (mx + mn) / 2;
  // Greys have no hue, and going on would divide by a zero spread.
  if (mx == mn) return out;
  double d = mx - mn;
  out.S = out.L > 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
  double h;
  if (mx == r) {
    // With green below blue the quotient is negative; adding 6, a full turn, keeps the hue from
    // going below zero.
    h = (g - b) / d + (g < b ? 6 : 0);
  } else if (mx == g) {
    h = (b - r) / d + 2;
  } else {
    h = (r - g) / d + 4;
  }
  out.H = h / 6;
  return out;
}

// Reverses HexToHSL for inputs from 0 to 1. Red, green and blue read the same curve a third of a
// turn apart. With h 0, s 1 and l 0.5, q is 1 and p is 0, giving #ff0000.
std::string HSLToHex(double h, double s, double l) {
  if (s == 0) {
    std::string c = ChannelHex(l);
    return "#" + c + c + c;
  }
  double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  double p = 2 * l - q;
  auto channel = [&](double t) {
    // A hue from 0 to 1 shifted by a third lies between -1/3 and 4/3, so a single wrap each way is
    // enough.
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.0 / 6) return p + (q - p) * 6 * t;
    if (t < 0.5) return q;
    if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
    return p;
  };
  return "#" + ChannelHex(channel(h + 1.0 / 3)) + ChannelHex(channel(h)) + ChannelHex(channel(h - 1.0 / 3));
}

// Repaints only the light faces: colours with lightness above 0.55 take the device's hue and
// saturation, and their lightness is stretched from 0.55..1 onto lo..hi, so the shading between
// faces survives. For #2C3E50 lo is about 0.183 and hi about 0.443, so a white face gets 0.443 and
// one of lightness 0.775 gets the midpoint, 0.313.
std::string FaceTintSVG(std::string_view svg, std::string_view color) {
  HSL dev = HexToHSL(color);
  // The clamps keep hi above lo even at the extremes: black gives 0.05 to 0.2 and white gives 0.94
  // to 0.99.
  double lo = std::min(std::max(dev.L - 0.06, 0.05), 0.98);
  double hi = std::min(std::max(dev.L + 0.2, lo + 0.02), 0.99);
  std::string out;
  out.reserve(svg.size());
  re2::StringPiece input(svg.data(), svg.size());
  re2::StringPiece m;
  const char* last = svg.data();
  // Each match points into svg itself, so pointer differences give the untouched text between
  // colours. The word boundary skips eight-digit colours, whose seventh digit follows without a
  // break; three-digit ones do not match either.
  while (RE2::FindAndConsume(&input, "((?i)#[0-9a-f]{6}\\b)", &m)) {
    out.append(last, m.data() - last);
    double l = HexToHSL(std::string_view(m.data(), m.size())).L;
    if (l <= 0.55) {
      out.append(m.data(), m.size());
    } else {
      out += HSLToHex(dev.H, dev.S, lo + (l - 0.55) / 0.45 * (hi - lo));
    }
    last = m.data() + m.size();
  }
  out.append(last, svg.data() + svg.size() - last);
  (void)HexColorPattern;
  return out;
}

// Reads only the header: an 8-byte signature, a 4-byte chunk length, "IHDR", then width at byte 16
// and height at byte 20. The size test comes first because the later substr and index calls need
// those 24 bytes.
Result<std::pair<int, int>> PNGSize(std::string_view png) {
  static constexpr std::string_view kSig("\x89PNG\r\n\x1a\n", 8);
  if (png.size() < 24 || png.substr(0, 8) != kSig || png.substr(12, 4) != "IHDR") {
    return Fail(Code::kInvalid, "decoding PNG config: not a PNG file");
  }
  auto u32 = [&](size_t at) {
    // Going through uint8_t stops bytes of 0x80 and above from being sign-extended where char is
    // signed.
    return (static_cast<uint32_t>(static_cast<uint8_t>(png[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(png[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(png[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(png[at + 3]));
  };
  return std::pair<int, int>(static_cast<int>(u32(16)), static_cast<int>(u32(20)));
}

// Builds a square, opaque PNG without the converter. A colour that is not six characters long
// gives mid grey; a malformed one of six keeps what was read before the bad digit, so "12zz56"
// gives 18, 0, 0.
std::string CreateFallbackPNG(std::string_view c, int size) {
  if (!c.empty() && c[0] == '#') c.remove_prefix(1);
  uint8_t rgb[3] = {128, 128, 128};
  if (c.size() == 6) {
    rgb[0] = rgb[1] = rgb[2] = 0;
    // Read left to right, two digits per channel; the first non-digit ends reading.
    bool stop = false;
    for (int i = 0; i < 3 && !stop; ++i) {
      int v = 0, n = 0;
      for (int k = 0; k < 2; ++k) {
        int d = HexDigit(c[2 * i + k]);
        if (d < 0) {
          stop = true;
          break;
        }
        v = v * 16 + d, ++n;
      }
      if (n > 0) rgb[i] = static_cast<uint8_t>(v);
    }
  }
  if (size < 1) size = 1;
  std::string raw;
  raw.reserve(static_cast<size_t>(size) * (size * 4 + 1));
  for (int y = 0; y < size; ++y) {
    // Each PNG row starts with a filter byte; 0 means the pixels follow unfiltered.
    raw.push_back(0);
    for (int x = 0; x < size; ++x) {
      raw.push_back(static_cast<char>(rgb[0]));
      raw.push_back(static_cast<char>(rgb[1]));
      raw.push_back(static_cast<char>(rgb[2]));
      raw.push_back(static_cast<char>(255));
    }
  }
  // compressBound gives the worst-case size, so the buffer is large enough; compress2 then sets
  // zlen to the real length, and the resize drops the rest.
  uLongf zlen = compressBound(raw.size());
  std::string z(zlen, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
            Z_DEFAULT_COMPRESSION);
  z.resize(zlen);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  PutU32(ihdr, size);
  PutU32(ihdr, size);
  // The explicit length is needed because the text holds zero bytes, at which a plain literal
  // would end.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  PutChunk(out, "IHDR", ihdr);
  PutChunk(out, "IDAT", z);
  PutChunk(out, "IEND", "");
  return out;
}

Result<IconResult> SvgToPNG(std::string_view svg, int width, const ConverterSettings& conv) {
  auto clean = iconrender::SanitizeSVG(svg);
  if (!clean) return FailWrap(clean.error(), "sanitizing svg");
  // The converter runs with a time limit and a cap on what it may print, so a hanging
  // or runaway converter gives the caller's fallback in time.
  auto out = iconrender::RunWithInput(Context::Background(), conv.program,
                                      {"-w", std::to_string(width), "--format", "png"}, *clean, conv.timeout,
                                      16 << 20);
  if (!out) return FailWrap(out.error(), conv.program);
  // The size is read from the converter's output rather than assumed from the requested width, and
  // before the bytes are moved into the result.
  auto dims = PNGSize(*out);
  if (!dims) return Fail(dims.error());
  return IconResult{std::move(*out), dims->first, dims->second};
}

// Returns a copy made under the lock, so a later store cannot change what the caller holds.
std::optional<IconResult> IconRenderer::lookup(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void IconRenderer::store(const std::string& key, const IconResult& r) {
  std::lock_guard lock(mu_);
  cache_[key] = r;
}

// Counts cache misses that went on to SvgToPNG, including those that then failed.
int64_t IconRenderer::ConverterRuns() const {
  std::lock_guard lock(mu_);
  return runs_;
}

// The lock is not held during conversion, so a slow icon does not block others; two threads
// missing the same key may both convert it, and the later store wins. Failures are not cached, so
// the next call tries again. The colour enters the key as written, so two spellings of one colour
// take two entries.
Result<IconResult> IconRenderer::RenderIcon(std::string_view pack_in, std::string_view icon_type,
                                            std::string_view color) {
  std::string pack = NormalizePackID(pack_in);
  std::string key = fmt::format("{}:{}:{}", pack, icon_type, color);
  if (auto hit = lookup(key)) return *hit;
  auto svg = BuiltinIconSVG(pack, icon_type, color);
  if (!svg) return Fail(svg.error());
  {
    std::lock_guard lock(mu_);
    ++runs_;
  }
  auto png = SvgToPNG(*svg, 512, conv_);
  if (!png) return FailWrap(png.error(), fmt::format("rendering icon {}/{}", pack, icon_type));
  store(key, *png);
  return png;
}

Result<IconResult> IconRenderer::RenderIconFromSVG(std::string_view svg, std::string_view color) {
  // An FNV-1a hash of the SVG keeps the key short; the unsigned multiplication wraps by design.
  // The colour only separates cache entries here, as the drawing is rendered as given.
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : svg) h = (h ^ c) * 1099511628211ULL;
  std::string key = fmt::format("custom:{}:{:016x}", color, h);
  if (auto hit = lookup(key)) return *hit;
  {
    std::lock_guard lock(mu_);
    ++runs_;
  }
  auto png = SvgToPNG(svg, 512, conv_);
  if (!png) return FailWrap(png.error(), "rendering custom icon");
  store(key, *png);
  return png;
}

Result<IconResult> IconRenderer::RenderResolved(const ResolvedIcon& icon, std::string_view color) {
  if (!icon.SVGData.empty()) return RenderIconFromSVG(icon.SVGData, color);
  return RenderIcon(icon.PackID, icon.DeviceType, color);
}

// Dereferences without a check because the bounded form fails only when the sum passes the bound,
// and no size_t exceeds this one.
std::vector<MasterIcon> ConvertStencilMasters(const vsdx::VisioFile& stencil) {
  return *ConvertStencilMasters(stencil, std::numeric_limits<size_t>::max());
}

// Groups masters by part, converts each part on a small pool, then copies results to the masters
// sharing it. The result has one entry per master in the stencil's order; a master that cannot be
// converted carries an Error and does not fail the call.
Result<std::vector<MasterIcon>> ConvertStencilMasters(const vsdx::VisioFile& stencil, size_t max_svg_bytes,
                                                      const Context& ctx) {
  const auto& masters = stencil.MasterPages;
  std::vector<MasterIcon> out(masters.size());
  // Masters that name one part share its tree and draw the same icon: each part is
  // converted once (by its first master), so a small stencil naming one large part
  // many times costs what one master costs.
  std::vector<size_t> first_of(masters.size());
  std::vector<size_t> todo;
  std::vector<size_t> named_by(masters.size(), 0);  // by first master: how many masters name its part
  {
    std::map<const void*, size_t> seen;
    for (size_t i = 0; i < masters.size(); ++i) {
      auto [it, fresh] = seen.try_emplace(masters[i]->XML(), i);
      first_of[i] = it->second;
      ++named_by[it->second];
      if (fresh) todo.push_back(i);
    }
  }
  // Each master stores its own copy of its part's icon: a part's SVG counts once per
  // master naming it. The sum is kept as the conversions finish, and the first one
  // that takes it past the bound stops the others.
  std::atomic<size_t> produced{0};
  std::atomic<bool> over{false};
  // An empty stencil gives zero workers, and the function then returns an empty list.
  size_t workers = std::min<size_t>(std::clamp<size_t>(processorCount(), 1, 8), todo.size());
  std::atomic<size_t> next{0};
  std::vector<RequestThread> pool;
  for (size_t w = 0; w < workers; ++w) {
    pool.emplace_back(ctx, [&] {
      for (size_t k; !over.load() && (k = next.fetch_add(1)) < todo.size();) {
        const size_t i = todo[k];
        const auto& m = *masters[i];
        MasterIcon& r = out[i];
        // The renderer stops at the icon bound itself: a master past it is refused
        // before its document is whole, and skipped as any failing master is.
        auto svg = vsdx::MasterToSVG(m, {vsdx::WithSize(200, 200), vsdx::WithMaxBytes(iconrender::kMaxSVGBytes)});
        if (!svg) {
          r.Error = svg.error().message();
          continue;
        }
        // Stencils are uploads and an embedded picture comes back as it was, so every
        // icon is sanitised before anyone stores it.
        auto clean = iconrender::SanitizeSVG(svg->SVG);
        if (!clean) {
          r.Error = clean.error().message();
          continue;
        }
        r.SVG = std::move(*clean);
        // At most the parts' XML (bounded) times the masters: no overflow.
        const size_t adds = r.SVG.size() * named_by[i];
        // fetch_add returns the earlier sum, so adds is added again to get the new one. With a
        // bound of 1000, a 300-byte icon named twice brings it to 600; another 500 makes 1100 and
        // stops the run. Reaching the bound exactly is allowed.
        if (produced.fetch_add(adds) + adds > max_svg_bytes) {
          over.store(true);
          r.SVG.clear();
          r.SVG.shrink_to_fit();
          continue;
        }
        r.BrandColor = svg->BrandColor;
        bool sized = svg->Width > 0 && svg->Height > 0;
        r.Width = sized ? svg->Width : 200;
        r.Height = sized ? svg->Height : 200;
      }
    });
  }
  // The workers hold references to this function's locals, so they must finish before over and out
  // are read or the function returns.
  for (auto& t : pool) t.join();
  if (over.load())
    return Fail(Code::kInvalid, fmt::format("the icons hold more than {} bytes of SVG", max_svg_bytes));
  for (size_t i = 0; i < masters.size(); ++i) {
    // first_of[i] is never above i, and by now every conversion is done, so the copy is complete,
    // Error included. The name is set afterwards because masters sharing a part can have different
    // names.
    if (first_of[i] != i) out[i] = out[first_of[i]];
    out[i].Name = masters[i]->Name();
  }
  return out;
}

// The colour is placed in the fill attribute exactly as passed, so the caller must supply a valid
// SVG fill value.
std::string CloudIconSVG(std::string_view color) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 36 36\" width=\"36\" height=\"36\">"
         "<path fill-rule=\"evenodd\" d=\"M2 32 H34 C36 32 36 22 30 21 C31 14 25 10 21 13 C19 4 9 5 9 13 "
         "C3 13 1 19 4 23 C0 25 0 32 2 32 Z\" fill=\"" +
         std::string(color) + "\"/></svg>";
}

}  // namespace lantix::visio
