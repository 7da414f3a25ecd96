/*
 * Turns an endpoint's declaration into JSON Schema text, into checks of the values a client sent
 * and into typed reads for the handler. Screen::Admit goes first: Check walks the declared query
 * parameters, then holds a JSON body to the bounds of its schema, and the first refusal becomes
 * the 400. The handler then reads through Input, whose typed readers all pass through the string
 * Read, which calls CheckParam again before anything is converted. Screen and Input keep
 * references to the Endpoint, so it must outlive both.
 */
#include "internal/api/httpd/endpoint.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "internal/api/httpd/middleware.h"
#include "internal/base/ipaddr.h"
#include "internal/base/time.h"

namespace lantix::api::httpd {

std::string_view WorkKindName(WorkKind k) {
  switch (k) {
    case WorkKind::kStore: return "store";
    case WorkKind::kLane: return "lane";
    case WorkKind::kOpen: return "open";
    case WorkKind::kStream: return "stream";
    case WorkKind::kHeavy: return "heavy";
  }
  // Reached only by a kind without a case above. With no default in the switch, a compiler that
  // warns of unhandled enumerators can point out a newly added one.
  return "store";
}

std::string_view DeadlineName(Deadline d) {
  switch (d) {
    case Deadline::kLane: return "lane";
    case Deadline::kReads: return "reads";
    case Deadline::kWrites: return "writes";
    case Deadline::kReports: return "reports";
    case Deadline::kSimulations: return "simulations";
    case Deadline::kExports: return "exports";
    case Deadline::kImports: return "imports";
  }
  return "reads";
}

// Matches name and place together, so a path and a query parameter may share a name. The first
// match wins, and the pointer leads into `params`: changing that vector invalidates it.
const Param* Endpoint::Find(std::string_view name, ParamIn in) const {
  for (const Param& p : params)
    if (p.name == name && p.in == in) return &p;
  return nullptr;
}

// Keeps order and duplicates. Where two parts declare the same query name, Find returns the
// earlier one, while Screen::Check walks both, so a value must satisfy both.
std::vector<Param> Params(std::initializer_list<std::vector<Param>> parts) {
  std::vector<Param> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Param PathParam(std::string name, std::string description, ParamType type) {
  Param p;
  p.name = std::move(name);
  p.type = type;
  p.description = std::move(description);
  p.required = true;
  p.in = ParamIn::kPath;
  return p;
}

// Doubled braces are fmt's escape for a literal one. The name goes in as it stands, so it must
// need no JSON escaping.
std::string Ref(std::string_view component) {
  return fmt::format(R"({{"$ref":"#/components/schemas/{}"}})", component);
}

std::string ArrayOf(std::string_view item_schema) {
  return fmt::format(R"({{"type":"array","items":{}}})", item_schema);
}

// `extra_properties` is given without a leading comma: the format adds one only when there is
// something to follow it, as an empty text would otherwise leave a trailing comma and break the
// JSON.
std::string PageOf(std::string_view name, std::string_view item_schema, std::string_view extra_properties,
                   std::initializer_list<std::string_view> extra_required) {
  // Four names are there from the start, so each extra one can bring its own comma with no special
  // case for the first.
  std::string required = R"("data","total","limit","offset")";
  for (auto r : extra_required) required += fmt::format(R"(,"{}")", r);
  return fmt::format(
      R"({{"{}":"{}","type":"object","description":"One page of rows and the count of all.","required":[{}],)"
      R"("properties":{{"data":{{"type":"array","items":{}}},"total":{{"type":"integer","minimum":0}},)"
      R"("limit":{{"type":"integer","minimum":1}},"offset":{{"type":"integer","minimum":0}}{}{}}}}})",
      kComponentKey, name, required, item_schema, extra_properties.empty() ? "" : ",", extra_properties);
}

// Object(R"("a":{})", {"a"}) gives {"type":"object","properties":{"a":{}},"required":["a"]};
// without names the "required" member is left out altogether.
std::string Object(std::string_view properties, std::initializer_list<std::string_view> required) {
  std::string out = fmt::format(R"({{"type":"object","properties":{{{}}})", properties);
  if (required.size() > 0) {
    std::vector<std::string> quoted;
    for (auto r : required) quoted.push_back(fmt::format("\"{}\"", r));
    out += fmt::format(R"(,"required":[{}])", fmt::join(quoted, ","));
  }
  // Closes the outer brace, which the first format leaves open so that "required" can still be
  // added.
  return out + "}";
}

std::string MessageSchema() { return Object(R"("message":{"type":"string"})", {"message"}); }

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  // Nothing but white space: without this return, substr would be called with npos and throw
  // std::out_of_range.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// "a, ,b" gives {"a","b"}: the middle item trims to nothing and is dropped. A caller that must
// refuse empty items has to look for them in the raw text, as CheckParam does.
std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string item = Trim(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

namespace {

// The whole text must be one decimal number that fits 64 bits. from_chars takes a leading minus
// but no plus sign or white space; "12x" fails because parsing stops before the end, and a number
// too large fails through `ec`.
std::optional<int64_t> Decimal(std::string_view v) {
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// Starts with a space because it is appended to the type's words: "an integer" becomes "an integer
// between 1 and 500".
std::string Bounds(const Param& p) {
  if (p.minimum && p.maximum) return fmt::format(" between {} and {}", *p.minimum, *p.maximum);
  if (p.minimum) return fmt::format(" of at least {}", *p.minimum);
  if (p.maximum) return fmt::format(" of at most {}", *p.maximum);
  return "";
}

// The declaration's own `invalid` text replaces the whole message, so `what` is then lost.
std::string Refusal(const Param& p, std::string what) {
  if (!p.invalid.empty()) return p.invalid;
  return fmt::format("invalid {}: must be {}", p.name, what);
}

}  // namespace

// The length picks the form: 36 characters plus two braces make 38, and the nine of "urn:uuid:"
// plus 36 make 45. That prefix is taken in all lower or all upper case, not mixed.
bool IsUUIDInAnyForm(std::string_view v) {
  if (v.size() == 38 && v.front() == '{' && v.back() == '}') return IsUUID(v.substr(1, 36));
  if (v.size() == 45 && (v.starts_with("urn:uuid:") || v.starts_with("URN:UUID:"))) return IsUUID(v.substr(9));
  if (v.size() == 32) {
    // The cast matters: isxdigit is undefined for a negative value, which a byte above 127 becomes
    // where char is signed.
    for (char c : v)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
  }
  return IsUUID(v);
}

std::string MissingMessage(const Param& p) {
  if (!p.missing.empty()) return p.missing;
  return fmt::format("{} {} parameter is required", p.name, p.in == ParamIn::kPath ? "path" : "query");
}

namespace {

// Whether a comma-separated list has an item that is empty or only white space.
bool HasEmptyItem(std::string_view s) {
  // An empty text counts as one empty item, and so does what follows a trailing comma: for "a,"
  // the second round starts at the end of the text, finds nothing and returns true.
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    std::string_view item = s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

}  // namespace

namespace {

// Bits past the prefix length are zeroed in the parsed copy. An IPv4 address fills only the first
// four bytes, so the span is cut to those before clearing.
std::optional<IPPrefix> NetworkOf(std::string_view text) {
  auto prefix = ParseIPPrefix(text);
  if (!prefix) return std::nullopt;
  ClearHostBits(std::span<uint8_t>(prefix->Address.Bytes.data(), prefix->Address.Family == 4 ? 4 : 16),
                static_cast<unsigned>(prefix->Bits));
  return prefix;
}

}  // namespace

std::string PrefixNetwork(std::string_view text) {
  auto network = NetworkOf(text);
  return network ? FormatIPPrefix(*network) : std::string(text);
}

bool HasHostBits(std::string_view text) {
  auto prefix = ParseIPPrefix(text);
  auto network = NetworkOf(text);
  return prefix && network && prefix->Address.Bytes != network->Address.Bytes;
}

// An integer with default 50, minimum 1 and maximum 500 gives "a value that is no integer or is
// below 1 reads as 50; one above 500 as 500". This describes what the integer Read does, so the
// two must change together.
std::string LenientReading(const Param& p) {
  if (!p.lenient_reads_as.empty()) return p.lenient_reads_as;
  std::string low = p.default_value.empty() ? "if it were absent" : p.default_value;
  std::string out = fmt::format("a value that is no {}{} reads as {}", p.type == ParamType::kNumber ? "number" : "integer",
                                p.minimum ? fmt::format(" or is below {}", *p.minimum) : "", low);
  if (p.maximum) out += fmt::format("; one above {} as {}", *p.maximum, *p.maximum);
  return out;
}

// The order counts: leniency first, then empty list items, then the valid values, and the type
// last.
std::string CheckParam(const Param& p, std::string_view value) {
  if (p.lenient) return "";
  // Looked for in the raw text because SplitList drops empty items, so "a,,b" would otherwise pass
  // as two good ones.
  if ((p.type == ParamType::kList || p.type == ParamType::kUUIDList || p.type == ParamType::kUUIDFormsList) &&
      HasEmptyItem(value))
    return Refusal(p, p.type == ParamType::kUUIDList ? "a comma-separated list of valid UUIDs without empty items"
                                                     : "a comma-separated list without empty items");
  if (!p.enumeration.empty() && p.type == ParamType::kList) {
    for (const auto& item : SplitList(value))
      if (std::find(p.enumeration.begin(), p.enumeration.end(), item) == p.enumeration.end())
        return Refusal(p, fmt::format("a comma-separated list of {}", fmt::join(p.enumeration, ", ")));
    return "";
  }
  // Valid values stand in for the type check and are compared as text: where "5" is listed, "05"
  // is refused even for an integer.
  if (!p.enumeration.empty()) {
    for (const auto& e : p.enumeration)
      if (e == value) return "";
    return Refusal(p, fmt::format("one of {}", fmt::join(p.enumeration, ", ")));
  }
  switch (p.type) {
    case ParamType::kString: return "";
    case ParamType::kList: return "";
    case ParamType::kUUID: return IsUUID(value) ? "" : Refusal(p, "a valid UUID");
    case ParamType::kUUIDList:
      for (const auto& item : SplitList(value))
        if (!IsUUID(item)) return Refusal(p, "a comma-separated list of valid UUIDs");
      return "";
    case ParamType::kUUIDForms: return IsUUIDInAnyForm(value) ? "" : Refusal(p, "a valid UUID");
    case ParamType::kUUIDFormsList:
      for (const auto& item : SplitList(value))
        if (!IsUUIDInAnyForm(item)) return Refusal(p, "a comma-separated list of valid UUIDs");
      return "";
    case ParamType::kIPAddress: return ParseIPAddrNoZone(value) ? "" : Refusal(p, "an IPv4 or IPv6 address");
    case ParamType::kPrefix:
      if (!ParseIPPrefix(value) && !ParseIPAddrNoZone(value)) return Refusal(p, "an address prefix (address/length)");
      if (!p.host_bits_read_as_network && HasHostBits(value))
        return p.invalid.empty() ? fmt::format("invalid {}: {} has bits set past its length (its network is {})",
                                               p.name, value, PrefixNetwork(value))
                                 : p.invalid;
      return "";
    case ParamType::kBoolean: return value == "true" || value == "false" ? "" : Refusal(p, "true or false");
    case ParamType::kDateTime: return ParseRFC3339(value) ? "" : TimeRefusal(Refusal(p, "an RFC 3339 time"), value);
    case ParamType::kNumber: {
      double d = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), d);
      // from_chars also reads "inf" and "nan". NaN compares false with both bounds and would slip
      // past them, hence isfinite.
      bool ok = ec == std::errc() && end == value.data() + value.size() && std::isfinite(d);
      if (ok && p.minimum && d < static_cast<double>(*p.minimum)) ok = false;
      if (ok && p.maximum && d > static_cast<double>(*p.maximum)) ok = false;
      return ok ? "" : Refusal(p, "a number" + Bounds(p));
    }
    case ParamType::kInteger: {
      auto n = Decimal(value);
      bool ok = n && (!p.minimum || *n >= *p.minimum) && (!p.maximum || *n <= *p.maximum);
      return ok ? "" : Refusal(p, "an integer" + Bounds(p));
    }
  }
  return "";
}

// Walks the text as SplitList does but builds no strings, so an overlong list is counted before
// memory is spent on its items. "a,,b" counts as 2.
size_t CountListItems(std::string_view s) {
  size_t n = 0;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string_view item = s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos) ++n;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return n;
}

// Does not go through Refusal, so a parameter's `invalid` text never replaces this message. A list
// of exactly max_items passes.
std::string CheckListBound(const Param& p, std::string_view value) {
  if (!p.max_items ||
      (p.type != ParamType::kUUIDList && p.type != ParamType::kList && p.type != ParamType::kUUIDFormsList))
    return "";
  if (CountListItems(value) <= static_cast<size_t>(*p.max_items)) return "";
  return fmt::format("{}: at most {} items", p.name, *p.max_items);
}

// A body that is not JSON leaves the bounds null, and Check then does not look at the body at all.
Screen::Screen(const Endpoint& endpoint, const nlohmann::ordered_json* components)
    : endpoint_(endpoint),
      body_bounds_(IsJSONMediaType(endpoint.body_media_type)
                       ? ArrayBounds::FromSchema(endpoint.body, endpoint.body_members_any_case, components)
                       : nullptr) {}

std::string Screen::Check(const Request& req, std::string* field) const {
  const Input in(req, endpoint_);
  for (const Param& p : endpoint_.params) {
    if (p.in != ParamIn::kQuery) continue;
    std::optional<std::string> sent;
    // Comes before the skip below, so lenient and handler-checked lists are held to their bound
    // too. An absent list counts as zero items.
    if (p.max_items) {
      sent = in.Query(p.name);
      if (std::string why = CheckListBound(p, sent.value_or("")); !why.empty()) return why;
    }
    if (p.lenient || p.checked_by_handler) continue;
    if (!sent) sent = in.Query(p.name);
    // An absent parameter passes even when it is required: that refusal is left to Input::Read.
    if (!sent || (sent->empty() && !p.empty_refused)) continue;
    const std::string& value = *sent;
    if (std::string why = CheckParam(p, value); !why.empty()) return why;
  }
  if (body_bounds_) {
    // Only the bound is judged here: every other fault of the body is left to the
    // handler's reader, which answers it in the endpoint's own words.
    auto body = req.ReadBody();
    // A blank body is no fault here; whether one is needed is for the handler's reader to say.
    if (body && body->find_first_not_of(" \t\r\n") != std::string_view::npos) {
      std::string why;
      const BodyFault f =
          ReadBoundedJSONBody(req, *body_bounds_, !endpoint_.body_read_as_text, &why, endpoint_.too_many_items, field);
      if (f == BodyFault::kTooManyItems || f == BodyFault::kOutOfBounds || f == BodyFault::kTooManyValues) return why;
    }
  }
  return "";
}

bool Screen::Admit(const Request& req, Response& res) const {
  std::string field;
  std::string why = Check(req, &field);
  if (why.empty()) return true;
  // The endpoint's own error shape goes first, and it is not given the member's name; the `field`
  // form below serves only endpoints without one.
  if (endpoint_.refuse) {
    endpoint_.refuse(res, 400, why);
  } else if (!field.empty()) {
    nlohmann::ordered_json j;
    j["error"]["code"] = "VALIDATION_ERROR";
    j["error"]["message"] = why;
    j["error"]["field"] = field;
    res.status = 400;
    res.headers.Set("Content-Type", "application/json");
    // By default dump throws on text that is not valid UTF-8; `replace` writes U+FFFD instead, so
    // the refusal still goes out.
    res.body = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  } else {
    JSONError(res, 400, why);
  }
  return false;
}

// Compared by address, so a copy of the declaration counts as another endpoint. A request with no
// endpoint set is accepted.
Input::Input(const Request& req, const Endpoint& endpoint) : req_(req), endpoint_(endpoint) {
  if (req.endpoint != nullptr && req.endpoint != &endpoint)
    throw std::logic_error("handler reads through another endpoint's declaration: " + endpoint.summary);
}

const Param& Input::Declared(std::string_view name, ParamIn in) const {
  const Param* p = endpoint_.Find(name, in);
  if (p == nullptr)
    throw std::logic_error(fmt::format("{} parameter {} is not declared for: {}", in == ParamIn::kPath ? "path" : "query",
                                       name, endpoint_.summary));
  return *p;
}

std::optional<std::string> Input::Query(std::string_view name) const {
  Declared(name, ParamIn::kQuery);
  return req_.Query(name);
}

// Unlike the typed readers, this checks nothing and gives the default only when the parameter is
// absent: `?name=` reads as "".
std::string Input::Text(std::string_view name) const {
  const Param& p = Declared(name, ParamIn::kQuery);
  auto v = req_.Query(name);
  return v ? *v : p.default_value;
}

// The value is not checked against its declared type, and Screen skips path parameters as well, so
// the handler must cope with any text.
std::string Input::Path(std::string_view name) const {
  Declared(name, ParamIn::kPath);
  return req_.Param(name);
}

// Asks Find rather than Declared, because a missing declaration is expected here and must not
// throw.
std::string Input::OptionalPath(std::string_view name) const {
  return endpoint_.Find(name, ParamIn::kPath) ? req_.Param(name) : std::string();
}

// The other typed readers call this one first. With no value and no default, `*out` keeps what the
// caller put there, so a handler can preset its own fallback.
bool Input::Read(Response& res, std::string_view name, std::string* out) const {
  const Param& p = Declared(name, ParamIn::kQuery);
  auto v = req_.Query(name);
  if (!v || v->empty()) {
    if (p.required) {
      JSONError(res, 400, MissingMessage(p));
      return false;
    }
    if (!p.default_value.empty()) *out = p.default_value;
    return true;
  }
  // Needed even after the screen, which skips parameters marked checked_by_handler.
  if (std::string why = CheckParam(p, *v); !why.empty()) {
    JSONError(res, 400, why);
    return false;
  }
  *out = *v;
  return true;
}

// With default 50, minimum 1 and maximum 500, a lenient parameter reads "0" and "abc" as 50 and
// "9000" as 500. A number too large for 64 bits does not parse, so it reads as the default, not
// the maximum.
bool Input::Read(Response& res, std::string_view name, int64_t* out) const {
  const Param& p = Declared(name, ParamIn::kQuery);
  std::string text;
  if (!Read(res, name, &text)) return false;
  if (text.empty()) return true;
  auto n = Decimal(text);
  if (!n || (p.minimum && *n < *p.minimum)) {
    // Only a lenient parameter gets here with such a value.
    if (auto d = Decimal(p.default_value)) *out = *d;
    return true;
  }
  *out = p.maximum && *n > *p.maximum ? *p.maximum : *n;
  return true;
}

bool Input::Read(Response& res, std::string_view name, bool* out) const {
  std::string text;
  if (!Read(res, name, &text)) return false;
  // Anything other than "true" becomes false; for a boolean that is not lenient, CheckParam has
  // already let through only the two words.
  if (!text.empty()) *out = text == "true";
  return true;
}

bool Input::Read(Response& res, std::string_view name, std::vector<std::string>* out) const {
  std::string text;
  if (!Read(res, name, &text)) return false;
  // Replaces the caller's list rather than adding to it; the items arrive trimmed.
  if (!text.empty()) *out = SplitList(text);
  return true;
}

// An empty schema text is what marks an endpoint as reading no body, so a handler that does read
// one must declare it.
void Input::ExpectBody() const {
  if (endpoint_.body.empty()) throw std::logic_error("request body is not declared for: " + endpoint_.summary);
}

}  // namespace lantix::api::httpd
