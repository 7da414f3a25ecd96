// The one reader of JSON request bodies. Every endpoint that takes a JSON body reads
// it here, so that a body nested too deeply, or one whose text cannot be stored,
// is refused the same way everywhere before any value is built from it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/httpd/http.h"

namespace lantix::api::httpd {

enum class BodyFault {
  kNone,
  kTooLarge,   // the body passed its limit and was not kept: 413
  kTooDeep,    // arrays or objects nest past kMaxJSONDepth: 400 kJSONTooDeep
  kNotJSON,    // not JSON text: 400 in the endpoint's own words
  kNotObject,  // JSON, but not an object: 400 in the endpoint's own words
  kNULText,    // a string or key holds a NUL character, which no stored text can: 400
  kTooManyItems,  // an array holds more items than its declaration allows: 400 naming it
  kOutOfBounds,   // a value of another JSON type, a string longer or shorter, or a number
                  // outside the range or not of the type, than its declaration allows:
                  // 400 VALIDATION_ERROR naming it
  kTooManyValues,  // what would be built of the body holds more values, or nests deeper,
                   // than its declaration allows: 400 naming the member
};

// The most values built of one body whose declaration names no bound of its own
// ("x-lantix-max-nodes" on the body's schema). Members a declaration does not name are
// walked without being built, so this bounds what a body can cost whatever its shape:
// a built value takes some tens of bytes, and a body of the size limit holds millions.
inline constexpr int64_t kDefaultBodyValues = 250000;

// Reads the body as one JSON object into `out`. `allow_empty`: a body of white space
// only reads as {}. At most kDefaultBodyValues values are built (kTooManyValues past it).
BodyFault ReadJSONBody(const Request& req, nlohmann::ordered_json& out, bool allow_empty = false);
// The same rules over a text already in hand (a body read earlier, a websocket frame).
BodyFault ReadJSONText(std::string_view text, nlohmann::ordered_json& out, bool allow_empty = false);

inline constexpr std::string_view kNULTextMessage = "JSON text must not contain NUL characters";

// The status and message a fault is answered with; `not_json` is the endpoint's own
// message for kNotJSON and kNotObject.
int BodyFaultStatus(BodyFault f);
std::string_view BodyFaultMessage(BodyFault f, std::string_view not_json);

// Refuses, before the endpoint runs, a body sent as JSON (a media type of
// "application/json" or one ending in "+json") that nests past kMaxJSONDepth: 400
// "JSON nested too deeply". Endpoints that look a resource up before they read the
// body then answer the same as those that read it first. Other bodies pass untouched
// (uploads are not JSON); the endpoint's own reader keeps the same bound for them.
Middleware RefuseDeepJSON();

// The bounds of a declared body, read once from its JSON Schema text: the most items
// each array may hold ("maxItems"), the most members of a map ("maxProperties", refused
// as kTooManyItems: "<member>: at most N members"), the most characters of each string ("maxLength",
// counted as the database counts them: code points of UTF-8; and the fewest,
// "minLength"), the valid values ("enum", "const") and form ("format": uuid, date-time,
// ipv4, ipv6) of each string, the fewest items of each array ("minItems"), the range
// of each integer ("minimum", "maximum"; a fraction for an integer is out of it) and the JSON type of each value below the body's own members
// ("type", "const", "enum"; the body's members are typed by their handlers, but for
// null; a member marked "x-lantix-lenient", and all below it, is of any type).
//
// Null is a value of its own type: it passes only where the declaration takes it
// ("type" naming "null", an alternative of that type, or no type at all), at every
// level, the body's own members included.
//
// A "$ref" to "#/components/schemas/NAME" is read as the component the document
// declares under NAME (`components`), as if it were written where it is named. A record
// that holds itself, directly or through others, is read once: where it is named again,
// as where a "$ref" names nothing the document declares, the value is taken as a record
// of any type but null whose members are not looked into.
//
// An object that names its members ("properties") and takes no others
// ("additionalProperties" absent or false) has the arrays and objects of members it
// does not name walked without being built: an unknown member is ignored, whatever it
// holds, and costs one value at most (a scalar is built, as some handlers read one
// their declaration leaves out). What is read leniently or checked by its handler, and
// a record named by "$ref", keeps every member.
// A free-form object the server reads bounds what is built of it with
// "x-lantix-max-nodes" (values, itself included) and "x-lantix-max-depth" (levels of
// nesting, itself the first); the body's schema bounds the whole body's values with
// "x-lantix-max-nodes" (kDefaultBodyValues when it names none).
// Alternatives (oneOf, anyOf, allOf) are laid over one another, each bound keeping the
// widest any of them allows: a member named in any alternative is held to what that
// alternative declares of it. A oneOf with a "discriminator" whose every record gives
// that member one value ("const") is a choice instead: an object of it is held to the
// one record its member names and to nothing another record declares (one that names
// no record, or none of that member's type, is held to them all laid over one another,
// and its handler refuses it in its own words).
class ArrayBounds {
 public:
  // The JSON types of a value, as bits of Node::types.
  static constexpr uint8_t kString = 1, kInteger = 2, kNumber = 4, kBoolean = 8, kObject = 16, kArray = 32,
                           kNull = 64, kAnyType = 0xff;

  struct Node {
    bool array = false;
    std::optional<int64_t> max_items{};  // nothing: the schema sets no bound
    std::optional<int64_t> min_items{};  // the fewest items ("minItems")
    // An object's most members ("maxProperties", a map keyed by the caller).
    bool object = false;
    std::optional<int64_t> max_properties{};
    bool string = false;
    std::optional<int64_t> max_length{}, min_length{};
    // The texts a string may be, unless `any_text`: one of its valid values ("enum",
    // "const") or one of its declared "format" ("uuid", "date-time", "ipv4", "ipv6");
    // alternatives take what any of them takes.
    bool any_text = true;
    std::optional<std::vector<std::string>> enumeration{};
    std::optional<std::string> format{};
    // The JSON types the schema allows (kAnyType: any, null included).
    uint8_t types = kAnyType;
    bool types_seen = false;
    // A number: `integer` when every alternative that takes a number takes only
    // integers; the range holds either way.
    bool numeric = false;
    bool integer = false;
    std::optional<int64_t> minimum{}, maximum{};
    // The handler holds this value to its bounds itself, in its own words (the schema's
    // kCheckedByHandler): the screen leaves it alone.
    bool checked_by_handler = false;
    // The handler judges this value's own JSON type, in its own words (the schema's
    // kTypedByHandler); what the value holds is screened as declared.
    bool typed_by_handler = false;
    // An object whose members are named (`listed`) and that takes no others (not
    // `open`): a member it does not name is walked, never built.
    bool listed = false, open = false;
    // What may be built of a free-form object: its values and its levels.
    std::optional<int64_t> max_nodes{}, max_depth{};
    // A document its handler keeps and answers as its text ("x-lantix-kept-as-text"):
    // walked and held to its type, never built (MemberText hands the text on).
    bool kept_as_text = false;
    std::map<std::string, Node, std::less<>> properties{};
    std::unique_ptr<Node> additional{};  // members not named in `properties`
    std::unique_ptr<Node> items{};       // each item of an array
    // A choice of records by the text of one member (a oneOf with a "discriminator"):
    // each record by that member's value. The object keeps every member as it is
    // read; once read, it is held to the record its member names.
    std::string discriminator{};
    std::map<std::string, std::unique_ptr<Node>, std::less<>> choices{};
    // The records laid over one another, for an object whose member names none.
    std::unique_ptr<Node> any_choice{};
  };

  // The schema key of a string or number whose handler holds it to its declared bounds
  // in its own words, so the screen leaves it alone.
  static constexpr std::string_view kCheckedByHandler = "x-lantix-checked-by-handler";
  // The schema key of a value whose own JSON type its handler judges (a record of a list
  // the handler decodes one by one), while its members are held to their declarations.
  static constexpr std::string_view kTypedByHandler = "x-lantix-typed-by-handler";
  // The schema key of a member whose value the handler keeps as its JSON text.
  static constexpr std::string_view kKeptAsText = "x-lantix-kept-as-text";

  // Nothing when the schema declares no bound (or is not JSON). `any_case`: member
  // names are matched without regard to case, as a reader that takes "Operations"
  // and "operations" alike reads them. `components`: the document's component schemas
  // by name (a JSON object), which the schema's "$ref"s are read from; none (or a name
  // it lacks) leaves a "$ref" an open record.
  static std::shared_ptr<const ArrayBounds> FromSchema(std::string_view schema_text, bool any_case = false,
                                                       const nlohmann::ordered_json* components = nullptr);

  const Node& root() const { return root_; }
  // The most values built of one body.
  int64_t max_values() const { return max_values_; }
  bool any_case() const { return any_case_; }
  // Each array with its bound (-1: none), by member path ("links[].srlg_ids").
  std::vector<std::pair<std::string, int64_t>> Arrays() const;
  // Each bounded string and number by member path: {path, kind ("string",
  // "integer", "number"), bounds}; a bound not set is nothing.
  struct Value {
    std::string at;
    std::string kind;
    std::optional<int64_t> max_length{}, minimum{}, maximum{};
    bool checked_by_handler = false;
    std::optional<int64_t> min_length{};
    std::optional<std::vector<std::string>> enumeration{};
    std::optional<std::string> format{};
  };
  std::vector<Value> Values() const;

 private:
  Node root_;
  bool any_case_ = false;
  int64_t max_values_ = kDefaultBodyValues;
};

// ReadJSONText with each array held to `bounds` while it is walked: at the first item
// past an array's bound the parse stops (nothing more is built) and the answer is
// kTooManyItems, with `*why` "<member>: at most N items". A string or number that
// breaks its bound stops it the same way with kOutOfBounds, `*why` naming the member
// and its bound and `*field` (when given) the member. The bound counts the items
// as sent, duplicates included. With `out` null nothing is built: the text is only
// judged (kNotObject is then not told apart).
//
// `wording`, when given, words the refusal instead: it gets the member, the items sent
// and the bound. Only counting (`out` null), the array past its bound is counted to its
// end (nothing is built, so that costs no memory) and `sent` is its true length; when
// building, the parse stops at the first item past it and `sent` is the bound plus one.
using TooManyItemsWording = std::string (*)(std::string_view member, uint64_t sent, int64_t bound);
BodyFault ReadBoundedJSONText(std::string_view text, const ArrayBounds& bounds, nlohmann::ordered_json* out,
                              std::string* why, TooManyItemsWording wording = nullptr, std::string* field = nullptr);
// The same over a request's body. With `keep`, a body that passes is kept on the
// request, so that the handler's ReadJSONBody takes it as parsed instead of parsing it
// again; without, the body is only judged (for a handler that parses it itself).
BodyFault ReadBoundedJSONBody(const Request& req, const ArrayBounds& bounds, bool keep, std::string* why,
                              TooManyItemsWording wording = nullptr, std::string* field = nullptr);

// The text of the member `name` of the JSON object `object_text` (the last one when
// the name repeats, as a reader takes it), as sent; nothing when the object has none
// or the text is not an object. A byte-order mark and white space before the object are
// skipped, as the reader skips them. The text must be JSON the walk accepted: it is only
// scanned, nothing is built of it.
std::optional<std::string_view> MemberText(std::string_view object_text, std::string_view name);

// The characters of UTF-8 text as the database counts them (code points).
size_t CountCharacters(std::string_view s);

}  // namespace lantix::api::httpd
