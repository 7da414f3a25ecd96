// Request bodies read by the API's one JSON body reader: no crash, no stack overflow,
// no read out of bounds; a body past the nesting bound is refused before a value is
// built, and its verdict agrees with the JSON parser's; an accepted body is an object
// within the bound, holds no NUL character, and writes back to text that reads as
// the same value. The same bytes as a query string go through the query-text rule.
// Read again with a declaration's bounds, a body either passes as the same value with
// every bounded member within its bounds, or is refused naming a member.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/api/httpd/json_body.h"
#include "internal/api/httpd/query_text.h"
#include "internal/base/json_depth.h"

using namespace lantix;
using namespace lantix::api::httpd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Request req;
  req.body = text;
  nlohmann::ordered_json out;
  const BodyFault fault = ReadJSONBody(req, out);
  const bool within = JSONDepthWithin(text);
  if (!within && fault != BodyFault::kTooDeep) abort();
  if (within && fault == BodyFault::kTooDeep) abort();
  if (within) {
    const bool parses = nlohmann::ordered_json::accept(text);
    if (parses != (fault != BodyFault::kNotJSON)) abort();
  }
  if (fault == BodyFault::kNone) {
    if (!out.is_object() || !JSONValueDepthWithin(out)) abort();
    const std::string again = out.dump();
    if (again.find('\0') != std::string::npos) abort();
    if (nlohmann::ordered_json::parse(again) != out) abort();
  }

  // The middleware in front of the endpoints gives the same depth verdict.
  bool reached = false;
  Handler h = RefuseDeepJSON()([&](Request&, Response&) { reached = true; });
  req.headers.Add("Content-Type", "application/json");
  Response res;
  h(req, res);
  if (reached != within) abort();

  // The bounded reader: the same value where it passes, each bound held.
  static const auto bounds = ArrayBounds::FromSchema(
      R"({"type":"object","properties":{"name":{"type":"string","maxLength":3},)"
      R"("n":{"type":"integer","minimum":0,"maximum":10},)"
      R"("ids":{"type":"array","maxItems":2,"items":{"type":"string","maxLength":2}},)"
      R"("m":{"type":"object","maxProperties":2}}})");
  nlohmann::ordered_json bounded;
  std::string why, field;
  const BodyFault held = ReadBoundedJSONText(text, *bounds, &bounded, &why, nullptr, &field);
  if ((held == BodyFault::kTooDeep) != (fault == BodyFault::kTooDeep)) abort();
  if ((held == BodyFault::kTooManyItems || held == BodyFault::kOutOfBounds) && why.empty()) abort();
  if (held == BodyFault::kOutOfBounds && field.empty()) abort();
  if (held == BodyFault::kNone) {
    if (fault != BodyFault::kNone || !bounded.is_object()) abort();
    // What it built is the body's own; a list or an object under a name the schema does
    // not declare is walked and left out, everything else is kept as it came.
    for (const auto& [k, v] : bounded.items())
      if (!out.contains(k) || out[k] != v) abort();
    for (const auto& [k, v] : out.items()) {
      const bool declared = k == "name" || k == "n" || k == "ids" || k == "m";
      if ((declared || !v.is_structured()) && !bounded.contains(k)) abort();
    }
    if (auto it = out.find("name"); it != out.end() && it->is_string() &&
        CountCharacters(it->get_ref<const std::string&>()) > 3)
      abort();
    if (auto it = out.find("n"); it != out.end() && it->is_number() &&
        (it->get<double>() < 0 || it->get<double>() > 10 ||
         (it->is_number_float() && it->get<double>() != static_cast<double>(static_cast<int64_t>(it->get<double>())))))
      abort();
    if (auto it = out.find("ids"); it != out.end() && it->is_array()) {
      if (it->size() > 2) abort();
      for (const auto& v : *it)
        if (v.is_string() && CountCharacters(v.get_ref<const std::string&>()) > 2) abort();
    }
    if (auto it = out.find("m"); it != out.end() && it->is_object() && it->size() > 2) abort();
  }

  (void)CheckQueryText(text);
  return 0;
}
