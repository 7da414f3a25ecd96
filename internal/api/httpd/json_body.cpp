#include "internal/api/httpd/json_body.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/api/httpd/middleware.h"
#include "internal/base/ipaddr.h"
#include "internal/base/json_depth.h"
#include "internal/base/time.h"

namespace lantix::api::httpd {

namespace {
bool HasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

BodyFault ReadJSONText(std::string_view text, nlohmann::ordered_json& out, bool allow_empty) {
  if (allow_empty && text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    out = nlohmann::ordered_json::object();
    return BodyFault::kNone;
  }
  // The walk checks UTF-8 itself; invalid text is a fault, never a value. A declaration
  // that says nothing builds every value, up to the default bound of a body.
  static const std::shared_ptr<const ArrayBounds> kAnything = ArrayBounds::FromSchema("{}");
  return ReadBoundedJSONText(text, *kAnything, &out, nullptr);
}

BodyFault ReadJSONBody(const Request& req, nlohmann::ordered_json& out, bool allow_empty) {
  if (req.parsed_body) {
    // The screen parsed and judged this body already (every rule below held).
    out = std::move(*req.parsed_body);
    req.parsed_body.reset();
    return BodyFault::kNone;
  }
  auto body = req.ReadBody();
  if (!body) return BodyFault::kTooLarge;
  return ReadJSONText(*body, out, allow_empty);
}

int BodyFaultStatus(BodyFault f) {
  switch (f) {
    case BodyFault::kNone: return 200;
    case BodyFault::kTooLarge: return 413;
    default: return 400;
  }
}

std::string_view BodyFaultMessage(BodyFault f, std::string_view not_json) {
  switch (f) {
    case BodyFault::kNone: return "";
    case BodyFault::kTooLarge: return "request body too large";
    case BodyFault::kTooDeep: return kJSONTooDeep;
    case BodyFault::kNULText: return kNULTextMessage;
    case BodyFault::kTooManyItems: return "JSON array holds too many items";
    case BodyFault::kOutOfBounds: return "JSON value outside its declared bounds";
    case BodyFault::kTooManyValues: return "JSON body holds too many values";
    case BodyFault::kNotJSON:
    case BodyFault::kNotObject: break;
  }
  return not_json;
}

Middleware RefuseDeepJSON() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      if (IsJSONMediaType(req.Header("Content-Type"))) {
        if (auto body = req.ReadBody(); body && !JSONDepthWithin(*body)) {
          JSONError(res, 400, kJSONTooDeep);
          return;
        }
      }
      next(req, res);
    };
  };
}

namespace {

using Node = ArrayBounds::Node;
using ojson = nlohmann::ordered_json;

std::string Folded(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool HasType(const ojson& schema, std::string_view want) {
  auto type = schema.find("type");
  if (type == schema.end()) return false;
  if (type->is_string()) return type->get_ref<const std::string&>() == want;
  if (type->is_array()) return std::find(type->begin(), type->end(), want) != type->end();
  return false;
}

std::optional<int64_t> IntegerOf(const ojson& schema, const char* name) {
  auto it = schema.find(name);
  if (it == schema.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  return static_cast<int64_t>(it->get<double>());
}

// Lays `bound` over what earlier alternatives set (`seen`): an unbounded alternative
// leaves the value unbounded, else the wider bound holds (`wider` picks it), so no
// alternative's valid body is refused.
template <class Wider>
void Widen(bool seen, std::optional<int64_t>& have, std::optional<int64_t> bound, Wider wider) {
  if (!seen) have = bound;
  else if (!bound || !have) have.reset();
  else have = wider(*have, *bound);
}

int64_t Larger(int64_t a, int64_t b) { return std::max(a, b); }
int64_t Smaller(int64_t a, int64_t b) { return std::min(a, b); }

uint8_t TypeBit(std::string_view name) {
  if (name == "string") return ArrayBounds::kString;
  if (name == "integer") return ArrayBounds::kInteger;
  if (name == "number") return ArrayBounds::kNumber;
  if (name == "boolean") return ArrayBounds::kBoolean;
  if (name == "object") return ArrayBounds::kObject;
  if (name == "array") return ArrayBounds::kArray;
  if (name == "null") return ArrayBounds::kNull;
  return ArrayBounds::kAnyType;
}

uint8_t TypeOfValue(const ojson& v) {
  if (v.is_string()) return ArrayBounds::kString;
  if (v.is_number_integer() || v.is_number_unsigned()) return ArrayBounds::kInteger;
  if (v.is_number()) return ArrayBounds::kNumber;
  if (v.is_boolean()) return ArrayBounds::kBoolean;
  if (v.is_object()) return ArrayBounds::kObject;
  if (v.is_array()) return ArrayBounds::kArray;
  return ArrayBounds::kNull;
}

// The component schemas a declaration's "$ref"s name, and the names being read on the
// way to the schema at hand: a record that holds itself, directly or through others, is
// read once, and where it is named again it is taken as a "$ref" that names nothing.
struct Refs {
  static constexpr std::string_view kPrefix = "#/components/schemas/";
  explicit Refs(const ojson* schemas) : components(schemas) {}
  const ojson* components;
  std::vector<std::string> on_the_way{};

  // The component `schema` names by its "$ref", with its name; null when it names none,
  // one the document does not declare, or one being read on the way here.
  const ojson* Follow(const ojson& schema, std::string& name) const {
    if (components == nullptr || !components->is_object()) return nullptr;
    auto ref = schema.find("$ref");
    if (ref == schema.end() || !ref->is_string()) return nullptr;
    const std::string& text = ref->get_ref<const std::string&>();
    if (!std::string_view(text).starts_with(kPrefix)) return nullptr;
    name = text.substr(kPrefix.size());
    if (std::find(on_the_way.begin(), on_the_way.end(), name) != on_the_way.end()) return nullptr;
    auto it = components->find(name);
    if (it == components->end() || !it->is_object()) return nullptr;
    return &*it;
  }
};

// The JSON types `schema` admits: its "type", else the union of its alternatives, else
// the types of the component it names, else the types of its "const" or "enum"; any
// when it says nothing of them.
uint8_t TypesOf(const ojson& schema, Refs& refs) {
  if (!schema.is_object()) return ArrayBounds::kAnyType;
  if (auto mark = schema.find("x-lantix-lenient"); mark != schema.end() && *mark == true) return ArrayBounds::kAnyType;
  if (auto type = schema.find("type"); type != schema.end()) {
    if (type->is_string()) return TypeBit(type->get_ref<const std::string&>());
    if (!type->is_array()) return ArrayBounds::kAnyType;
    uint8_t out = 0;
    for (const auto& t : *type) out |= t.is_string() ? TypeBit(t.get_ref<const std::string&>()) : ArrayBounds::kAnyType;
    return out;
  }
  bool any_alternative = false;
  uint8_t out = 0;
  for (const char* alternatives : {"oneOf", "anyOf"}) {
    if (auto it = schema.find(alternatives); it != schema.end() && it->is_array()) {
      for (const auto& alt : *it) {
        any_alternative = true;
        out |= TypesOf(alt, refs);
      }
    }
  }
  if (any_alternative) return out;
  if (schema.contains("$ref")) {
    std::string name;
    if (const ojson* named = refs.Follow(schema, name)) {
      refs.on_the_way.push_back(std::move(name));
      const uint8_t types = TypesOf(*named, refs);
      refs.on_the_way.pop_back();
      return types;
    }
    // A record this walk does not read: of any type but null (the document's checks
    // hold each component to one).
    return ArrayBounds::kAnyType & ~ArrayBounds::kNull;
  }
  if (auto it = schema.find("const"); it != schema.end()) return TypeOfValue(*it);
  if (auto it = schema.find("enum"); it != schema.end() && it->is_array()) {
    for (const auto& v : *it) out |= TypeOfValue(v);
    return out;
  }
  return ArrayBounds::kAnyType;
}

// The texts a string may be ("enum", "const"), nothing when any; a null among them is
// the null type's, judged as null.
std::optional<std::vector<std::string>> StringValues(const ojson& schema) {
  std::vector<std::string> out;
  if (auto it = schema.find("const"); it != schema.end()) {
    if (!it->is_string()) return std::nullopt;
    out.push_back(it->get<std::string>());
    return out;
  }
  auto it = schema.find("enum");
  if (it == schema.end() || !it->is_array()) return std::nullopt;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
    else if (!v.is_null()) return std::nullopt;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The forms of text the screen knows; any other "format" is its handler's to judge.
std::optional<std::string> FormatOf(const ojson& schema) {
  auto it = schema.find("format");
  if (it == schema.end() || !it->is_string()) return std::nullopt;
  const std::string& f = it->get_ref<const std::string&>();
  if (f == "uuid" || f == "date-time" || f == "ipv4" || f == "ipv6") return f;
  return std::nullopt;
}

// Lays what `schema` says of arrays, strings and numbers over `node`. Declarations are
// the program's own text, so their depth needs no bound beyond the JSON depth the
// parse already keeps.
// `untyped`: a member above is read leniently, so what lies below it is of any type too
// (its bounds still hold).
void Gather(const ojson& schema, Node& node, bool any_case, Refs& refs, bool untyped = false);

// A oneOf with a discriminator whose every record gives the discriminating member one
// text: each record gathered apart, by that text. False (and nothing gathered) for
// any other schema, whose alternatives are laid over one another instead.
bool GatherChoice(const ojson& schema, Node& node, bool any_case, Refs& refs, bool untyped) {
  auto d = schema.find("discriminator");
  auto alts = schema.find("oneOf");
  if (d == schema.end() || !d->is_object() || alts == schema.end() || !alts->is_array() || alts->empty()) return false;
  auto prop = d->find("propertyName");
  if (prop == d->end() || !prop->is_string()) return false;
  const std::string& member = prop->get_ref<const std::string&>();
  std::vector<std::pair<std::string, const ojson*>> records;
  for (const auto& alt : *alts) {
    const ojson* record = &alt;
    std::string name;
    if (const ojson* named = refs.Follow(alt, name)) record = named;
    auto props = record->find("properties");
    if (props == record->end() || !props->is_object()) return false;
    auto own = props->find(member);
    if (own == props->end() || !own->is_object()) return false;
    auto value = own->find("const");
    if (value == own->end() || !value->is_string()) return false;
    records.emplace_back(value->get<std::string>(), &alt);
  }
  node.discriminator = any_case ? Folded(member) : member;
  if (!node.any_choice) node.any_choice = std::make_unique<Node>();
  for (const auto& [value, alt] : records) {
    auto& chosen = node.choices[value];
    if (!chosen) chosen = std::make_unique<Node>();
    Gather(*alt, *chosen, any_case, refs, untyped);
    Gather(*alt, *node.any_choice, any_case, refs, untyped);
  }
  // Every member is kept as it is read, for the record it turns out to be.
  node.open = true;
  return true;
}

void Gather(const ojson& schema, Node& node, bool any_case, Refs& refs, bool untyped) {
  if (!schema.is_object()) return;
  if (auto mark = schema.find("x-lantix-lenient"); mark != schema.end() && *mark == true) untyped = true;
  const uint8_t types = untyped ? ArrayBounds::kAnyType : TypesOf(schema, refs);
  node.types = node.types_seen ? static_cast<uint8_t>(node.types | types) : types;
  node.types_seen = true;
  // A record of the document's components is read where it is named, as if written
  // there (it stays open below: a record keeps the members it does not name).
  {
    std::string name;
    if (const ojson* named = refs.Follow(schema, name)) {
      refs.on_the_way.push_back(std::move(name));
      Gather(*named, node, any_case, refs, untyped);
      refs.on_the_way.pop_back();
    }
  }
  const bool choice = GatherChoice(schema, node, any_case, refs, untyped);
  for (const char* alternatives : {"oneOf", "anyOf", "allOf"}) {
    if (choice && std::string_view(alternatives) == "oneOf") continue;
    if (auto it = schema.find(alternatives); it != schema.end() && it->is_array())
      for (const auto& alt : *it) Gather(alt, node, any_case, refs, untyped);
  }
  if (schema.contains("items") || HasType(schema, "array")) {
    Widen(node.array, node.max_items, IntegerOf(schema, "maxItems"), Larger);
    Widen(node.array, node.min_items, IntegerOf(schema, "minItems"), Smaller);
    node.array = true;
    if (auto items = schema.find("items"); items != schema.end()) {
      if (!node.items) node.items = std::make_unique<Node>();
      Gather(*items, *node.items, any_case, refs, untyped);
    }
  }
  if (auto mark = schema.find(ArrayBounds::kCheckedByHandler); mark != schema.end() && *mark == true)
    node.checked_by_handler = true;
  if (auto mark = schema.find(ArrayBounds::kTypedByHandler); mark != schema.end() && *mark == true)
    node.typed_by_handler = true;
  if (auto mark = schema.find(ArrayBounds::kKeptAsText); mark != schema.end() && *mark == true) node.kept_as_text = true;
  if (schema.contains("maxProperties") || schema.contains("additionalProperties") || HasType(schema, "object")) {
    Widen(node.object, node.max_properties, IntegerOf(schema, "maxProperties"), Larger);
    node.object = true;
  }
  // Whether members it does not name are taken: a free-form object, one that takes
  // others, or a record declared elsewhere.
  {
    auto extra = schema.find("additionalProperties");
    const bool more = extra != schema.end() && (extra->is_object() || *extra == true);
    const bool alternatives = schema.contains("oneOf") || schema.contains("anyOf") || schema.contains("allOf");
    if (schema.contains("properties")) node.listed = true;
    // What is read leniently, or checked by its handler, is the handler's to take as
    // sent: it keeps every member.
    auto checked = schema.find(ArrayBounds::kCheckedByHandler);
    const bool handlers = untyped || (checked != schema.end() && *checked == true);
    if (more || handlers || schema.contains("$ref") ||
        (HasType(schema, "object") && !schema.contains("properties") && !alternatives))
      node.open = true;
  }
  if (auto n = IntegerOf(schema, "x-lantix-max-nodes")) node.max_nodes = node.max_nodes ? std::max(*node.max_nodes, *n) : *n;
  if (auto d = IntegerOf(schema, "x-lantix-max-depth")) node.max_depth = node.max_depth ? std::max(*node.max_depth, *d) : *d;
  if (HasType(schema, "string") || (!schema.contains("type") && StringValues(schema))) {
    Widen(node.string, node.max_length, IntegerOf(schema, "maxLength"), Larger);
    Widen(node.string, node.min_length, IntegerOf(schema, "minLength"), Smaller);
    // What is read leniently takes any text; alternatives take what any of them takes:
    // their valid values together, and the one format they name (two formats, or an
    // alternative of any text, take any text).
    if (!node.string) node.any_text = false;
    if (untyped) {
      node.any_text = true;
    } else if (auto values = StringValues(schema)) {
      if (!node.enumeration) node.enumeration.emplace();
      for (auto& v : *values)
        if (std::find(node.enumeration->begin(), node.enumeration->end(), v) == node.enumeration->end())
          node.enumeration->push_back(std::move(v));
    } else if (auto form = FormatOf(schema)) {
      if (node.format && *node.format != *form) node.any_text = true;
      node.format = std::move(form);
    } else {
      node.any_text = true;
    }
    node.string = true;
  }
  const bool integer = HasType(schema, "integer");
  if (integer || HasType(schema, "number")) {
    Widen(node.numeric, node.minimum, IntegerOf(schema, "minimum"), Smaller);
    Widen(node.numeric, node.maximum, IntegerOf(schema, "maximum"), Larger);
    node.integer = integer && (!node.numeric || node.integer);
    node.numeric = true;
  }
  if (auto props = schema.find("properties"); props != schema.end() && props->is_object())
    for (const auto& [name, sub] : props->items())
      Gather(sub, node.properties[any_case ? Folded(name) : name], any_case, refs, untyped);
  if (auto extra = schema.find("additionalProperties"); extra != schema.end() && extra->is_object()) {
    if (!node.additional) node.additional = std::make_unique<Node>();
    Gather(*extra, *node.additional, any_case, refs, untyped);
  }
}

void List(const Node& node, const std::string& at, std::vector<std::pair<std::string, int64_t>>& out) {
  if (node.array) out.emplace_back(at, node.max_items.value_or(-1));
  for (const auto& [name, sub] : node.properties) List(sub, at.empty() ? name : at + "." + name, out);
  if (node.additional) List(*node.additional, at + ".*", out);
  if (node.items) List(*node.items, at + "[]", out);
  for (const auto& [value, record] : node.choices) List(*record, at, out);
}

void ListValues(const Node& node, const std::string& at, std::vector<ArrayBounds::Value>& out) {
  if (node.string)
    out.push_back({at, "string", node.max_length, {}, {}, node.checked_by_handler, node.min_length,
                   node.any_text ? std::nullopt : node.enumeration, node.any_text ? std::nullopt : node.format});
  if (node.numeric)
    out.push_back({at, node.integer ? "integer" : "number", {}, node.minimum, node.maximum, node.checked_by_handler, {}});
  for (const auto& [name, sub] : node.properties) ListValues(sub, at.empty() ? name : at + "." + name, out);
  if (node.additional) ListValues(*node.additional, at + ".*", out);
  if (node.items) ListValues(*node.items, at + "[]", out);
  for (const auto& [value, record] : node.choices) ListValues(*record, at, out);
}

// "an integer from 1 to 10", "a number of at least 0" …: what a value must be.
std::string RangeText(const Node& n) {
  std::string what = n.integer ? "an integer" : "a number";
  if (n.minimum && n.maximum) return fmt::format("{} from {} to {}", what, *n.minimum, *n.maximum);
  if (n.minimum) return fmt::format("{} of at least {}", what, *n.minimum);
  if (n.maximum) return fmt::format("{} of at most {}", what, *n.maximum);
  return what;
}

// "a string", "a boolean or a string" …: the JSON types a value may be of.
std::string TypesText(uint8_t types) {
  std::vector<const char*> names;
  if (types & ArrayBounds::kString) names.push_back("a string");
  if (types & ArrayBounds::kNumber) names.push_back("a number");
  else if (types & ArrayBounds::kInteger) names.push_back("an integer");
  if (types & ArrayBounds::kBoolean) names.push_back("a boolean");
  if (types & ArrayBounds::kObject) names.push_back("an object");
  if (types & ArrayBounds::kArray) names.push_back("an array");
  if (names.empty()) return "null";
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

// Whether a text has the declared form, and the form in a refusal's words.
bool FitsFormat(const std::string& format, std::string_view v) {
  if (format == "uuid") return IsUUID(v);
  if (format == "date-time") return ParseRFC3339(v).has_value();
  if (format == "ipv4") return v.find(':') == std::string_view::npos && ParseIPAddrNoZone(v).has_value();
  if (format == "ipv6") return v.find(':') != std::string_view::npos && ParseIPAddrNoZone(v).has_value();
  return true;
}
std::string_view FormatText(const std::string& format) {
  if (format == "uuid") return "a valid UUID";
  if (format == "date-time") return "an RFC 3339 time";
  if (format == "ipv4") return "an IPv4 address";
  if (format == "ipv6") return "an IPv6 address";
  return "text of its form";
}

// "one of boost, unboost", "a valid UUID or empty" …: the texts a string may be.
std::string TextsText(const Node& n) {
  std::vector<std::string> what;
  if (n.format) what.emplace_back(FormatText(*n.format));
  bool empty = false;
  std::vector<std::string> values;
  for (const auto& v : n.enumeration.value_or(std::vector<std::string>{})) {
    if (v.empty()) empty = true;
    else values.push_back(v);
  }
  if (!values.empty()) what.push_back(fmt::format("one of {}", fmt::join(values, ", ")));
  if (empty) what.emplace_back("empty");
  return fmt::format("{}", fmt::join(what, " or "));
}

// Whether a number fits `n`: of the type, within the range.
bool FitsInteger(const Node& n, int64_t v) { return (!n.minimum || v >= *n.minimum) && (!n.maximum || v <= *n.maximum); }
bool FitsUnsigned(const Node& n, uint64_t v) {
  if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return FitsInteger(n, static_cast<int64_t>(v));
  // Past every 64-bit column: an integer member always declares a maximum below it.
  return !n.maximum;
}
bool FitsFloat(const Node& n, double v) {
  if (!std::isfinite(v)) return false;
  if (n.integer && std::floor(v) != v) return false;
  if (n.minimum && v < static_cast<double>(*n.minimum)) return false;
  if (n.maximum && v > static_cast<double>(*n.maximum)) return false;
  return true;
}

// Builds the value as nlohmann's own DOM reader does (a repeated member keeps its first
// place and its last value), holding each array to its bound as its items arrive. A
// member its object does not name is walked and not built. With `root` null it only
// counts, for a handler that parses the text itself.
class BoundedReader {
 public:
  BoundedReader(ojson* root, const Node& schema, bool any_case, TooManyItemsWording wording, int64_t max_values)
      : root_(root), schema_(&schema), any_case_(any_case), wording_(wording), max_values_(max_values) {}

  bool null() {
    if (Skipped()) return true;
    if (!OfNull()) return false;
    return Put(nullptr);
  }
  bool boolean(bool v) {
    if (Skipped()) return true;
    if (!OfType(ArrayBounds::kBoolean)) return false;
    return Put(v);
  }
  bool number_integer(ojson::number_integer_t v) {
    if (Skipped()) return true;
    if (!OfType(ArrayBounds::kInteger)) return false;
    const Node* n = Screened(Next());
    if (n && n->numeric && !FitsInteger(*n, v)) return OutOfRange(*n);
    return Put(v);
  }
  bool number_unsigned(ojson::number_unsigned_t v) {
    if (Skipped()) return true;
    if (!OfType(ArrayBounds::kInteger)) return false;
    const Node* n = Screened(Next());
    if (n && n->numeric && !FitsUnsigned(*n, v)) return OutOfRange(*n);
    return Put(v);
  }
  bool number_float(ojson::number_float_t v, const ojson::string_t&) {
    if (Skipped()) return true;
    // A number where an integer is wanted is of its type; a fraction is then out of its
    // range, in the range's words.
    if (!OfType(ArrayBounds::kInteger)) return false;
    const Node* n = Screened(Next());
    if (n && n->numeric && !FitsFloat(*n, v)) return OutOfRange(*n);
    return Put(v);
  }
  bool string(ojson::string_t& v) {
    nul_ = nul_ || HasNUL(v);
    if (Skipped()) return true;
    if (!OfType(ArrayBounds::kString)) return false;
    if (const Node* n = Screened(Next()); n && n->string && (n->max_length || n->min_length)) {
      const size_t chars = CountCharacters(v);
      if (n->max_length && chars > static_cast<size_t>(*n->max_length)) {
        field_ = ValueMember();
        why_ = fmt::format("{}: at most {} characters", field_, *n->max_length);
        out_of_bounds_ = true;
        return false;
      }
      if (n->min_length && chars < static_cast<size_t>(*n->min_length)) {
        field_ = ValueMember();
        why_ = *n->min_length == 1 ? fmt::format("{}: must not be empty", field_)
                                   : fmt::format("{}: at least {} characters", field_, *n->min_length);
        out_of_bounds_ = true;
        return false;
      }
    }
    // The body's own members keep their valid values and forms for their handlers to
    // judge, as their types: each handler checks them in its own words and order (a
    // lookup that names nothing may come first). What lies deeper is held here.
    const Node* n = Screened(Next());
    if (n && n->string && !n->any_text && OwnDepth() >= 2) {
      const bool valid =
          (n->enumeration && std::find(n->enumeration->begin(), n->enumeration->end(), v) != n->enumeration->end()) ||
          (n->format && FitsFormat(*n->format, v));
      if (!valid) {
        field_ = ValueMember();
        why_ = n->format ? fmt::format("invalid {}: must be {}", field_, TextsText(*n))
                         : fmt::format("{}: must be {}", field_, TextsText(*n));
        if (n->format && *n->format == "date-time") why_ = TimeRefusal(why_, v);
        out_of_bounds_ = true;
        return false;
      }
    }
    return Put(std::move(v));
  }
  bool binary(ojson::binary_t&) { return false; }  // JSON text holds none
  bool start_object(std::size_t) {
    if (SkippedOpen()) return true;
    if (!OfType(ArrayBounds::kObject)) return false;
    if (KeptAsText()) return true;
    return Open(false);
  }
  bool key(ojson::string_t& k) {
    nul_ = nul_ || HasNUL(k);
    if (skip_ > 0) return true;
    Frame& top = stack_.back();
    top.key = std::move(k);
    // Members as sent: a repeated name counts again, as a repeated item does.
    if (top.schema && top.schema->max_properties && ++top.items > static_cast<uint64_t>(*top.schema->max_properties)) {
      why_ = fmt::format("{}: at most {} members", Member(), *top.schema->max_properties);
      return false;
    }
    // A member the object does not name is not read by anyone: an array or object it
    // holds is walked (its depth was bounded before the walk) and nothing of it built.
    if (top.schema && top.schema->listed && !top.schema->open && !top.schema->additional &&
        Named(*top.schema, top.key) == nullptr)
      skip_next_ = true;
    // A document kept as its text is walked as an unknown member is, once its type is
    // judged (the first event of its value).
    if (const Node* n = top.schema ? Named(*top.schema, top.key) : nullptr; n && n->kept_as_text) kept_next_ = n;
    return true;
  }
  bool end_object() {
    if (skip_ > 0) return --skip_, true;
    return Close();
  }
  bool start_array(std::size_t) {
    if (SkippedOpen()) return true;
    if (!OfType(ArrayBounds::kArray)) return false;
    if (KeptAsText()) return true;
    return Open(true);
  }
  bool end_array() {
    if (skip_ > 0) return --skip_, true;
    return Close();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool nul() const { return nul_; }
  const std::string& why() const { return why_; }
  const std::string& field() const { return field_; }
  bool out_of_bounds() const { return out_of_bounds_; }
  bool too_many_values() const { return too_many_values_; }

 private:
  struct Frame {
    ojson* value;  // null when only counting
    bool array;
    const Node* schema;  // null: nothing below is bounded
    size_t items = 0;
    std::string key{};
    bool over = false;  // past its bound, counted on to its end (only counting)
    int64_t built_at = 0;  // the values built before this one
    // The members' places by name, once an object has many.
    std::unique_ptr<std::unordered_map<std::string, size_t>> index{};
    // An object of a choice of records read while only counting: built here all the
    // same, to be held to its record once read.
    std::unique_ptr<ojson> own{};
  };

  // Whether the scalar about to arrive belongs to a member that is walked only. A
  // scalar member the declaration does not name is built all the same: some handlers
  // read a flag or a number their declaration leaves out, and a scalar costs one value,
  // counted against the body's bound; an array or object is what can cost many.
  bool Skipped() {
    if (skip_ > 0) return true;
    skip_next_ = false;
    return false;
  }
  bool SkippedOpen() {
    if (kept_next_ && skip_ == 0) return false;
    if (skip_ > 0 || skip_next_) {
      skip_next_ = false;
      ++skip_;
      return true;
    }
    return false;
  }
  // Past its type check, a document kept as text is walked from here on, unbuilt.
  bool KeptAsText() {
    if (!kept_next_) return false;
    kept_next_ = nullptr;
    skip_ = 1;
    return true;
  }
  const Node* Named(const Node& object, const std::string& key) const {
    auto it = any_case_ ? object.properties.find(Folded(key)) : object.properties.find(key);
    return it != object.properties.end() ? &it->second : nullptr;
  }
  // The schema of the value about to arrive (null: nothing bounds it).
  const Node* Next() const {
    if (stack_.empty()) return schema_;
    const Frame& top = stack_.back();
    if (!top.schema) return nullptr;
    if (top.array) return top.schema->items.get();
    if (const Node* n = Named(*top.schema, top.key)) return n;
    return top.schema->additional.get();
  }
  static const Node* Screened(const Node* n) { return n && !n->checked_by_handler ? n : nullptr; }
  // Whether the value about to arrive may be of `type` (a bit of Node::types). The body
  // and its own members are their handler's to judge, in its own words (each handler
  // refuses a member of another type); what lies deeper, the members of an object a
  // handler keeps as it came (a provider's or a channel's configuration) and the items
  // of lists, is held to its declared type here, so that nothing stores such a value
  // or drops it in silence. A member its handler checks is typed by that handler too,
  // and so is what an object or list it checks holds; a value its handler types (a
  // record it decodes) is of a type the handler judges, while what it holds is typed here.
  bool OfType(uint8_t type) {
    if (stack_.size() < 2) return true;
    if (const Node* within = stack_.back().schema; within && within->checked_by_handler) return true;
    const Node* n = Next();
    if (!n || n->checked_by_handler || n->typed_by_handler || (n->types & type) != 0) return true;
    // An integer is a number too.
    if (type == ArrayBounds::kInteger && (n->types & ArrayBounds::kNumber) != 0) return true;
    field_ = ValueMember();
    why_ = fmt::format("{}: must be {}", field_, TypesText(n->types));
    out_of_bounds_ = true;
    return false;
  }
  // A null is refused wherever the declaration does not take one, the body's own
  // members included: a reader would take it for an absent member and drop it in
  // silence, or store it where its read declares none. The body itself is the
  // handler's (not an object: its own words), and so is what lies inside a value its
  // handler checks.
  bool OfNull() {
    if (stack_.empty()) return true;
    if (const Node* within = stack_.back().schema; within && within->checked_by_handler) return true;
    const Node* n = Next();
    if (!n || (n->types & ArrayBounds::kNull) != 0) return true;
    field_ = ValueMember();
    why_ = fmt::format("{}: must not be null", field_);
    out_of_bounds_ = true;
    return false;
  }
  bool OutOfRange(const Node& n) {
    field_ = ValueMember();
    why_ = fmt::format("{}: must be {}", field_, RangeText(n));
    out_of_bounds_ = true;
    return false;
  }
  // The member about to arrive, as "links[3].cost".
  std::string ValueMember() const {
    std::string at = Member();
    if (at == "body") at.clear();
    if (stack_.empty()) return "body";
    const Frame& top = stack_.back();
    if (top.array) return fmt::format("{}[{}]", at.empty() ? "body" : at, top.items);
    return at.empty() ? top.key : at + "." + top.key;
  }

  // Counts one more value built, within the body's bound and those of the free-form
  // objects it lies in; false past one.
  bool Built() {
    if (root_ == nullptr) return true;
    if (++built_ > max_values_) {
      why_ = fmt::format("body: at most {} values", max_values_);
      field_ = "body";
      too_many_values_ = true;
      return false;
    }
    for (size_t at : bounded_) {
      const Frame& f = stack_[at];
      if (f.schema->max_nodes && built_ - f.built_at > *f.schema->max_nodes) {
        field_ = MemberOf(at + 1);
        why_ = fmt::format("{}: at most {} values", field_, *f.schema->max_nodes);
        too_many_values_ = true;
        return false;
      }
    }
    return true;
  }

  // Takes the next value where it belongs (the schema it is read by in `next_`); false
  // past a bound.
  bool Put(ojson&& v) {
    next_ = Slot{};
    // A scalar where a document kept as text is declared is built, for its handler to
    // refuse in its own words.
    kept_next_ = nullptr;
    if (stack_.empty()) {
      if (!Built()) return false;
      if (root_) *root_ = std::move(v);
      next_ = Slot{root_, schema_};
      return true;
    }
    Frame& top = stack_.back();
    if (top.array) {
      ++top.items;
      if (top.schema && top.schema->max_items && top.items > static_cast<uint64_t>(*top.schema->max_items)) {
        if (root_ == nullptr && wording_ != nullptr) {
          // Counted on to the array's end, so that the refusal tells how many were sent.
          top.over = true;
          return true;
        }
        why_ = Refusal(top.items, *top.schema->max_items);
        return false;
      }
      if (!Built()) return false;
      if (top.schema) next_.schema = top.schema->items.get();
      if (top.value) {
        top.value->push_back(std::move(v));
        next_.value = &top.value->back();
      }
      return true;
    }
    if (!Built()) return false;
    next_.schema = Next();
    if (top.value) next_.value = &Member(top, std::move(v));
    return true;
  }
  // Sets the member `top.key` of the object on top: a repeated name keeps its first
  // place and takes the last value. The object's own lookup walks its members one by
  // one, so past a few members an index of the names finds them instead: a body of
  // many members is read in time that grows with its size, not with its square.
  ojson& Member(Frame& top, ojson&& v) {
    auto* members = top.value->get_ptr<ojson::object_t*>();
    constexpr size_t kIndexedFrom = 16;
    if (!top.index && members->size() < kIndexedFrom) {
      ojson& slot = (*top.value)[top.key];
      slot = std::move(v);
      return slot;
    }
    if (!top.index) {
      top.index = std::make_unique<std::unordered_map<std::string, size_t>>();
      for (size_t i = 0; i < members->size(); ++i) top.index->emplace((members->begin() + i)->first, i);
    }
    if (auto it = top.index->find(top.key); it != top.index->end()) {
      ojson& slot = (members->begin() + it->second)->second;
      slot = std::move(v);
      return slot;
    }
    top.index->emplace(top.key, members->size());
    members->ojson::object_t::Container::emplace_back(top.key, std::move(v));
    return members->back().second;
  }
  bool Open(bool array) {
    if (!Put(array ? ojson::array() : ojson::object())) return false;
    // The record an object of a choice is walked again as.
    if (record_next_) {
      next_.schema = record_next_;
      record_next_ = nullptr;
    }
    stack_.push_back(Frame{next_.value, array, next_.schema, 0, {}, false, built_ - 1});
    if (Frame& top = stack_.back(); !top.value && !array && top.schema && !top.schema->choices.empty()) {
      top.own = std::make_unique<ojson>(ojson::object());
      top.value = top.own.get();
    }
    if (root_ != nullptr) {
      for (size_t at : bounded_) {
        const Frame& f = stack_[at];
        if (f.schema->max_depth && static_cast<int64_t>(stack_.size() - at) > *f.schema->max_depth) {
          field_ = MemberOf(at + 1);
          why_ = fmt::format("{}: at most {} levels deep", field_, *f.schema->max_depth);
          too_many_values_ = true;
          return false;
        }
      }
      if (const Node* n = stack_.back().schema; n && (n->max_nodes || n->max_depth)) bounded_.push_back(stack_.size() - 1);
    }
    return true;
  }
  bool Close() {
    if (stack_.back().over) {
      why_ = Refusal(stack_.back().items, *stack_.back().schema->max_items);
      return false;
    }
    // The fewest items, as the valid values, of a list below the body's own members.
    if (const Frame& top = stack_.back(); top.array && OwnDepth() >= 3 && top.schema &&
                                          !top.schema->checked_by_handler && top.schema->min_items &&
                                          top.items < static_cast<uint64_t>(*top.schema->min_items)) {
      field_ = Member();
      why_ = fmt::format("{}: at least {} item{}", field_, *top.schema->min_items, *top.schema->min_items == 1 ? "" : "s");
      out_of_bounds_ = true;
      return false;
    }
    if (const Frame& top = stack_.back(); !top.array && top.value && top.schema && !top.schema->choices.empty() &&
                                          !HeldToItsRecord(top))
      return false;
    if (!bounded_.empty() && bounded_.back() == stack_.size() - 1) bounded_.pop_back();
    stack_.pop_back();
    return true;
  }
  // An object of a choice of records, once read, is walked again as the record its
  // discriminating member names, where it lies (below the frames above it), so that
  // it is held to what that record declares and to nothing another one does. One whose
  // member names no record is held to them all laid over one another (a null there is
  // refused as every record refuses it), and its handler refuses the rest in its own
  // words.
  bool HeldToItsRecord(const Frame& top) {
    const Node& choice = *top.schema;
    const ojson* named = nullptr;
    for (auto it = top.value->begin(); it != top.value->end(); ++it)
      if ((any_case_ ? Folded(it.key()) : it.key()) == choice.discriminator) named = &it.value();
    const Node* record = choice.any_choice.get();
    if (named != nullptr && named->is_string())
      if (auto it = choice.choices.find(named->get_ref<const std::string&>()); it != choice.choices.end())
        record = it->second.get();
    if (record == nullptr) return true;
    BoundedReader again(nullptr, *record, any_case_, wording_, max_values_);
    for (size_t i = 0; i + 1 < stack_.size(); ++i) {
      const Frame& f = stack_[i];
      again.stack_.push_back(Frame{nullptr, f.array, f.schema, f.items, f.key, false, 0});
    }
    // The object is that frame's last item again.
    if (!again.stack_.empty() && again.stack_.back().array) --again.stack_.back().items;
    again.record_next_ = record;
    if (Walk(*top.value, again)) return true;
    why_ = again.why_;
    field_ = again.field_;
    out_of_bounds_ = again.out_of_bounds_;
    too_many_values_ = again.too_many_values_;
    return false;
  }
  // Hands `v` to `r` as the parser would have.
  static bool Walk(const ojson& v, BoundedReader& r) {
    switch (v.type()) {
      case ojson::value_t::null: return r.null();
      case ojson::value_t::boolean: return r.boolean(v.get<bool>());
      case ojson::value_t::number_integer: return r.number_integer(v.get<ojson::number_integer_t>());
      case ojson::value_t::number_unsigned: return r.number_unsigned(v.get<ojson::number_unsigned_t>());
      case ojson::value_t::number_float: {
        ojson::string_t text;
        return r.number_float(v.get<ojson::number_float_t>(), text);
      }
      case ojson::value_t::string: {
        ojson::string_t text = v.get<ojson::string_t>();
        return r.string(text);
      }
      case ojson::value_t::object: {
        if (!r.start_object(v.size())) return false;
        for (auto it = v.begin(); it != v.end(); ++it) {
          ojson::string_t key = it.key();
          if (!r.key(key) || !Walk(it.value(), r)) return false;
        }
        return r.end_object();
      }
      case ojson::value_t::array: {
        if (!r.start_array(v.size())) return false;
        for (const auto& item : v)
          if (!Walk(item, r)) return false;
        return r.end_array();
      }
      default: return true;
    }
  }
  std::string Refusal(uint64_t sent, int64_t bound) const {
    return wording_ != nullptr ? wording_(Member(), sent, bound) : fmt::format("{}: at most {} items", Member(), bound);
  }
  // The member of the array or object on top, as "links[3].srlg_ids" ("body" for the
  // body itself).
  std::string Member() const { return MemberOf(stack_.size()); }
  // How deep the walk is counted from the body's own members: a body that is a list
  // (a rule's bindings, a batch of records) has its items' members as its own, which
  // their handler judges in its own words as it does an object body's.
  size_t OwnDepth() const { return !stack_.empty() && stack_.front().array ? stack_.size() - 1 : stack_.size(); }
  // The same of the frame `depth` levels down from the body (1: the body).
  std::string MemberOf(size_t depth) const {
    std::string out;
    for (size_t i = 1; i < depth; ++i) {
      const Frame& parent = stack_[i - 1];
      if (parent.array) out += fmt::format("[{}]", parent.items - 1);
      else out += (out.empty() ? "" : ".") + parent.key;
    }
    return out.empty() ? "body" : out;
  }

  struct Slot {
    ojson* value = nullptr;
    const Node* schema = nullptr;
  };
  ojson* root_;
  const Node* schema_;
  bool any_case_;
  TooManyItemsWording wording_;
  int64_t max_values_;
  Slot next_;
  std::vector<Frame> stack_;
  std::vector<size_t> bounded_;  // the frames of free-form objects with bounds of their own
  int64_t built_ = 0;
  int skip_ = 0;             // levels open inside a member that is walked only
  bool skip_next_ = false;   // the next value is such a member's
  const Node* kept_next_ = nullptr;  // the next value is a document kept as its text
  const Node* record_next_ = nullptr;  // the next object is walked again as this record
  bool nul_ = false;
  bool out_of_bounds_ = false;
  bool too_many_values_ = false;
  std::string why_;
  std::string field_;
};

}  // namespace

namespace {

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  return i;
}

// The end of the string that opens at `i` (one past its closing quote).
size_t StringEnd(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// The end of the value that starts at `i`.
size_t ValueEnd(std::string_view t, size_t i) {
  if (i >= t.size()) return std::string_view::npos;
  if (t[i] == '"') return StringEnd(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = StringEnd(t, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' && t[i] != '\r' &&
         t[i] != '\n')
    ++i;
  return i;
}

}  // namespace

std::optional<std::string_view> MemberText(std::string_view t, std::string_view name) {
  std::optional<std::string_view> found;
  // The reader skips a byte-order mark that opens the text, and so does the scan.
  size_t i = SkipSpace(t, t.starts_with("\xEF\xBB\xBF") ? 3 : 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i = SkipSpace(t, i + 1);
  if (i < t.size() && t[i] == '}') return std::nullopt;
  while (i < t.size() && t[i] == '"') {
    const size_t key_end = StringEnd(t, i);
    if (key_end == std::string_view::npos) return std::nullopt;
    std::string_view key = t.substr(i + 1, key_end - i - 2);
    bool same = key == name;
    if (!same && key.find('\\') != std::string_view::npos) {
      // An escaped name reads as the text it stands for.
      const ojson k = ojson::parse(t.substr(i, key_end - i), nullptr, false);
      same = k.is_string() && k.get_ref<const std::string&>() == name;
    }
    i = SkipSpace(t, key_end);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = SkipSpace(t, i + 1);
    const size_t end = ValueEnd(t, i);
    if (end == std::string_view::npos) return std::nullopt;
    if (same) found = t.substr(i, end - i);
    i = SkipSpace(t, end);
    if (i < t.size() && t[i] == ',') i = SkipSpace(t, i + 1);
    else break;
  }
  return found;
}

size_t CountCharacters(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::shared_ptr<const ArrayBounds> ArrayBounds::FromSchema(std::string_view schema_text, bool any_case,
                                                           const nlohmann::ordered_json* components) {
  if (schema_text.empty()) return nullptr;
  const ojson schema = ojson::parse(schema_text, nullptr, false);
  if (schema.is_discarded()) return nullptr;
  auto out = std::make_shared<ArrayBounds>();
  out->any_case_ = any_case;
  Refs refs(components);
  Gather(schema, out->root_, any_case, refs);
  // The body itself is the handler's to judge (not an object: its own words).
  out->root_.types = kAnyType;
  if (out->root_.max_nodes) out->max_values_ = *out->root_.max_nodes;
  out->root_.max_nodes.reset();
  return out;
}

std::vector<std::pair<std::string, int64_t>> ArrayBounds::Arrays() const {
  std::vector<std::pair<std::string, int64_t>> out;
  List(root_, "", out);
  return out;
}

std::vector<ArrayBounds::Value> ArrayBounds::Values() const {
  std::vector<Value> out;
  ListValues(root_, "", out);
  return out;
}

BodyFault ReadBoundedJSONText(std::string_view text, const ArrayBounds& bounds, nlohmann::ordered_json* out,
                              std::string* why, TooManyItemsWording wording, std::string* field) {
  if (!JSONDepthWithin(text)) return BodyFault::kTooDeep;
  BoundedReader reader(out, bounds.root(), bounds.any_case(), wording, bounds.max_values());
  const bool ok = ojson::sax_parse(text, &reader, ojson::input_format_t::json, true);
  auto fail = [&](BodyFault f) {
    if (out) *out = nullptr;
    return f;
  };
  if (!reader.why().empty()) {
    if (why) *why = reader.why();
    if (reader.too_many_values()) {
      if (field) *field = reader.field();
      return fail(BodyFault::kTooManyValues);
    }
    if (!reader.out_of_bounds()) return fail(BodyFault::kTooManyItems);
    if (field) *field = reader.field();
    return fail(BodyFault::kOutOfBounds);
  }
  if (!ok) return fail(BodyFault::kNotJSON);
  if (out && !out->is_object()) return BodyFault::kNotObject;
  if (reader.nul()) return BodyFault::kNULText;
  return BodyFault::kNone;
}

BodyFault ReadBoundedJSONBody(const Request& req, const ArrayBounds& bounds, bool keep, std::string* why,
                              TooManyItemsWording wording, std::string* field) {
  auto body = req.ReadBody();
  if (!body) return BodyFault::kTooLarge;
  if (!keep) return ReadBoundedJSONText(*body, bounds, nullptr, why, wording, field);
  auto parsed = std::make_shared<ojson>();
  const BodyFault f = ReadBoundedJSONText(*body, bounds, parsed.get(), why, wording, field);
  if (f == BodyFault::kNone) req.parsed_body = std::move(parsed);
  return f;
}

}  // namespace lantix::api::httpd
