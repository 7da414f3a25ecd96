// Route-origin authorisations of one AS: the import that replaces the open ROAs of
// one source, their summary, the security report (multiple origins, more-specifics
// of another origin, offers of the own AS) and the selection funnel of one AS-flow
// edge.
#include <fmt/format.h>

#include <cctype>
#include <chrono>

#include "internal/api/handlers/bgp_views_handler.h"
#include "internal/api/handlers/bgp_views_query.h"
#include "internal/api/handlers/scope.h"
#include "internal/base/ipaddr.h"
#include "internal/store/bgp_analytics.h"

namespace lantix::api::handlers {

using namespace bgpviews;

namespace {

using Value = nlohmann::json;

constexpr size_t kMaxSourceBytes = 64;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Base-10 signed 64-bit text, a leading "+" or "-" allowed.
std::optional<int64_t> SignedDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  return Decimal<int64_t>(s);
}

// Text in double quotes with quotes, backslashes and control characters escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

Result<int64_t> ASNFromValue(const Value& v) {
  if (v.is_null()) return Fail(Code::kInvalid, "missing asn");
  if (v.is_string()) {
    std::string_view s = Trim(v.get_ref<const std::string&>());
    if (s.size() >= 2 && s.substr(0, 2) == "AS") s.remove_prefix(2);
    if (s.size() >= 2 && s.substr(0, 2) == "as") s.remove_prefix(2);
    auto n = SignedDecimal(s);
    if (!n) return Fail(Code::kInvalid, "parse asn " + Quote(s) + ": invalid syntax");
    return *n;
  }
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return Fail(Code::kInvalid, "asn: number out of range");
    return v.get<int64_t>();
  }
  return Fail(Code::kInvalid, std::string("asn: cannot use ") + v.type_name() + " as a whole number");
}

std::optional<int64_t> MaxLengthKey(const Value& e, const char* key, bool& bad) {
  auto it = e.find(key);
  if (it == e.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer() ||
      (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
    bad = true;
    return std::nullopt;
  }
  return it->get<int64_t>();
}

}  // namespace

Result<int64_t> parseROAASN(std::string_view raw) {
  raw = Trim(raw);
  if (raw.empty() || raw == "null") return Fail(Code::kInvalid, "missing asn");
  Value v;
  try {
    v = Value::parse(raw);
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, e.what());
  }
  return ASNFromValue(v);
}

Result<std::vector<store::BGPROAEntry>> parseROAImport(std::string_view body) {
  Value doc;
  try {
    doc = Value::parse(body);
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, std::string("invalid JSON body: ") + e.what());
  }
  if (!doc.is_object()) return Fail(Code::kInvalid, "invalid JSON body: the body must be a JSON object");
  auto roas = doc.find("roas");
  if (roas != doc.end() && !roas->is_null() && !roas->is_array())
    return Fail(Code::kInvalid, "invalid JSON body: roas must be an array");
  std::vector<store::BGPROAEntry> out;
  if (roas == doc.end() || roas->is_null()) return out;
  if (roas->size() > kMaxROAImportEntries)
    return Fail(Code::kInvalid, fmt::format("too many entries ({} > {}) — split the import or use a narrower source",
                                            roas->size(), kMaxROAImportEntries));
  out.reserve(roas->size());
  size_t i = 0;
  for (const Value& e : *roas) {
    if (!e.is_object()) return Fail(Code::kInvalid, fmt::format("invalid JSON body: roas[{}] must be an object", i));
    auto asn_it = e.find("asn");
    auto asn = asn_it == e.end() ? Result<int64_t>(std::unexpected(Error(Code::kInvalid, "missing asn")))
                                 : ASNFromValue(*asn_it);
    if (!asn || *asn < 0 || *asn > 4294967295LL) return Fail(Code::kInvalid, fmt::format("roas[{}]: invalid asn", i));
    std::string prefix_text;
    if (auto p = e.find("prefix"); p != e.end() && !p->is_null()) {
      if (!p->is_string())
        return Fail(Code::kInvalid, fmt::format("invalid JSON body: roas[{}].prefix must be a string", i));
      prefix_text = p->get<std::string>();
    }
    auto prefix = ParseIPPrefix(prefix_text);
    if (!prefix) return Fail(Code::kInvalid, fmt::format("roas[{}]: invalid prefix {}", i, Quote(prefix_text)));
    bool bad = false;
    auto max_len = MaxLengthKey(e, "maxLength", bad);
    if (!max_len && !bad) max_len = MaxLengthKey(e, "max_length", bad);
    if (bad) return Fail(Code::kInvalid, fmt::format("invalid JSON body: roas[{}] maximum length must be an integer", i));
    const int width = prefix->Address.Family == 4 ? 32 : 128;
    const int64_t ml = max_len.value_or(prefix->Bits);
    if (ml < prefix->Bits || ml > width)
      return Fail(Code::kInvalid, fmt::format("roas[{}]: maxLength {} outside [{}, {}]", i, ml, prefix->Bits, width));
    ClearHostBits(prefix->Address.Bytes, static_cast<unsigned>(prefix->Bits));
    out.push_back(store::BGPROAEntry{.ASN = *asn, .Prefix = FormatIPPrefix(*prefix), .MaxLength = static_cast<int>(ml)});
    ++i;
  }
  return out;
}

void BGPViewsHandler::ImportBGPROAs(Request& req, Response& res) {
  const std::string as_id = Q(req, "as_id");
  if (as_id.empty()) return writeError(res, 400, "as_id is required");
  std::string source = Q(req, "source");
  if (source.empty()) source = "import";
  if (source.size() > kMaxSourceBytes) return writeError(res, 400, "source must be at most 64 characters");
  if (!requireJSONContentType(req, res)) return;
  auto body = req.ReadBody();
  if (!body) return writeError(res, 413, body.error().message());
  auto entries = parseROAImport(*body);
  if (!entries) return writeError(res, 400, entries.error().message());
  auto result = st_.analytics.ImportBGPROAs(req.ctx, as_id, source, *entries);
  if (!result) return writeInternalError(res, result.error(), "import bgp roas");
  audit(req, "import", "bgp_roa", as_id,
        json{{"source", source},
             {"added", result->Added},
             {"removed", result->Removed},
             {"unchanged", result->Unchanged},
             {"open_total", result->OpenTotal}});
  writeJSON(res, 200, ToJSON(*result));
}

void BGPViewsHandler::GetBGPROASummary(Request& req, Response& res) {
  const std::string as_id = Q(req, "as_id");
  if (as_id.empty()) return writeError(res, 400, "as_id is required");
  auto s = st_.analytics.GetBGPROASummary(req.ctx, as_id);
  if (!s) return writeInternalError(res, s.error(), "bgp roa summary");
  writeJSON(res, 200, ToJSON(*s));
}

void BGPViewsHandler::GetBGPSecurityReport(Request& req, Response& res) {
  auto f = asFlowFilter(res, req);
  if (!f) return;
  const Time current = now();
  auto at = parseAtParam(res, req, current);
  if (!at) return;
  const bool at_given = *at != Time{};
  const auto off = at_given ? (*at > current ? *at - current : current - *at) : std::chrono::nanoseconds{};
  const std::string source = at_given && off > std::chrono::seconds(60) ? "candidates_history" : "candidates_live";
  const Time when = at_given ? *at : current;
  const int64_t limit = BoundedCount(req, "limit", 100, 500);
  auto r = st_.analytics.GetBGPSecurityReport(req.ctx, when, source, static_cast<int>(limit), *f);
  if (!r) return writeInternalError(res, r.error(), "bgp security report");
  writeJSON(res, 200, ToJSON(*r));
}

void BGPViewsHandler::GetBGPSelectionFunnel(Request& req, Response& res) {
  auto f = asFlowFilter(res, req);
  if (!f) return;
  auto from = ASNumber(Q(req, "from_asn"));
  if (!from) return writeError(res, 400, "from_asn must be a valid AS number");
  auto to = ASNumber(Q(req, "to_asn"));
  if (!to) return writeError(res, 400, "to_asn must be a valid AS number");
  if (*to == 0) return writeError(res, 400, "the fold column carries no per-adjacency claim");
  const int64_t limit = BoundedCount(req, "limit", 0, 10000);
  auto fn = st_.analytics.GetBGPSelectionFunnel(req.ctx, *from, *to, static_cast<int>(limit), *f);
  if (!fn) return writeInternalError(res, fn.error(), "bgp selection funnel");
  writeJSON(res, 200, ToJSON(*fn));
}

}  // namespace lantix::api::handlers
