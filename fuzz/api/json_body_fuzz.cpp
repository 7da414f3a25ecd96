// Request bodies read by the API's one JSON body reader: no crash, no stack overflow,
// no read out of bounds; a body past the nesting bound is refused before a value is
// built, and its verdict agrees with the JSON parser's; an accepted body is an object
// within the bound, holds no NUL character, and writes back to text that reads as
// the same value. The same bytes as a query string go through the query-text rule.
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

  (void)CheckQueryText(text);
  return 0;
}
