// Icon packs: lists, the SVG of an icon (sanitised, served so that a browser can
// neither run nor sniff it), its PNG rendering (shared, bounded, cached), device-type
// assignment, duplication and deletion.
#include "internal/api/handlers/admin_common.h"
#include "internal/api/handlers/layouts_handler.h"
#include <algorithm>
#include <atomic>
#include <thread>

#include <re2/re2.h>

#include "internal/auth/tokens.h"
#include "internal/base/base64.h"
#include "internal/export/visio/visio.h"
#include "internal/iconrender/iconrender.h"
#include "internal/store/errors.h"
#include "internal/store/icon_packs.h"
#include "internal/store/store.h"
#include "vsdx/vsdxfile.h"

namespace lantix::api::handlers {

using admin::Got;

namespace {

// Neither PNG cache key carries the width: Cached and Forget take the icon ID alone, and the
// built-in key is pack, type and colour. Both PNG routes therefore share this one value; serving a
// second size would need the size in the keys, or one size would be answered for the other.
constexpr int kIconPNGWidth = 256;

// What an icon pack and one of its icons answer as.
constexpr std::string_view kIconPackProperties = R"("id":{"type":"string","format":"uuid"},"name":{"type":"string"},"builtin":{"type":"boolean"},"brand_color":{"type":"string"},"created_by":{"type":"string"},"created_at":{"type":"string","format":"date-time"},"icon_count":{"type":"integer","description":"Present when the pack has icons."})";
// additionalProperties is false, so a field that to_json starts writing for an icon has to be
// added here as well, or the answers no longer match their schema.
constexpr std::string_view kIconPackIconSchema = R"({"type":"object","description":"An icon of a pack; svg_data only where the answer carries the drawing.","required":["id","pack_id","name","width","height"],"properties":{"id":{"type":"string","format":"uuid"},"pack_id":{"type":"string","format":"uuid"},"name":{"type":"string"},"device_type":{"type":"string"},"svg_data":{"type":"string"},"width":{"type":"number"},"height":{"type":"number"}},"additionalProperties":false})";

// The unqualified to_json call is resolved by the record's type, through the overload in that
// type's own namespace. Wrapping it gives a value that can be used inside an expression, as in
// arr.push_back(ToJSON(p)).
json ToJSON(const auto& rec) {
  json j;
  to_json(j, rec);
  return j;
}

// The document is served on the API's own origin: nothing in it may run, load or be
// reinterpreted, and it is not kept by shared caches.
void SetIconHeaders(Response& res, std::string_view type) {
  // The status is set here too, so a handler calls this only once it is sure to answer with a
  // picture; error answers are written before it.
  res.status = 200;
  res.headers.Set("Content-Type", std::string(type));
  // default-src 'none' blocks scripts and outside loads; inline styles stay allowed because SVG
  // drawings may carry their colours and strokes in style attributes or elements.
  res.headers.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  // 86400 seconds is one day: a browser may go on showing an icon that long after its pack was
  // deleted.
  res.headers.Set("Cache-Control", "private, max-age=86400");
}

// Stored pack and icon names hold at most this many characters.
constexpr size_t kStoredNameChars = 100;
// The colour in a key comes from the request, so 16^6, about 16.7 million, colours are possible
// for one device type. This limit is what keeps the map's memory bounded.
constexpr size_t kBuiltinPNGCacheLimit = 512;
// XML a stencil import reads at most (its parts together, each counted once).
constexpr size_t kMaxStencilXMLBytes = 32 << 20;
// SVG a stencil import stores at most (its icons together, each master counted: the
// masters naming one part each store a copy), and so about what its answer carries.
constexpr size_t kMaxStencilSVGBytes = 32 << 20;

// Built-in icon PNGs of the whole process, keyed by pack as written, device type and
// colour; at most kBuiltinPNGCacheLimit entries, never evicted.
struct BuiltinPNGCache {
  // Guards entries; the load and store functions below each hold it for their whole access.
  std::mutex mu;
  std::map<std::string, std::string> entries;
};
// A function-local static is built on first use, and the language guarantees that concurrent first
// calls build it once.
BuiltinPNGCache& BuiltinPNGs() {
  static BuiltinPNGCache c;
  return c;
}
}  // namespace

// Returns a copy, not a reference, so the caller can use or move the picture after the lock is
// released.
std::optional<std::string> builtinIconPNGLoad(const std::string& key) {
  auto& c = BuiltinPNGs();
  std::lock_guard lock(c.mu);
  auto it = c.entries.find(key);
  if (it == c.entries.end()) return std::nullopt;
  return it->second;
}
void builtinIconPNGStore(const std::string& key, const std::string& png) {
  auto& c = BuiltinPNGs();
  std::lock_guard lock(c.mu);
  // When the map is full a new key is dropped silently, while a key already present may still be
  // overwritten. With 512 entries held, a 513th colour is still served, but rendered again on
  // later requests.
  if (c.entries.size() >= kBuiltinPNGCacheLimit && !c.entries.contains(key)) return;
  c.entries[key] = png;
}

// Finds the first rule whose keyword occurs anywhere in the lower-cased name. The order of the
// rules decides between several matches: "Cloud Server" gives server, because that rule stands
// before cloud. Keywords have to be written in lower case to match at all.
std::optional<std::string> guessDeviceType(std::string_view master_name) {
  std::string n(master_name);
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // above 127 would be where char is signed.
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::pair<const char*, const char*> kRules[] = {
      {"router", "router"},         {"switch", "switch"},
      {"firewall", "firewall"},     {"access point", "access_point"},
      {"ap", "access_point"},       {"load balancer", "load_balancer"},
      {"server", "server"},         {"cloud", "cloud"},
      {"wan", "wan"}};
  for (const auto& [kw, type] : kRules) {
    if (n.find(kw) != std::string::npos) return std::string(type);
  }
  // No match is not an error: the import stores the icon without a device type, and
  // UpdateIconPackIcon can set one later.
  return std::nullopt;
}

// Appends " (copy)", or " (copy 2)", " (copy 3)" and so on until the name is not in taken. With
// "Router (copy)" taken, "Router" becomes "Router (copy 2)". The base is cut to 80 characters so
// the result fits the stored 100: the longest suffix an int can give is 18 characters, which makes
// 98.
std::string LayoutsHandler::uniqueCopyName(std::string_view name, const std::set<std::string>& taken) {
  std::string base(name);
  if (admin::CharCount(base) > 80) {
    size_t chars = 0, i = 0;
    for (; i < base.size(); ++i) {
      // In UTF-8 a continuation byte has the form 10xxxxxx, so a byte outside that form starts a
      // character. The loop stops at the first byte of the 81st character and the cut never splits
      // one: for 90 two-byte characters, 180 bytes, i ends at 160.
      if ((static_cast<unsigned char>(base[i]) & 0xC0) != 0x80) {
        if (chars == 80) break;
        ++chars;
      }
    }
    // The cut may fall just after a space, so trailing whitespace is removed afterwards; otherwise
    // two spaces would stand before "(copy". Names of 80 characters or fewer skip this branch and
    // keep their whitespace.
    base.resize(i);
    while (!base.empty() && std::isspace(static_cast<unsigned char>(base.back()))) base.pop_back();
    size_t start = 0;
    while (start < base.size() && std::isspace(static_cast<unsigned char>(base[start]))) ++start;
    base.erase(0, start);
  }
  std::string candidate = base + " (copy)";
  // Numbering starts at 2 because the plain "(copy)" counts as the first. The comparison is exact,
  // so names differing only in letter case do not collide.
  for (int n = 2; taken.count(candidate); ++n) candidate = base + " (copy " + std::to_string(n) + ")";
  return candidate;
}

const Endpoint LayoutsHandler::kListIconPacks = {
    .holds = httpd::kStoreRead,
.summary = "The icon packs (built-in and imported)",
    .answers = {{.status = 200, .description = "The packs.", .schema = httpd::ArrayOf(httpd::Object(kIconPackProperties, {"id", "name", "builtin", "created_at"}))}},
    .errors = {500},
};

void LayoutsHandler::ListIconPacks(Request& req, Response& res) {
  const Input in(req, kListIconPacks);
  auto list = icon_packs_.ListIconPacks(req.ctx);
  // No callerInput here, unlike in ListIconPackIcons: this query carries no value from the request
  // that could have caused the error.
  if (!list) return writeInternalError(res, list.error(), "list icon packs");
  // Starting from an explicit array makes an empty list answer [] and not null, as the schema
  // promises.
  json arr = json::array();
  for (const auto& p : *list) arr.push_back(ToJSON(p));
  writeJSON(res, 200, arr);
}

const Endpoint LayoutsHandler::kListIconPackIcons = {
    .holds = httpd::kStoreRead,
.summary = "The icons of a pack",
    .params = {PathParam("packID", "The icon pack's ID.")},
    .answers = {{.status = 200, .description = "The icons.", .schema = httpd::ArrayOf(kIconPackIconSchema)}},
    .errors = {400, 500},
};

void LayoutsHandler::ListIconPackIcons(Request& req, Response& res) {
  const Input in(req, kListIconPackIcons);
  auto list = icon_packs_.ListIconPackIcons(req.ctx, in.Path("packID"));
  // The query carries the caller's packID, so the error goes through callerInput before it is
  // answered.
  if (!list) return writeInternalError(res, callerInput(list.error()), "list icon pack icons");
  json arr = json::array();
  for (const auto& i : *list) arr.push_back(ToJSON(i));
  writeJSON(res, 200, arr);
}

const Endpoint LayoutsHandler::kGetIconSVG = {
    .holds = httpd::kStoreRead,
.summary = "An icon as SVG",
    .params = {PathParam("packID", "The icon pack's ID."), PathParam("iconID", "The icon's ID.")},
    .answers = {{.status = 200, .description = "The picture.", .schema = R"({"type":"string"})", .media_type = "image/svg+xml"}},
    .errors = {400, 404},
};

void LayoutsHandler::GetIconSVG(Request& req, Response& res) {
  const Input in(req, kGetIconSVG);
  auto icon = icon_packs_.GetIconPackIcon(req.ctx, in.Path("iconID"));
  if (!icon) return writeLookupErrorAs404(res, icon.error(), "icon not found", "get icon pack icon");
  // Stored icons are sanitised on the way in; rows from elsewhere (a restore) are
  // sanitised again on the way out.
  auto clean = iconrender::SanitizeSVG(icon->SVGData);
  // Checked before SetIconHeaders, so that the error does not go out with the picture's content
  // type and caching headers.
  if (!clean) return writeError(res, 422, "stored icon is not a usable SVG document");
  SetIconHeaders(res, "image/svg+xml");
  res.body = iconrender::EnsureSVGDimensions(*clean);
}

const Endpoint LayoutsHandler::kGetIconPNG = {
    .holds = httpd::kStoreRead,
.summary = "An icon as PNG",
    .params = {PathParam("packID", "The icon pack's ID."), PathParam("iconID", "The icon's ID.")},
    .answers = {{.status = 200, .description = "The picture.", .schema = R"({"type":"string","contentMediaType":"image/png"})", .media_type = "image/png"}},
    .errors = {400, 404, 500},
};

// Answers from the renderer's cache if it can, and otherwise loads, sanitises and renders the
// icon. Only a failed lookup is answered as an error; a drawing that cannot be used or rendered
// gives the fallback picture with status 200.
void LayoutsHandler::GetIconPNG(Request& req, Response& res) {
  const Input in(req, kGetIconPNG);
  const std::string id = in.Path("iconID");
  // A hit is answered without asking the store whether the icon still exists. DeleteIconPack
  // therefore has to call Forget for the icons it removes.
  if (auto cached = opts_.icon_renderer->Cached(id)) {
    SetIconHeaders(res, "image/png");
    res.body = std::move(*cached);
    return;
  }
  auto icon = icon_packs_.GetIconPackIcon(req.ctx, id);
  if (!icon) return writeLookupErrorAs404(res, icon.error(), "icon not found", "get icon pack icon for png");
  // Starts out as a failure, so a drawing that SanitizeSVG refuses takes the same path below as a
  // failed rendering.
  Result<std::string> png = Fail(Code::kInvalid, "icon is not a usable SVG document");
  if (auto clean = iconrender::SanitizeSVG(icon->SVGData)) {
    // The key is the bare icon ID, the same one that Cached above and Forget in DeleteIconPack
    // use; all three have to agree.
    png = opts_.icon_renderer->Render(req.ctx, id, iconrender::EnsureSVGDimensions(*clean), kIconPNGWidth);
  }
  // Set before the result is examined because both outcomes are PNG pictures and share these
  // headers.
  SetIconHeaders(res, "image/png");
  if (!png) {
    // The client sees an ordinary 200, so this log line is where the cause of a fallback can be
    // found.
    log_.Warn("icon png render failed; serving fallback", {logging::Err(png.error()), logging::String("icon_id", id)});
    res.body = iconrender::FallbackPNG();
    return;
  }
  res.body = std::move(*png);
}

const Endpoint LayoutsHandler::kGetBuiltinIconPNG = {
    .holds = httpd::kStoreRead,
.summary = "A built-in icon as PNG, in a colour",
    .params = {PathParam("pack", "The built-in pack.", ParamType::kString),
               PathParam("deviceType", "The device type (router, switch, firewall …).", ParamType::kString),
               {.name = "color", .description = "A colour (#rrggbb); absent: the pack's own."}},
    .answers = {{.status = 200, .description = "The picture.", .schema = R"({"type":"string","contentMediaType":"image/png"})", .media_type = "image/png"}},
    .errors = {400, 404, 500},
};

// Looks in the process-wide cache first, then draws the SVG for the pack, type and colour and
// renders it through the shared renderer. An unknown pack or a malformed colour is refused; any
// failure after that gives the fallback picture.
void LayoutsHandler::GetBuiltinIconPNG(Request& req, Response& res) {
  const Input in(req, kGetBuiltinIconPNG);
  const std::string pack = in.Path("pack");
  const std::string type = in.Path("deviceType");
  const std::string color = in.Query("color").value_or("");
  if (!visio::IsBuiltinPack(pack)) return writeError(res, 404, "unknown builtin icon pack");
  // Static, so the pattern is compiled once and not for each request.
  static const RE2 kColor("^#[0-9a-fA-F]{6}$");
  // An empty colour means the pack's own. Anything else has to be # and six hex digits before it
  // goes into the cache key and the drawing, so "#12f" is answered with 400.
  if (!color.empty() && !RE2::FullMatch(color, kColor)) return writeError(res, 400, "color must be #RRGGBB");
  // The key has the form pack/router/#1a2b3c and ends in a slash when no colour is given. Letter
  // case is kept, so #FF0000 and #ff0000 take two entries.
  const std::string key = pack + "/" + type + "/" + color;
  SetIconHeaders(res, "image/png");
  if (auto cached = builtinIconPNGLoad(key)) {
    res.body = std::move(*cached);
    return;
  }
  auto svg = visio::BuiltinIconSVG(pack, type, color);
  // Without a drawing, png carries its error on to the fallback below. With one, the empty string
  // is only a placeholder that Render's result replaces.
  Result<std::string> png = svg ? Result<std::string>(std::string()) : Fail(svg.error());
  if (svg) {
    // The shared renderer joins concurrent requests for one key and bounds the runs;
    // its own copy is dropped once this cache (bounded) holds the picture.
    const std::string flight = "builtin:" + key;
    // The "builtin:" prefix keeps these keys apart from the icon IDs that GetIconPNG uses in the
    // same renderer.
    png = opts_.icon_renderer->Render(req.ctx, flight, iconrender::EnsureSVGDimensions(*svg), kIconPNGWidth);
    if (png) {
      // Stored before Forget: in the other order there would be a moment when neither cache holds
      // the picture, and a request arriving then would render it again.
      builtinIconPNGStore(key, *png);
      opts_.icon_renderer->Forget(flight);
    }
  }
  if (!png) {
    log_.Warn("builtin icon png render failed; serving fallback",
              {logging::Err(png.error()), logging::String("pack", pack), logging::String("device_type", type)});
    res.body = iconrender::FallbackPNG();
    return;
  }
  res.body = std::move(*png);
}

// The maxLength of name is marked as checked by the handler: ImportIconPack counts the characters
// itself, so this 100 and kStoredNameChars have to change together.
const Endpoint LayoutsHandler::kImportIconPack = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kImports, httpd::Access::kWrites},
.summary = "Import a Visio stencil (.vssx) as an icon pack",
    .body = R"({"type":"object","required":["name","data"],"properties":{"name":{"type":"string","maxLength":100,"x-lantix-checked-by-handler":true},"data":{"type":"string","contentEncoding":"base64","description":"The .vssx file, base64-encoded."}}})",
    // A stencil of one master, a square: a file the import takes as it stands.
    .body_example = R"({"name":"vendor icons","data":")"
        "UEsDBBQAAAAIAAAAIVy6EYKVkAAAALIAAAATAAAAW0NvbnRlbnRfVHlwZXNdLnhtbCWOSw7CMAxEr5KdV60LC4RQki4KnKAcwAru"
        "R7RJ1BhUbk9Kl5434xldr/OkPrykMXgDh7ICxd6F5+h7A4/2Xpyhtrr9Rk4qW30yMIjEC2JyA8+UyhDZZ9KFZSbJ59JjJPeinvFY"
        "VSd0wQt7KWT7AVZfuaP3JOq2ZnmvzXFQze7bqgxQjNPoSDLGjaLV+B9hf1BLAwQUAAAACAAAACFcaFiNnaQAAAD8AAAAJAAAAHZp"
        "c2lvL21hc3RlcnMvX3JlbHMvbWFzdGVycy54bWwucmVsc2XPzwrCMAwG8FfpLSeb1YOIrPMm7CrzAUqXbcX1D20Z+vYGvDg8fuTL"
        "j6S9vvwqNsrFxaBByQYEBRtHF2YNj+F2OMO1a++0msqNsrhUBK+EomGpNV0Qi13ImyJjosCTKWZvKsc8YzL2aWbCY9OcMP8asDdF"
        "P2rI/ahADO9Ef7Z3NscSpypt9Lg5vpZR1exR5GqlzIbJM1UN36wknwXYtbh7o/sAUEsDBBQAAAAIAAAAIVyjOJfDnQAAAOQAAAAZ"
        "AAAAdmlzaW8vbWFzdGVycy9tYXN0ZXJzLnhtbGWOMQ6DMAxFr5ItGwaGDohkYmFoB6QeIApJiURiZIeqx2+kVCzd/rP1vv54N5wd"
        "sfjEPbGSW87HAMB2c9FwE4MlZPS5sRgBvQ/WwTtwQOjbrodoQpLVHejPxsOl8vNI0eSC9PpVTGjP6FIuJe0NyO0mB0y8hYOlHusk"
        "MU9K9lI8THRPJRc8y7HiRXpc3C5oCKuSNK+dBD1C1a/A+gtQSwMEFAAAAAgAAAAhXOhIFW0QAQAA6wIAABkAAAB2aXNpby9tYXN0"
        "ZXJzL21hc3RlcjEueG1snZLRa8IwEMb/lcAe8tbYdgoO44vDTdAhWjZ9LPFqA0muNMHN/35p7WadDt2eLnzf8bvcxw1mqXVQjtA4"
        "MM6SD62M5TR3rnhgzIocdGoDLUWJFjMXCNQMs0wKYDtpJbKoE0ZMp9LQ4WCZpwXYppLJI6chJcm+AE5rybeMQCnywulcmhUlr5x2"
        "gi5lJ/r6kv4mNy6vjbAtP4Pc5u5cn6L4bcLBujhkLJUaYwlbs6ntuzju9fr9ny3z1PnIzHHqEoSTaCr/CVCDK/eUTFae7zde4DtJ"
        "OF2AmuEOEjw4YSuL5pvtMeujxDygTZlK802JzijhPyjxLZTwGuX+lo2uUrp/zIU12Vev6sS+qr9Cdnraw09QSwECFAMUAAAACAAA"
        "ACFcuhGClZAAAACyAAAAEwAAAAAAAAAAAAAAgAEAAAAAW0NvbnRlbnRfVHlwZXNdLnhtbFBLAQIUAxQAAAAIAAAAIVxoWI2dpAAA"
        "APwAAAAkAAAAAAAAAAAAAACAAcEAAAB2aXNpby9tYXN0ZXJzL19yZWxzL21hc3RlcnMueG1sLnJlbHNQSwECFAMUAAAACAAAACFc"
        "oziXw50AAADkAAAAGQAAAAAAAAAAAAAAgAGnAQAAdmlzaW8vbWFzdGVycy9tYXN0ZXJzLnhtbFBLAQIUAxQAAAAIAAAAIVzoSBVt"
        "EAEAAOsCAAAZAAAAAAAAAAAAAACAAXsCAAB2aXNpby9tYXN0ZXJzL21hc3RlcjEueG1sUEsFBgAAAAAEAAQAIQEAAMIDAAAAAA=="
        R"("})",
    .answers = {{.status = 201, .description = "The pack with its icons.",
                 .schema = httpd::Object(std::string(kIconPackProperties) + R"(,"icons":{"type":"array","items":)" +
                                             std::string(kIconPackIconSchema) + "}",
                                         {"id", "name", "builtin", "created_at", "icons"})}},
    .errors = {400, 401, 409, 413, 500},
};

// Checks the body, opens the stencil, converts its masters to SVG and stores pack and icons in one
// transaction. Nothing is written before the transaction, so a refusal up to that point leaves
// nothing to undo.
void LayoutsHandler::ImportIconPack(Request& req, Response& res) {
  const Input in(req, kImportIconPack);
  const auth::Claims* claims = auth::GetClaims(req.ctx);
  if (!claims) return writeError(res, 401, "authentication required");
  json body;
  if (!decodeBody(in, res, &body)) return;
  std::string name, data;
  // kBad stands for a value of the wrong type; whatever leaves the string empty is refused by the
  // required checks below.
  if (admin::GetText(body, "name", name) == Got::kBad) return admin::WriteBadType(res, "name", "string");
  if (admin::GetText(body, "data", data) == Got::kBad) return admin::WriteBadType(res, "data", "string");
  if (name.empty()) return writeError(res, 400, "name is required");
  if (name.size() > 255) return writeError(res, 400, "name exceeds maximum length");
  // The store keeps 100 characters; a longer name is refused here, not by the database.
  if (admin::CharCount(name) > kStoredNameChars) return writeError(res, 400, "name exceeds maximum length (100 chars)");
  if (data.empty()) return writeError(res, 400, "data is required (base64-encoded .vssx)");
  auto raw = DecodeBase64(data);
  if (!raw) return writeError(res, 400, "invalid base64 data");
  // A part is read once however many masters name it, and all the parts an import
  // reads together are bounded before any is parsed or converted.
  auto vf = vsdx::VisioFile::OpenBytes(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()), {},
                                       kMaxStencilXMLBytes);
  // Exceeding the XML limit is told apart from other open errors, so the caller learns that the
  // file is too large (413) and not malformed (400). The shift turns the byte limit back into 32
  // for the message.
  if (!vf && vf.error().Is(vsdx::ErrPartsTooLarge))
    return writeError(res, 413,
                      "stencil too large: its parts hold more than " + std::to_string(kMaxStencilXMLBytes >> 20) +
                          " MiB of XML");
  if (!vf) return writeError(res, 400, "failed to open stencil: " + vf.error().message());
  if (!(*vf)->IsStencil()) return writeError(res, 400, "file is not a stencil (.vssx) — no master shapes found");
  const auto& masters = (*vf)->MasterPages;
  for (const auto& m : masters) {
    // Master names become icon names. Checking them all before the conversion refuses the import
    // early, instead of letting one long name fail the batch after the costly work is done.
    if (admin::CharCount(m->Name()) > kStoredNameChars)
      return writeError(res, 400, "master name exceeds maximum length (100 chars): " + m->Name().substr(0, 40));
  }
  auto converted = visio::ConvertStencilMasters(**vf, kMaxStencilSVGBytes, req.ctx);
  if (!converted)
    return writeError(res, 413,
                      "stencil too large: its icons hold more than " + std::to_string(kMaxStencilSVGBytes >> 20) +
                          " MiB of SVG");
  store::IconPack pack;
  pack.Name = name;
  pack.CreatedBy = claims->UserID;
  std::vector<store::IconPackIcon> icons;
  for (auto& r : *converted) {
    // One master that cannot be converted does not stop the import: of ten masters with two
    // failing, eight icons are stored and icon_count is 8.
    if (!r.Error.empty()) {
      log_.Warn("skipping master SVG conversion", {logging::String("error", r.Error), logging::String("master", r.Name)});
      continue;
    }
    // The first converted master with a brand colour decides the pack's; later ones do not change
    // it.
    if (pack.BrandColor.empty()) pack.BrandColor = r.BrandColor;
    store::IconPackIcon icon;
    icon.Name = r.Name;
    icon.DeviceType = guessDeviceType(r.Name);
    // Moved because the drawings together may reach kMaxStencilSVGBytes; r.SVG must not be read
    // after this.
    icon.SVGData = std::move(r.SVG);
    icon.Width = static_cast<float>(r.Width);
    icon.Height = static_cast<float>(r.Height);
    icons.push_back(std::move(icon));
  }
  // Refused before the transaction, so a stencil without a single usable master does not leave an
  // empty pack behind.
  if (icons.empty()) return writeError(res, 400, "no icons could be converted from the stencil");
  // The pack is created first because the icons need its ID. Returning the failed status from the
  // lambda fails the transaction as a whole, so that no pack remains without its icons.
  auto st = tx_.WithTx(req.ctx, [&](store::Store& tx) -> Status {
    if (auto s = tx.CreateIconPack(req.ctx, pack); !s) return s;
    for (auto& i : icons) i.PackID = pack.ID;
    return tx.CreateIconPackIconsBatch(req.ctx, icons);
  });
  if (!st) return writeInternalError(res, callerInput(st.error()), "import icon pack");
  // The record was built here and not read back with a count, so the number is filled in for the
  // answer and the audit entry.
  pack.IconCount = static_cast<int64_t>(icons.size());
  json out = ToJSON(pack);
  json list = json::array();
  // The drawings stay in this answer, unlike in those of UpdateIconPackIcon and
  // DuplicateIconPackIcon, which clear them.
  for (const auto& i : icons) list.push_back(ToJSON(i));
  out["icons"] = std::move(list);
  // Recorded only after the transaction has succeeded, when pack.ID is known.
  audit(req, "create", "icon_pack", pack.ID, json{{"name", pack.Name}, {"icon_count", pack.IconCount}});
  writeJSON(res, 201, out);
}

const Endpoint LayoutsHandler::kUpdateIconPackIcon = {
    .holds = httpd::kStoreWrite,
.summary = "Set the device type an icon stands for",
    .params = {PathParam("packID", "The icon pack's ID."), PathParam("iconID", "The icon's ID.")},
    .body = R"({"type":"object","properties":{"device_type":{"type":["string","null"],"maxLength":50,"x-lantix-checked-by-handler":true}}})",
    .body_example = R"({"device_type":"router"})",
    .body_optional = true,
    .answers = {{.status = 200, .description = "The icon.", .schema = std::string(kIconPackIconSchema)}},
    .errors = {400, 404, 500},
};

// Loads the whole icon, changes only its device type and writes the record back. The type is free
// text of up to 50 characters and is not compared with those guessDeviceType knows.
void LayoutsHandler::UpdateIconPackIcon(Request& req, Response& res) {
  const Input in(req, kUpdateIconPackIcon);
  json body;
  // The last argument matches body_optional in the declaration: a request without a body is
  // accepted here.
  if (!decodeBody(in, res, &body, true)) return;
  auto icon = icon_packs_.GetIconPackIcon(req.ctx, in.Path("iconID"));
  if (!icon) return writeLookupErrorAs404(res, icon.error(), "icon not found", "get icon pack icon for update");
  std::string type;
  Got g = admin::GetText(body, "device_type", type);
  if (g == Got::kBad) return admin::WriteBadType(res, "device_type", "string or null");
  if (admin::CharCount(type) > 50) return writeError(res, 400, "device_type exceeds maximum length (50 chars)");
  // Anything but a text value clears the type, so {"device_type":null} and {} both remove it;
  // leaving the field out does not mean leaving it unchanged.
  icon->DeviceType = g == Got::kValue ? std::optional<std::string>(type) : std::nullopt;
  if (auto st = icon_packs_.UpdateIconPackIcon(req.ctx, *icon); !st)
    return writeInternalError(res, callerInput(st.error()), "update icon pack icon");
  // Only after the update: the store is given the whole record, and clearing earlier would hand it
  // an empty drawing.
  icon->SVGData.clear();
  writeJSON(res, 200, ToJSON(*icon));
}

const Endpoint LayoutsHandler::kDuplicateIconPackIcon = {
    .holds = httpd::kStoreWrite,
.summary = "Copy an icon within its pack",
    .params = {PathParam("packID", "The icon pack's ID."), PathParam("iconID", "The icon's ID.")},
    .answers = {{.status = 201, .description = "The copy.", .schema = std::string(kIconPackIconSchema)}},
    .errors = {400, 404, 500},
};

// Copies the icon into the pack it belongs to, under a name none of the icons listed there has,
// and answers with the new record without its drawing.
void LayoutsHandler::DuplicateIconPackIcon(Request& req, Response& res) {
  const Input in(req, kDuplicateIconPackIcon);
  auto icon = icon_packs_.GetIconPackIcon(req.ctx, in.Path("iconID"));
  if (!icon) return writeLookupError(res, icon.error(), "icon not found", "get icon pack icon to duplicate");
  // The siblings come from the icon's own PackID, which is also where the copy is stored, so the
  // names are compared within the right pack.
  auto siblings = icon_packs_.ListIconPackIcons(req.ctx, icon->PackID);
  if (!siblings) return writeInternalError(res, siblings.error(), "list icon pack icons");
  std::set<std::string> taken;
  for (const auto& s : *siblings) taken.insert(s.Name);
  // The copy is a new stored row, so its drawing is sanitised before it is written; one that
  // cannot be used is refused and not duplicated.
  auto clean = iconrender::SanitizeSVG(icon->SVGData);
  if (!clean) return writeError(res, 422, "stored icon is not a usable SVG document");
  // Filled field by field, so the source's ID is not carried over. The device type is not set
  // either: the copy starts without one.
  store::IconPackIcon copy;
  copy.PackID = icon->PackID;
  copy.Name = uniqueCopyName(icon->Name, taken);
  copy.SVGData = std::move(*clean);
  copy.Width = icon->Width;
  copy.Height = icon->Height;
  std::vector<store::IconPackIcon> batch{copy};
  if (auto st = icon_packs_.CreateIconPackIconsBatch(req.ctx, batch); !st)
    return writeInternalError(res, callerInput(st.error()), "duplicate icon pack icon");
  // The vector holds its own element, and that is the one given to the store. It is read back here
  // because the audit entry and the answer need the new ID.
  copy = batch.front();
  audit(req, "create", "icon_pack_icon", copy.ID, json{{"duplicated_from", icon->ID}});
  copy.SVGData.clear();
  writeJSON(res, 201, ToJSON(copy));
}

const Endpoint LayoutsHandler::kDeleteIconPack = {
    .holds = httpd::kStoreWrite,
.summary = "Delete an imported icon pack",
    .params = {PathParam("packID", "The icon pack's ID.")},
    .answers = {{.status = 204, .description = "Deleted."}},
    .errors = {400, 404, 409, 500},
};

// Deletes the pack and then drops the renderer's pictures of its icons.
void LayoutsHandler::DeleteIconPack(Request& req, Response& res) {
  const Input in(req, kDeleteIconPack);
  const std::string id = in.Path("packID");
  // Listed before the deletion, because afterwards the IDs that Forget needs could no longer be
  // looked up. A failure here does not stop the deletion; the pictures are then just not dropped.
  auto icons = icon_packs_.ListIconPackIcons(req.ctx, id);
  if (auto st = icon_packs_.DeleteIconPack(req.ctx, id); !st) {
    // The built-in case is recognised by the word "builtin" in the store's message, so rewording
    // that message would change the answer from 403 to one of those below.
    if (st.error().message().find("builtin") != std::string::npos)
      return writeError(res, 403, "cannot delete builtin icon pack");
    if (store::IsNotFound(st.error())) return writeError(res, 404, "icon pack not found");
    return writeInternalError(res, callerInput(st.error()), "delete icon pack");
  }
  // Done only once the deletion has succeeded. GetIconPNG answers from the renderer's cache before
  // it asks the store, so a picture left there would still be served for a deleted icon.
  if (icons) {
    for (const auto& i : *icons) opts_.icon_renderer->Forget(i.ID);
  }
  audit(req, "delete", "icon_pack", id);
  res.status = 204;
}

}  // namespace lantix::api::handlers
