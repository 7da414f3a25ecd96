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
};

// Reads the body as one JSON object into `out`. `allow_empty`: a body of white space
// only reads as {}.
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

// The most items each array of a declared body may hold, read once from the body's
// JSON Schema text (its "maxItems"): a tree of the members that lead to an array.
// Alternatives (oneOf, anyOf, allOf) are laid over one another, an array keeping the
// largest bound any of them allows; "$ref"s are not followed, so a declaration states
// its arrays inline (the document's checks hold it to that).
class ArrayBounds {
 public:
  struct Node {
    bool array = false;
    std::optional<int64_t> max_items{};  // nothing: the schema sets no bound
    std::map<std::string, Node, std::less<>> properties{};
    std::unique_ptr<Node> additional{};  // members not named in `properties`
    std::unique_ptr<Node> items{};       // each item of an array
  };

  // Nothing when the schema declares no array (or is not JSON).
  static std::shared_ptr<const ArrayBounds> FromSchema(std::string_view schema_text);

  const Node& root() const { return root_; }
  // Each array with its bound (-1: none), by member path ("links[].srlg_ids").
  std::vector<std::pair<std::string, int64_t>> Arrays() const;

 private:
  Node root_;
};

// ReadJSONText with each array held to `bounds` while it is parsed: at the first item
// past an array's bound the parse stops (nothing more is built) and the answer is
// kTooManyItems, with `*why` "<member>: at most N items". The bound counts the items
// as sent, duplicates included. With `out` null nothing is built: the text is only
// judged (kNotObject is then not told apart).
//
// `wording`, when given, words the refusal instead: it gets the member, the items sent
// and the bound. Only counting (`out` null), the array past its bound is counted to its
// end (nothing is built, so that costs no memory) and `sent` is its true length; when
// building, the parse stops at the first item past it and `sent` is the bound plus one.
using TooManyItemsWording = std::string (*)(std::string_view member, uint64_t sent, int64_t bound);
BodyFault ReadBoundedJSONText(std::string_view text, const ArrayBounds& bounds, nlohmann::ordered_json* out,
                              std::string* why, TooManyItemsWording wording = nullptr);
// The same over a request's body. With `keep`, a body that passes is kept on the
// request, so that the handler's ReadJSONBody takes it as parsed instead of parsing it
// again; without, the body is only judged (for a handler that parses it itself).
BodyFault ReadBoundedJSONBody(const Request& req, const ArrayBounds& bounds, bool keep, std::string* why,
                              TooManyItemsWording wording = nullptr);

}  // namespace lantix::api::httpd
