// Route-origin authorisations of one AS: the import that replaces the open ROAs of
// one source, their summary, the security report (multiple origins, more-specifics
// of another origin, offers of the own AS) and the selection funnel of one AS-flow
// edge.
#include <fmt/format.h>
#include <simdjson.h>

#include <cctype>
#include <chrono>

#include "internal/api/handlers/bgp_views_handler.h"
#include "internal/api/handlers/bgp_views_query.h"
#include "internal/api/handlers/scope.h"
#include "internal/base/ipaddr.h"
#include "internal/base/json_depth.h"
#include "internal/store/bgp_analytics.h"

namespace lantix::api::handlers {

using namespace bgpviews;

namespace {

using Value = nlohmann::json;

// The bound counts bytes, since ImportBGPROAs compares it with std::string::size(). A source of 40
// two-byte UTF-8 letters is 80 bytes long and is refused, while 64 ASCII letters pass.
constexpr size_t kMaxSourceBytes = 64;

// Returns a view into the caller's text, so the result must not outlive it. Text of nothing but
// blanks comes back empty. The cast to unsigned char is needed because std::isspace is undefined
// for negative values, which bytes from 0x80 up would give where char is signed.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Base-10 signed 64-bit text, a leading "+" or "-" allowed.
std::optional<int64_t> SignedDecimal(std::string_view s) {
  // The plus is taken off here and the rest goes to Decimal, which may see a minus of its own. The
  // second test keeps two signs from slipping through: without it "+-5" would reach Decimal as
  // "-5" and be read as minus five.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  return Decimal<int64_t>(s);
}

// Text in double quotes with quotes, backslashes and control characters escaped.
std::string Quote(std::string_view s) {
  // Used to put the caller's own text into error messages. The loop runs over unsigned char so
  // that bytes from 0x80 up do not compare as less than 0x20; UTF-8 letters therefore pass through
  // unchanged. A line feed comes out as \x0a, and a"b as "a\"b".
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

// Turns one JSON value into an AS number: a whole number, or its text with an optional AS in
// front, so 65001, "65001" and "AS65001" all give 65001. The 32-bit range is not tested here; -1
// and 5000000000 are returned as they are. parseROAImport repeats the text rule on simdjson
// values, so a change of the accepted spellings has to be made in both.
Result<int64_t> ASNFromValue(const Value& v) {
  if (v.is_null()) return Fail(Code::kInvalid, "missing asn");
  if (v.is_string()) {
    std::string_view s = Trim(v.get_ref<const std::string&>());
    // Both letters must have the same case: "As65001" matches neither line, keeps its letters and
    // fails in SignedDecimal. Only the view is shortened, the JSON string it points into stays
    // whole.
    if (s.size() >= 2 && s.substr(0, 2) == "AS") s.remove_prefix(2);
    if (s.size() >= 2 && s.substr(0, 2) == "as") s.remove_prefix(2);
    auto n = SignedDecimal(s);
    if (!n) return Fail(Code::kInvalid, "parse asn " + Quote(s) + ": invalid syntax");
    return *n;
  }
  if (v.is_number_integer()) {
    // nlohmann stores a non-negative whole number as unsigned, and get<int64_t> converts without a
    // range check. Without this test 9223372036854775808 would come back as a negative number.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return Fail(Code::kInvalid, "asn: number out of range");
    return v.get<int64_t>();
  }
  // Reached by floats, booleans, arrays and objects. A number written with a fraction, such as
  // 65001.0, is a float to the parser and ends here too.
  return Fail(Code::kInvalid, std::string("asn: cannot use ") + v.type_name() + " as a whole number");
}

}  // namespace

// Takes the raw JSON text of one value, not the bare number text: "AS65001" must still carry its
// JSON quotes, or the parser refuses it. Blank text and a literal null are answered as missing
// before the parser sees them, which gives them the same message as a null in ASNFromValue.
Result<int64_t> parseROAASN(std::string_view raw) {
  raw = Trim(raw);
  if (raw.empty() || raw == "null") return Fail(Code::kInvalid, "missing asn");
  Value v;
  // nlohmann's parse throws on malformed text. The exception is caught here so that callers deal
  // with a Result alone.
  try {
    v = Value::parse(raw);
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, e.what());
  }
  return ASNFromValue(v);
}

// Reads the import body into store entries, in the order sent. It is all or nothing: the first bad
// entry ends the run with an error that names its index, counted from 0, and no partial list is
// returned. Entries that name the same prefix twice are both kept, as nothing here merges them.
Result<std::vector<store::BGPROAEntry>> parseROAImport(std::string_view body) {
  // Up to 200,000 entries: the body is read by the validating DOM parser, without
  // building a generic document of it.
  // The same depth bound as every other body (the parser's own is far deeper).
  if (!JSONDepthWithin(body)) return Fail(Code::kInvalid, std::string(kJSONTooDeep));
  // The parser owns the memory behind doc and behind each string view taken from it, prefix_text
  // included, so it has to live until the loop ends. The returned entries hold their own strings
  // and do not depend on it.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // parse copies the body into padded memory by default, so the view needs no spare bytes after
  // its end. The error code converts to true for everything but success.
  if (auto err = parser.parse(body.data(), body.size()).get(doc); err)
    return Fail(Code::kInvalid, std::string("invalid JSON body: ") + simdjson::error_message(err));
  simdjson::dom::object top;
  if (doc.get(top)) return Fail(Code::kInvalid, "invalid JSON body: the body must be a JSON object");
  simdjson::dom::element roas_el;
  std::vector<store::BGPROAEntry> out;
  // A body without roas, or with a null there, gives an empty list and no error. ImportBGPROAs
  // then hands the store an empty set for the source, exactly as it does for "roas":[].
  if (top["roas"].get(roas_el) || roas_el.is_null()) return out;
  simdjson::dom::array roas;
  if (roas_el.get(roas)) return Fail(Code::kInvalid, "invalid JSON body: roas must be an array");
  const size_t n = roas.size();
  // The count is tested before the reserve and the loop, so an oversized import costs neither.
  // simdjson's size() stops counting at 16777215, far above the bound, so the comparison holds
  // even where the number in the message is capped. The wording matches too_many_items of the
  // endpoint below; keep the two the same.
  if (n > kMaxROAImportEntries)
    return Fail(Code::kInvalid, fmt::format("too many entries ({} > {}) — split the import or use a narrower source", n,
                                            kMaxROAImportEntries));
  out.reserve(n);
  size_t i = 0;
  for (simdjson::dom::element e : roas) {
    simdjson::dom::object entry;
    if (e.get(entry)) return Fail(Code::kInvalid, fmt::format("invalid JSON body: roas[{}] must be an object", i));
    // A number and whether there is one (an optional here draws a false "may be used
    // uninitialized" from the compiler).
    int64_t asn = 0;
    // The two flags tell a missing asn from an unusable one while the fields are read; both end in
    // the same message after the loop. A bare 0 could not stand for "missing", because AS 0 is
    // accepted.
    bool has_asn = false, asn_bad = false;
    std::string_view prefix_text;
    std::optional<int64_t> max_length, max_length_alt;
    bool len_bad = false;
    // Fields are visited in the order they were sent, repeated keys included, and unknown keys are
    // passed over. The checks that need more than one field wait until the loop is done, so the
    // order of the keys does not matter.
    for (auto field : entry) {
      const std::string_view key = field.key;
      const simdjson::dom::element& v = field.value;
      if (key == "asn") {
        // A repeated asn starts afresh, so the last one decides. With {"asn":"x","asn":65001} the
        // first sets asn_bad, the second clears it and stores 65001, and the entry is accepted.
        has_asn = false;
        asn_bad = false;
        switch (v.type()) {
          // simdjson gives this type to whole numbers that fit a signed 64-bit integer. Larger
          // ones are UINT64 and 65001.0 is DOUBLE; both fall to the default branch and are
          // refused.
          case simdjson::dom::element_type::INT64:
            asn = v.get_int64().value_unsafe();
            has_asn = true;
            break;
          // The same steps as in ASNFromValue: trim, drop AS or as, read the digits. " AS65001 "
          // gives 65001.
          case simdjson::dom::element_type::STRING: {
            std::string_view t = Trim(v.get_string().value_unsafe());
            if (t.size() >= 2 && t.substr(0, 2) == "AS") t.remove_prefix(2);
            if (t.size() >= 2 && t.substr(0, 2) == "as") t.remove_prefix(2);
            const auto d = SignedDecimal(t);
            asn = d.value_or(0);
            has_asn = d.has_value();
            asn_bad = !d;
            break;
          }
          // A null leaves has_asn false, so the entry is refused below just like one with no asn
          // at all.
          case simdjson::dom::element_type::NULL_VALUE:
            break;
          default:
            asn_bad = true;
        }
      } else if (key == "prefix") {
        // A null is skipped and prefix_text keeps what it had. If no prefix was sent, that is
        // empty text, which then goes to ParseIPPrefix.
        if (v.is_null()) continue;
        if (v.get(prefix_text))
          return Fail(Code::kInvalid, fmt::format("invalid JSON body: roas[{}].prefix must be a string", i));
      } else if (key == "maxLength" || key == "max_length") {
        // Each spelling has a slot of its own, so that which one wins is decided after the loop
        // and not by their order in the entry.
        auto& slot = key == "maxLength" ? max_length : max_length_alt;
        if (v.is_null()) {
          slot.reset();
          continue;
        }
        if (v.type() != simdjson::dom::element_type::INT64) {
          // The error is held back rather than returned, so a bad asn or prefix in the same entry
          // is reported first. The flag is not cleared again: a good length after a bad one does
          // not save the entry.
          len_bad = true;
          continue;
        }
        slot = v.get_int64().value_unsafe();
      }
    }
    // 4294967295 is the largest 32-bit AS number, and 0 is allowed. The bound is tested on the
    // 64-bit value, so 4294967296 is refused instead of wrapping to 0.
    if (!has_asn || asn_bad || asn < 0 || asn > 4294967295LL)
      return Fail(Code::kInvalid, fmt::format("roas[{}]: invalid asn", i));
    auto prefix = ParseIPPrefix(prefix_text);
    if (!prefix) return Fail(Code::kInvalid, fmt::format("roas[{}]: invalid prefix {}", i, Quote(prefix_text)));
    if (len_bad) return Fail(Code::kInvalid, fmt::format("invalid JSON body: roas[{}] maximum length must be an integer", i));
    const int width = prefix->Address.Family == 4 ? 32 : 128;
    const int64_t ml = max_length ? *max_length : max_length_alt.value_or(prefix->Bits);
    if (ml < prefix->Bits || ml > width)
      return Fail(Code::kInvalid, fmt::format("roas[{}]: maxLength {} outside [{}, {}]", i, ml, prefix->Bits, width));
    ClearHostBits(prefix->Address.Bytes, static_cast<unsigned>(prefix->Bits));
    out.push_back(store::BGPROAEntry{.ASN = asn, .Prefix = FormatIPPrefix(*prefix), .MaxLength = static_cast<int>(ml)});
    ++i;
  }
  return out;
}

// The members marked as checked by the handler get their range tests, and messages that name the
// entry's index, from parseROAImport. The 200000 in maxItems has to agree with
// kMaxROAImportEntries, which that function tests again.
const Endpoint BGPViewsHandler::kImportBGPROAs = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kImports, httpd::Access::kWrites},
.summary = "Import route origin authorisations (ROAs)",
    .params = Params({{{.name = "as_id", .type = ParamType::kUUID, .description = "The autonomous system's ID (a UUID).", .required = true, .missing = "as_id is required"},
         {.name = "source", .description = "The source of the data."}}}),
    .body = R"({"type":"object","properties":{"roas":{"type":"array","maxItems":200000,"description":"At most 200,000 entries.","items":{"type":"object","properties":{"prefix":{"type":"string","maxLength":64,"x-lantix-checked-by-handler":true},"max_length":{"type":"integer","minimum":0,"maximum":128,"x-lantix-checked-by-handler":true},"asn":{"type":["integer","string"],"minimum":0,"maximum":4294967295,"description":"A number, or its decimal text with or without a leading AS.","x-lantix-checked-by-handler":true}}}}}})",
    .body_example = R"({"roas":[{"prefix":"10.0.0.0/16","max_length":24,"asn":65001}]})",
    .body_read_as_text = true,
    .too_many_items = [](std::string_view, uint64_t sent, int64_t bound) {
      // Here the count comes from the caller of this hook, not from the DOM parser.
      return fmt::format("too many entries ({} > {}) — split the import or use a narrower source", sent, bound);
    },
    .answers = {{.status = 200,
                 .description = "How many of the source's ROAs were added, removed and left as they were, and how many "
                                "of the AS's ROAs are open now.",
                 .schema = httpd::Object(R"("added":{"type":"integer"},"removed":{"type":"integer"},
                    "unchanged":{"type":"integer"},"open_total":{"type":"integer"})",
                                         {"added", "removed", "unchanged", "open_total"})}},
    .errors = {400, 409, 500},
};

// Runs the cheap checks on the parameters and the content type before the body is read, then
// parses the whole body before the store is touched. A refused import therefore changes nothing.
void BGPViewsHandler::ImportBGPROAs(Request& req, Response& res) {
  const Input in(req, kImportBGPROAs);
  const std::string as_id = Q(in, "as_id");
  if (as_id.empty()) return writeError(res, 400, "as_id is required");
  std::string source = Q(in, "source");
  // Imports that name no source share the one called "import", so each such import is set against
  // the entries left by the one before it.
  if (source.empty()) source = "import";
  if (source.size() > kMaxSourceBytes) return writeError(res, 400, "source must be at most 64 characters");
  // The helper writes the refusal itself; the caller has nothing left to do but return.
  if (!requireJSONContentType(req, res)) return;
  in.ExpectBody();
  auto body = req.ReadBody();
  if (!body) return writeError(res, 413, body.error().message());
  auto entries = parseROAImport(*body);
  if (!entries) return writeError(res, 400, entries.error().message());
  auto result = st_.analytics.ImportBGPROAs(req.ctx, as_id, source, *entries);
  if (!result) return writeInternalError(res, callerInput(result.error()), "import bgp roas");
  // Audited after the store call has succeeded, so a failed import leaves no entry from here. The
  // counts are the store's own, the same figures the answer carries.
  audit(req, "import", "bgp_roa", as_id,
        json{{"source", source},
             {"added", result->Added},
             {"removed", result->Removed},
             {"unchanged", result->Unchanged},
             {"open_total", result->OpenTotal}});
  writeJSON(res, 200, ToJSON(*result));
}

// Heavy: every ROA's prefix ranges are matched against every best path, so its store work grows with the whole table.
const Endpoint BGPViewsHandler::kGetBGPROASummary = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
.summary = "How the routes of an AS fare against the ROAs",
    .params = Params({{{.name = "as_id", .type = ParamType::kUUID, .description = "The autonomous system's ID (a UUID).", .required = true, .missing = "as_id is required"}}}),
    .answers = {{.status = 200,
                 .description = "The AS's open ROAs by source, how its live routes validate against them, and the "
                                "sessions that carry invalid routes.",
                 .schema = httpd::Object(R"("open_roas":{"type":"integer"},
                    "sources":{"type":"array","items":{"type":"object","required":["source","count","last_import"],
                      "properties":{"source":{"type":"string"},"count":{"type":"integer"},
                        "last_import":{"type":"string","format":"date-time"}}}},
                    "live_valid":{"type":"integer"},"live_invalid":{"type":"integer"},"live_unknown":{"type":"integer"},
                    "session_invalids":{"type":"array","items":{"type":"object",
                      "required":["device_id","peer_ip","address_family","peer_as","invalids"],
                      "properties":{"device_id":{"type":"string"},"peer_ip":{"type":"string"},
                        "address_family":{"type":"string"},"peer_as":{"type":"integer"},"invalids":{"type":"integer"}}}})",
                                         {"open_roas", "sources", "live_valid", "live_invalid", "live_unknown",
                                          "session_invalids"})}},
    .errors = {400, 500},
};

// A thin read: the store does the matching and the counting, and this handler requires as_id and
// shapes the answer. A store failure goes out through writeInternalError, with the short text as
// its context.
void BGPViewsHandler::GetBGPROASummary(Request& req, Response& res) {
  const Input in(req, kGetBGPROASummary);
  const std::string as_id = Q(in, "as_id");
  if (as_id.empty()) return writeError(res, 400, "as_id is required");
  auto s = st_.analytics.GetBGPROASummary(req.ctx, as_id);
  if (!s) return writeInternalError(res, s.error(), "bgp roa summary");
  writeJSON(res, 200, ToJSON(*s));
}

// The default of 100 and the ceiling of 500 for limit are written here and again in the
// BoundedCount call of GetBGPSecurityReport. Change them together, or the description and the
// behaviour drift apart.
const Endpoint BGPViewsHandler::kGetBGPSecurityReport = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReports, httpd::Access::kReadsOnly},
.summary = "The BGP security report: invalid and unknown origins",
    .params = Params({{{.name = "af", .description = "The address family.", .enumeration = {"ipv4", "ipv6"}, .checked_by_handler = true},
         {.name = "as_id", .type = ParamType::kUUID, .description = "The autonomous system's ID (a UUID).", .required = true, .missing = "as_id is required"},
         {.name = "routing_domain_id", .type = ParamType::kUUID, .description = "The routing domain's ID."},
         {.name = "device_id", .type = ParamType::kUUID, .description = "The device's ID (a UUID, not its router ID)."},
         {.name = "limit", .type = ParamType::kInteger, .description = "At most this many. A value that is no number or below 1 reads as 100, one above 500 as 500.", .default_value = "100", .minimum = 1, .maximum = 500, .lenient = true}}, kAtParams()}),
    .answers = {{.status = 200,
                 .description = "What the received paths show at the instant: prefixes announced by more than one origin AS, "
                                "more-specifics of a prefix announced by another origin, and the AS's own prefixes offered "
                                "back by a peer. Each finding names up to three of the sessions that show it.",
                 .schema = httpd::Object(R"("at":{"type":"string","format":"date-time"},
                     "own_as":{"type":"integer","minimum":0,"maximum":4294967295},
                     "scope":{"type":"string","enum":["presence"],"description":"Findings count paths present in the received tables, selected or not."},
                     "data_source":{"type":"string","enum":["live","history"]},
                     "available":{"type":"boolean","description":"False when the received paths the report reads are not recorded; the lists are then empty."},
                     "moas":{"type":"array","items":{"type":"object","required":["prefix","origins"],
                       "properties":{"prefix":{"type":"string"},
                         "origins":{"type":"array","items":{"type":"object","required":["origin_as","session_count","sessions"],
                           "properties":{"origin_as":{"type":"integer","minimum":0,"maximum":4294967295},
                             "session_count":{"type":"integer","minimum":0},
                             "sessions":{"type":"array","maxItems":3,"items":{"$ref":"#/components/schemas/BGPSessionKey"}}}}}}}},
                     "more_specifics":{"type":"array","items":{"type":"object",
                       "required":["prefix","origin_as","covering_prefix","covering_origin","session_count","sessions"],
                       "properties":{"prefix":{"type":"string"},"origin_as":{"type":"integer","minimum":0,"maximum":4294967295},
                         "covering_prefix":{"type":"string"},
                         "covering_origin":{"type":"integer","minimum":0,"maximum":4294967295},
                         "session_count":{"type":"integer","minimum":0},
                         "sessions":{"type":"array","maxItems":3,"items":{"$ref":"#/components/schemas/BGPSessionKey"}}}}},
                     "own_as_offers":{"type":"array","items":{"type":"object","required":["prefix","session","as_path"],
                       "properties":{"prefix":{"type":"string"},"session":{"$ref":"#/components/schemas/BGPSessionKey"},
                         "as_path":{"type":"string"}}}},
                     "truncated":{"type":"boolean","description":"A list was cut at `limit`."})",
                                         {"at", "own_as", "scope", "available", "moas", "more_specifics", "own_as_offers",
                                          "truncated"})}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::GetBGPSecurityReport(Request& req, Response& res) {
  const Input in(req, kGetBGPSecurityReport);
  // asFlowFilter and parseAtParam below get res so that they can answer a bad parameter
  // themselves. An empty result means the response is already written, so a second one must not
  // follow.
  auto f = asFlowFilter(res, in);
  if (!f) return;
  // The clock is read once. The parsing of `at`, its distance from now and the default instant all
  // use this value, so they cannot disagree within one request.
  const Time current = now();
  auto at = parseAtParam(res, in, current);
  if (!at) return;
  // A default-constructed Time stands for "no `at` was sent", so it must not be taken for an
  // instant of its own.
  const bool at_given = *at != Time{};
  // The distance is taken without its sign, so an instant ahead of the clock is measured like one
  // behind it.
  const auto off = at_given ? (*at > current ? *at - current : current - *at) : std::chrono::nanoseconds{};
  // Live paths answer for instants up to and including 60 seconds from now, the history beyond
  // that. An `at` 45 seconds ago reads candidates_live, one 61 seconds ago candidates_history.
  // With no `at` the distance is unused and live is chosen.
  const std::string source = at_given && off > std::chrono::seconds(60) ? "candidates_history" : "candidates_live";
  // The instant asked for is passed on even when live paths are read; it is not rounded to now.
  const Time when = at_given ? *at : current;
  const int64_t limit = BoundedCount(in, "limit", 100, 500);
  auto r = st_.analytics.GetBGPSecurityReport(req.ctx, when, source, static_cast<int>(limit), *f);
  if (!r) return writeInternalError(res, r.error(), "bgp security report");
  writeJSON(res, 200, ToJSON(*r));
}

// Heavy: it compares every prefix both neighbours offer, so its store work grows with the whole table.
const Endpoint BGPViewsHandler::kGetBGPSelectionFunnel = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
.summary = "How the BGP best-path steps narrowed the paths between two ASes",
    .params = Params({{{.name = "from_asn", .type = ParamType::kInteger, .description = "The AS number the funnel starts at (0 allowed).", .required = true, .minimum = 0, .maximum = 4294967295, .missing = "from_asn must be a valid AS number", .checked_by_handler = true},
         {.name = "to_asn", .type = ParamType::kInteger, .description = "The AS number the funnel ends at; 0 (the fold column) is refused.", .required = true, .maximum = 4294967295, .missing = "to_asn must be a valid AS number", .checked_by_handler = true},
         {.name = "af", .description = "The address family.", .enumeration = {"ipv4", "ipv6"}, .checked_by_handler = true},
         {.name = "as_id", .type = ParamType::kUUID, .description = "The autonomous system's ID (a UUID).", .required = true, .missing = "as_id is required"},
         {.name = "routing_domain_id", .type = ParamType::kUUID, .description = "The routing domain's ID."},
         {.name = "device_id", .type = ParamType::kUUID, .description = "The device's ID (a UUID, not its router ID)."},
         {.name = "limit", .type = ParamType::kInteger, .description = "At most this many; 0 (the default) leaves the store's own limit. A value that is no number or below 0 reads as 0, one above 10000 as 10000.", .default_value = "0", .minimum = 0, .maximum = 10000, .lenient = true}}}),
    .answers = {{.status = 200,
                 .description = "For the prefixes whose best path crosses from `from_asn` to `to_asn`, how many each "
                                "decision step settled, in the order the steps apply.",
                 .schema = httpd::Object(R"("from_asn":{"type":"integer","minimum":0,"maximum":4294967295},
                     "to_asn":{"type":"integer","minimum":0,"maximum":4294967295},
                     "prefixes":{"type":"integer","minimum":0},
                     "steps":{"type":"array","items":{"type":"object","required":["step","count"],
                       "properties":{"step":{"type":"string","enum":["eligibility","only_path","local_pref","as_path_len","origin",
                           "med","ebgp_over_ibgp","igp_cost","router_id","tie"]},
                         "count":{"type":"integer","minimum":1},
                         "median_margin":{"type":"number","description":"The median lead of the best path over the runner-up at this step (local preference, AS path length, MED or IGP cost); left out when 0 or not measured."}}}},
                     "undetermined":{"type":"integer","minimum":0,"description":"Prefixes whose deciding step could not be told."},
                     "truncated":{"type":"boolean"})",
                                         {"from_asn", "to_asn", "prefixes", "steps", "undetermined", "truncated"})}},
    .errors = {400, 404, 500},
};

// Checks the shared filter first, then both AS numbers, then clamps the limit, and leaves the
// counting of steps to the store. Unlike the security report it takes no instant.
void BGPViewsHandler::GetBGPSelectionFunnel(Request& req, Response& res) {
  const Input in(req, kGetBGPSelectionFunnel);
  auto f = asFlowFilter(res, in);
  if (!f) return;
  auto from = ASNumber(Q(in, "from_asn"));
  // Tests whether a number was read, not its value: from_asn 0 is valid and has to pass.
  if (!from) return writeError(res, 400, "from_asn must be a valid AS number");
  auto to = ASNumber(Q(in, "to_asn"));
  if (!to) return writeError(res, 400, "to_asn must be a valid AS number");
  // The 0 is refused on this side alone. It gets a message of its own because it is a well-formed
  // number that names no single neighbour.
  if (*to == 0) return writeError(res, 400, "the fold column carries no per-adjacency claim");
  // The default of 0 is passed to the store as it is and means that the store's own limit applies.
  // A request for 20000 is cut to 10000, which also keeps the cast to int from losing anything.
  const int64_t limit = BoundedCount(in, "limit", 0, 10000);
  auto fn = st_.analytics.GetBGPSelectionFunnel(req.ctx, *from, *to, static_cast<int>(limit), *f);
  if (!fn) return writeInternalError(res, fn.error(), "bgp selection funnel");
  writeJSON(res, 200, ToJSON(*fn));
}

}  // namespace lantix::api::handlers
