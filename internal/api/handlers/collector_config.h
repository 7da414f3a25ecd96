// The rules of a stored collector configuration, shared by the collector endpoints
// and the hierarchy reads that show configurations.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lantix::store {
struct CollectorConfig;
}

namespace lantix::api::handlers {

// A copy of a collector configuration with every stored credential replaced by
// "***" (the input is not changed; null stays null).
nlohmann::ordered_json redactCollectorJSONB(const nlohmann::ordered_json& config);
// The first rule a collector configuration breaks, as the 400 message.
std::optional<std::string> validateCollectorConfig(const nlohmann::ordered_json& config);
// The 409 message for a row the system manages (action: "update", "delete", "toggle").
std::optional<std::string> managedCollectorConflict(const store::CollectorConfig& c, std::string_view action);
// The 400 message for a name or configuration claiming a managed identity.
std::optional<std::string> managedCollectorConfigError(const std::string& name, const nlohmann::ordered_json& config,
                                                       bool allow_bootstrap);

}  // namespace lantix::api::handlers
