// What one endpoint takes and answers, declared once beside its handler: its path
// and query parameters (type, whether required, valid values, default, bounds), its
// request body and its answers. The handler reads its input only through `Input`,
// which checks every name against the declaration and refuses a value that breaks
// it, and the API description is made from the same declarations, so what is read
// and what is documented cannot differ.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/httpd/http.h"
#include "internal/api/httpd/json_body.h"

namespace lantix::api::httpd {

enum class ParamType {
  kString,
  kUUID,      // a record's ID (hyphenated)
  kInteger,
  kNumber,
  kBoolean,   // "true" or "false"
  kDateTime,  // RFC 3339
  kUUIDList,  // IDs separated by commas
  kList,      // texts separated by commas
  kIPAddress,  // an IPv4 or IPv6 address, without a zone
  kPrefix,     // an address prefix ("address/length") or a single address
  kUUIDForms,  // a UUID in any usual text form: hyphenated, braced, "urn:uuid:" or 32 bare digits
  kUUIDFormsList,  // UUIDs in any of those forms, separated by commas
};

enum class ParamIn { kQuery, kPath };

struct Param {
  std::string name{};
  ParamType type = ParamType::kString;
  std::string description{};
  bool required = false;
  // The valid values (empty: any of the type).
  std::vector<std::string> enumeration{};
  // What an absent parameter reads as ("" for none), as text.
  std::string default_value{};
  std::optional<int64_t> minimum{}, maximum{};
  // A value outside the parameter's form is read instead of refused: a number that
  // does not parse or is below the minimum reads as the default, one above the maximum
  // as the maximum (the paging parameters); any other lenient parameter says how in
  // `lenient_reads_as`. Every parameter that is not lenient refuses such a value.
  bool lenient = false;
  // What a value outside the form reads as, as the document states it beside the form
  // (x-lantix-lenient); "" for a lenient number, whose default and bounds say it.
  std::string lenient_reads_as{};
  // The refusal of a required parameter that is absent ("" for "<name> query
  // parameter is required").
  std::string missing{};
  // The refusal of a value that breaks the type, the valid values or the bounds (""
  // for a message naming the parameter and what it must be).
  std::string invalid{};
  std::string example{};
  ParamIn in = ParamIn::kQuery;
  // The handler checks the value's form itself, in its own words or only where the
  // value decides (of the request scope's parameters only the first given counts), so
  // the screen below leaves it alone.
  bool checked_by_handler = false;
  // The most items a list (kUUIDList, kList) may hold as sent, duplicates included;
  // past it the screen answers 400 "<name>: at most N items", whoever reads it.
  std::optional<int64_t> max_items{};
  // Required on the rows of the declaration whose path has no parameter of this name
  // (a row under /areas/{areaID} takes its scope from the path instead).
  std::string required_unless_path{};
  // An empty value (`?name=`) is a value outside the form, refused as one, instead of
  // reading as absent (a parameter that must hold its form whenever it is present).
  bool empty_refused = false;
  // A prefix (kPrefix) whose address has bits set past its length reads as its
  // network, those bits cleared (the handler matches by network), instead of being
  // refused naming the parameter: no prefix reaches a store in a form its column
  // cannot read.
  bool host_bits_read_as_network = false;
  // The form the document states for a text its handler checks in its own words
  // (checked_by_handler only: the screen holds no pattern), as a regular expression.
  std::string pattern{};
};

// One success answer.
struct Answer {
  int status = 200;
  std::string description{};
  // JSON Schema text of the body ("" for none, as for 204).
  std::string schema{};
  std::string media_type = "application/json";
};

// Which of the request deadlines (api.request_timeouts) bounds a route once it is read.
enum class Deadline {
  kLane,         // health, version and local sign-in: the lane's own short deadline
  kReads,        // an ordinary read
  kWrites,       // an ordinary write
  kReports,      // a whole-network report or diagnosis
  kSimulations,  // a what-if
  kExports,      // a device, drawing or backup export
  kImports,      // an upload that is read whole (icon packs, ROAs, restores)
};

// Whether every statement of a route only reads, whatever its method.
enum class Access { kReadsOnly, kWrites };

// What a route may hold, part of its declaration: the workers it runs on (and with
// them its share, its line and the heavy budget), its deadline, and whether it only
// reads. A route that only reads gives up on a lock after api.read_lock_timeout and
// its statements run in read-only transactions, so a write it was not declared for
// fails instead of happening. There is no default: each declaration says it.
class Holds {
 public:
  constexpr Holds(WorkKind kind, Deadline deadline, Access access)
      : kind_(kind), deadline_(deadline), reads_only_(access == Access::kReadsOnly) {}
  constexpr WorkKind kind() const { return kind_; }
  constexpr Deadline deadline() const { return deadline_; }
  constexpr bool reads_only() const { return reads_only_; }

 private:
  WorkKind kind_;
  Deadline deadline_;
  bool reads_only_;
};

// The usual ones.
inline constexpr Holds kStoreRead{WorkKind::kStore, Deadline::kReads, Access::kReadsOnly};
inline constexpr Holds kStoreWrite{WorkKind::kStore, Deadline::kWrites, Access::kWrites};
// A read of the store on behalf of a write's method (a POST that only looks).
inline constexpr Holds kStoreWriteDeadlineRead{WorkKind::kStore, Deadline::kWrites, Access::kReadsOnly};

// The names the served document and the route sweep use.
std::string_view WorkKindName(WorkKind k);
std::string_view DeadlineName(Deadline d);

struct Endpoint {
  // What the route may hold; first, so that no declaration can leave it out.
  Holds holds;
  std::string summary{};
  std::string description{};
  std::vector<Param> params{};
  // JSON Schema text of the request body; "" when the endpoint reads none.
  std::string body{};
  std::string body_example{};  // one example request, JSON text
  std::string body_media_type = "application/json";
  bool body_optional = false;
  // The handler parses the body's text itself (a parser of its own, not ReadJSONBody):
  // the screen then only counts the body's lists and builds no value of it.
  bool body_read_as_text = false;
  // Words the refusal of a body list past its bound where the endpoint has its own
  // text for it (nothing: "<member>: at most N items"); see ReadBoundedJSONText.
  std::string (*too_many_items)(std::string_view member, uint64_t sent, int64_t bound) = nullptr;
  std::vector<Answer> answers{};
  // The statuses of the endpoint's own refusals (400, 404, 409, 500, 503 …); what the
  // route's group and guards add (401, 403, 413, 429) comes from the route table.
  std::vector<int> errors{};
  // How the endpoint words a refusal (the SCIM routes answer in SCIM's error shape);
  // null for the API's error body.
  void (*refuse)(Response& res, int status, std::string_view message) = nullptr;
  // The handler reads the body's member names without regard to case (SCIM's rule), so
  // the screen holds "operations" to the bound of "Operations".
  bool body_members_any_case = false;

  const Param* Find(std::string_view name, ParamIn in) const;
};

// Parameter lists put together: `Params(kScope(), {{.name = "x"}})`.
std::vector<Param> Params(std::initializer_list<std::vector<Param>> parts);
// A path parameter (a record's ID unless `type` says otherwise).
Param PathParam(std::string name, std::string description, ParamType type = ParamType::kUUID);

// JSON Schema texts for declarations.
std::string Ref(std::string_view component);  // {"$ref":"#/components/schemas/<component>"}
std::string ArrayOf(std::string_view item_schema);
// The list envelope {"data":[item…],"total","limit","offset"} of one list, with the
// members `extra_properties` (JSON text, `"a":{…}`) beside them and `extra_required`
// among the names it always has. Each list's envelope is a type of its own: the
// document declares it once as the component `name` (e.g. "DevicePage") and refers to
// it, so a generated client names each list and parses its rows as their own type.
std::string PageOf(std::string_view name, std::string_view item_schema, std::string_view extra_properties = "",
                   std::initializer_list<std::string_view> extra_required = {});
// The member of a schema that names the component the document declares it as.
inline constexpr std::string_view kComponentKey = "x-lantix-component";
// An object with its properties given as JSON text (`"a":{…},"b":{…}`) and the names
// it always has.
std::string Object(std::string_view properties, std::initializer_list<std::string_view> required = {});
// {"message": "..."}, what many writes answer.
std::string MessageSchema();

// `s` without the white space at either end.
std::string Trim(std::string_view s);
// The items of a comma-separated list, each trimmed; empty items are dropped.
std::vector<std::string> SplitList(std::string_view s);

// The items of a comma-separated list as SplitList counts them, without copying any.
size_t CountListItems(std::string_view s);
// "<name>: at most N items" when `p` is a list holding more than its max_items.
std::string CheckListBound(const Param& p, std::string_view value);

// The network of an address prefix ("198.18.0.0/16" for "198.18.0.1/16"); a single
// address, or a text that is no prefix, as it stands.
std::string PrefixNetwork(std::string_view text);
// Whether an address prefix has bits set past its length (a single address has none).
bool HasHostBits(std::string_view text);

// The message of a value that breaks `p` ("" when it fits, and always for a lenient
// parameter). A list's empty item breaks it.
std::string CheckParam(const Param& p, std::string_view value);
// What the document says a lenient parameter reads a value outside its form as.
std::string LenientReading(const Param& p);
// The default refusal texts.
std::string MissingMessage(const Param& p);
// Whether `text` is a UUID in one of its usual text forms (kUUIDForms).
bool IsUUIDInAnyForm(std::string_view text);

// What a request must meet before its handler runs: every declared query parameter
// sent with a value is of its declared type, one of its valid values and within its
// bounds, and a list holds no empty item. A value outside them is the caller's error,
// answered 400 naming it, so that no mistyped filter is silently dropped and no text
// reaches the database in a form its column cannot read. Lenient parameters are left
// alone (the document says what they read such a value as), and so are those whose
// handler checks them in its own words, and path parameters (a handler answers an ID
// that names nothing, whatever its form). An empty value reads as absent, as the
// document states of each optional query parameter.
//
// Every list is held to its declared bound as sent: a query list to its max_items,
// whatever else checks it, and each array of a JSON body to the "maxItems" its schema
// gives. The body is parsed once, here, with each array counted as it is read, so a
// list past its bound is refused before the rest is built; a body that passes is
// handed to the handler's reader as parsed (json_body.h).
//
// Each string and integer of the body is held the same way to the bounds its schema
// declares (the column that keeps it): a string past its "maxLength", an integer
// outside "minimum"/"maximum" or given as a fraction is the caller's error, answered
// 400 VALIDATION_ERROR naming the member, before any store sees it. Nothing is
// shortened or saturated to fit.
//
// A "$ref" of the body's declaration is read from `components`, the document's
// component schemas by name (ArrayBounds::FromSchema); they are read while the screen
// is made and not kept.
class Screen {
 public:
  explicit Screen(const Endpoint& endpoint, const nlohmann::ordered_json* components = nullptr);
  // False after answering 400 (in the endpoint's error shape).
  bool Admit(const Request& req, Response& res) const;
  // The refusal of the request, "" when it passes; `*field`, when given, is the body
  // member whose value breaks its bound ("" for other refusals).
  std::string Check(const Request& req, std::string* field = nullptr) const;
  // The arrays of the declared body and their bounds (nothing when it has none).
  const ArrayBounds* body_bounds() const { return body_bounds_.get(); }

 private:
  const Endpoint& endpoint_;
  std::shared_ptr<const ArrayBounds> body_bounds_;
};

// A handler's view of its request's parameters through its declaration. Reading a
// name the declaration does not have is a programming error: it throws, and the
// request answers 500, so a handler cannot read what the description leaves out.
class Input {
 public:
  Input(const Request& req, const Endpoint& endpoint);

  const Request& request() const { return req_; }
  const Endpoint& endpoint() const { return endpoint_; }
  const Context& ctx() const { return req_.ctx; }

  // The text of a query parameter as sent; nothing when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // The text as sent, or the declared default (else "") when absent.
  std::string Text(std::string_view name) const;
  // A path parameter.
  std::string Path(std::string_view name) const;
  // A path parameter that only some of the rows the declaration serves have: "" when
  // the declaration has none of that name.
  std::string OptionalPath(std::string_view name) const;
  bool Has(std::string_view name) const { return Query(name).has_value(); }

  // The typed readers: they check the value against the declaration (required, type,
  // valid values, bounds) and are false after answering 400 with its message. An
  // absent parameter leaves `*out` as the default, or unchanged without one; an
  // empty value counts as absent.
  bool Read(Response& res, std::string_view name, std::string* out) const;
  bool Read(Response& res, std::string_view name, int64_t* out) const;
  bool Read(Response& res, std::string_view name, bool* out) const;
  bool Read(Response& res, std::string_view name, std::vector<std::string>* out) const;

  // A body reader's check that the declaration describes a body; throws when not.
  void ExpectBody() const;

 private:
  const Param& Declared(std::string_view name, ParamIn in) const;
  const Request& req_;
  const Endpoint& endpoint_;
};

}  // namespace lantix::api::httpd
