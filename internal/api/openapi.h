// The API's OpenAPI 3.1 description, made from the route table and the endpoints'
// declarations (httpd/endpoint.h): every bound row with its method, group (who may
// call it, and with which roles), guard and body limit from the table, and its
// parameters, body and answers from the declaration its handler reads through. The
// shared schemas (Error, Device, Link, path answers, mutations …) and each list's
// page type (DevicePage …, named by its declaration) are components here. It is served at kOpenAPIPath, where /capabilities points.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/httpd/endpoint.h"
#include "internal/api/routes.h"
#include "internal/config/server.h"

namespace lantix::api {

inline constexpr std::string_view kOpenAPIPath = "/api-reference/openapi.json";

// A bound row of the table with the declaration of its endpoint (null: none yet).
struct BoundRow {
  const Route* route;
  const httpd::Endpoint* endpoint = nullptr;
};

// The document for the rows in `bound` (rows of Routes()), as JSON text.
std::string OpenAPIDocument(const std::vector<BoundRow>& bound, const config::APIConfig& api);

// The shared schemas the document declares as its components (Error, Device, Mutation
// and its records …), by name: what a "$ref" of a declaration names. Made once.
std::shared_ptr<const nlohmann::ordered_json> ComponentSchemas();

// The roles a row admits (its group's, narrowed by a role guard); empty for the
// public and SCIM rows, which no account role governs.
std::vector<std::string> RolesOf(const Route& r);

}  // namespace lantix::api
