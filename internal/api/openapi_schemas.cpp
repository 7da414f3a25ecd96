// The request and response schemas of the endpoints the API description details. A
// route bound later adds its endpoint's schemas here, in the same commit.
#include <array>

#include "internal/api/openapi.h"

namespace lantix::api {

namespace {

// Keeps JSON Schema text for a fixed set of endpoints in one compile-time table and looks it up by
// endpoint name. Schemas that several rows share are constants above the table, so one edit
// changes the description of each endpoint that uses them. The texts are string literals that
// nothing here parses, so a misplaced brace still compiles. The lookup only reads constant data
// and needs no setup or locking.
struct Row {
  std::string_view endpoint;
  // Filled by position: request body, answer, then a status. CreateNetwork gives 201 as the third
  // value, while Login stops after two and keeps the default of EndpointSchemas.
  EndpointSchemas schemas;
};

constexpr std::string_view kUser = R"({"type":"object","properties":{
  "id":{"type":"string","format":"uuid"},"username":{"type":"string"},"display_name":{"type":"string"},
  "role":{"type":"string","enum":["admin","engineer","operator"]},"auth_source":{"type":"string"},
  "is_active":{"type":"boolean"},"force_password_change":{"type":"boolean"},"mfa_enabled":{"type":"boolean"},
  "created_at":{"type":"string","format":"date-time"},"updated_at":{"type":"string","format":"date-time"}}})";

// Login and GetMe both answer with this. The user is a reference, not a copy, so it resolves only
// in a document that has a component named exactly User.
constexpr std::string_view kLoginAnswer = R"({"type":"object","properties":{
  "user":{"$ref":"#/components/schemas/User"},"default_password_warning":{"type":"boolean"},
  "force_password_change":{"type":"boolean"}}})";

// Shared by five create endpoints whose objects differ. Only id is required, and
// additionalProperties lets fields such as asn or rd through without being listed here.
constexpr std::string_view kHierarchyObject = R"({"type":"object","required":["id"],"properties":{
  "id":{"type":"string","format":"uuid"},"created_at":{"type":"string","format":"date-time"},
  "updated_at":{"type":"string","format":"date-time"}},"additionalProperties":true})";

// Here area_id is a UUID, whereas the area_id that CreateArea takes is a plain string. The time
// fields are typed as strings, so a null fits only the nullable last_seen of GetCollectorStatus,
// not this one.
constexpr std::string_view kCollectorRecord = R"({"type":"object","required":["id","name"],"properties":{
  "id":{"type":"string","format":"uuid"},"name":{"type":"string"},"description":{"type":"string"},
  "config":{"type":"object"},"enabled":{"type":"boolean"},"area_id":{"type":"string","format":"uuid"},
  "status":{"type":"string","enum":["pending","starting","discovering","running","degraded","stopped","error"]},
  "last_seen":{"type":"string","format":"date-time"},"last_data_at":{"type":"string","format":"date-time"},
  "last_error":{"type":"string"},"config_version":{"type":"integer"},
  "created_at":{"type":"string","format":"date-time"},"updated_at":{"type":"string","format":"date-time"},
  "bootstrap_provisioned":{"type":"boolean"}}})";

// The size is written out, so a fifteenth row does not compile until the 14 is raised too. The asn
// maximum in CreateAS, 4294967295, is the largest unsigned 32-bit value.
constexpr std::array<Row, 14> kRows = {{
    {"handleHealth", {"", R"({"type":"object","required":["status"],"properties":{"status":{"type":"string"}}})"}},
    {"handleVersion", {"", R"({"type":"object","required":["version"],"properties":{"version":{"type":"string"}}})"}},
    {"handleCapabilities",
     {"", R"({"type":"object","properties":{"api_version":{"type":"string"},
       "features":{"type":"array","items":{"type":"string"}},"openapi_url":{"type":"string"}}})"}},
    {"Login",
     {R"({"type":"object","required":["username","password"],"properties":{
        "username":{"type":"string"},"password":{"type":"string"}}})",
      kLoginAnswer}},
    {"GetMe", {"", kLoginAnswer}},
    {"ChangePassword",
     {R"({"type":"object","required":["current_password","new_password"],"properties":{
        "current_password":{"type":"string"},"new_password":{"type":"string","maxLength":72}}})",
      R"({"type":"object","properties":{"message":{"type":"string"}}})"}},
    {"CreateNetwork",
     {R"({"type":"object","required":["name"],"properties":{"name":{"type":"string"},"description":{"type":"string"}}})",
      kHierarchyObject, 201}},
    {"CreateAS",
     {R"({"type":"object","required":["asn"],"properties":{"asn":{"type":"integer","minimum":0,"maximum":4294967295},
        "name":{"type":"string"},"description":{"type":"string"}}})",
      kHierarchyObject, 201}},
    {"CreateRoutingDomain",
     {R"({"type":"object","required":["name"],"properties":{"name":{"type":"string"},
        "type":{"type":"string","enum":["global","vrf","l3vpn"]},"rd":{"type":"string"},
        "parent_id":{"type":"string","format":"uuid"},"description":{"type":"string"}}})",
      kHierarchyObject, 201}},
    {"CreateProtocolInstance",
     {R"({"type":"object","required":["protocol"],"properties":{"protocol":{"type":"string"},
        "process_id":{"type":"string"},"address_family":{"type":"string"},"router_id":{"type":"string"},
        "reference_bandwidth":{"type":"integer"},"description":{"type":"string"}}})",
      kHierarchyObject, 201}},
    {"CreateArea",
     {R"({"type":"object","required":["area_id"],"properties":{"area_id":{"type":"string"},"name":{"type":"string"},
        "area_type":{"type":"string"},"no_summary":{"type":"boolean"}}})",
      kHierarchyObject, 201}},
    {"CreateCollectorConfig",
     {R"({"type":"object","required":["name"],"properties":{"name":{"type":"string"},
        "description":{"type":"string"},"config":{"type":"object"},"enabled":{"type":"boolean"},
        "area_id":{"type":"string","format":"uuid"},"status":{"type":"string"},"config_version":{"type":"integer"}}})",
      kCollectorRecord, 201}},
    {"GetCollectorConfig", {"", kCollectorRecord}},
    {"GetCollectorStatus",
     {"", R"({"type":"object","properties":{"enabled":{"type":"boolean"},"status":{"type":"string"},
        "last_seen":{"type":["string","null"],"format":"date-time"},"last_error":{"type":["string","null"]}}})"}},
}};

}  // namespace

// Scans the rows in order and returns the first match, so a second row with the same name would
// never be reached.
EndpointSchemas SchemasFor(std::string_view endpoint) {
  for (const auto& r : kRows) {
    // The comparison is exact and case-sensitive: "Login" finds its row, "login" does not.
    if (r.endpoint == endpoint) return r.schemas;
  }
  // An unlisted name is no error: the caller gets a default EndpointSchemas, so a misspelled name
  // looks the same as an endpoint without a row.
  return {};
}

// Hands out the text that the User reference in the login answer stands for; the view stays valid
// for the whole run because it points at a literal.
std::string_view UserSchema() { return kUser; }

}  // namespace lantix::api
