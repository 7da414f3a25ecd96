// The API's OpenAPI 3.1 description, made from the route table: every bound row with
// its method, path parameters, group (who may call it), guard and body limit, and the
// request and response schemas known for its endpoint (openapi_schemas.cpp). It is
// served at kOpenAPIPath, where /capabilities points.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/api/routes.h"
#include "internal/config/server.h"

namespace lantix::api {

inline constexpr std::string_view kOpenAPIPath = "/api-reference/openapi.json";

// The document for the rows in `bound` (rows of Routes()), as JSON text.
std::string OpenAPIDocument(const std::vector<const Route*>& bound, const config::APIConfig& api);

// The request body and the success answer of one endpoint, as JSON Schema texts
// ("" when not described yet).
struct EndpointSchemas {
  std::string_view request;
  std::string_view response;
  int status = 200;  // the success status
};
EndpointSchemas SchemasFor(std::string_view endpoint);
// The account object several answers carry (components/schemas/User).
std::string_view UserSchema();

}  // namespace lantix::api
