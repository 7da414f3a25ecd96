// API keys: scripts call the HTTP API with a key whose hash is looked up here.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

struct APIKey {
  std::string ID;
  std::string UserID;
  std::string Name;
  std::string KeyHash;  // never serialised
  std::string KeyPrefix;
  std::string Role;
  bool ReadOnly = false;
  bool IsActive = false;
  Time CreatedAt{};
  std::optional<Time> LastUsedAt;
  std::optional<Time> ExpiresAt;
  std::string OwnerUsername;  // filled by GetAPIKeyByHash only
  std::string OwnerRole;      // filled by GetAPIKeyByHash only; never serialised
};

void to_json(nlohmann::ordered_json& j, const APIKey& v);

// Store contract domain interface: API keys.
class APIKeyStore {
 public:
  virtual ~APIKeyStore() = default;

  // Fills ID and CreatedAt.
  virtual Status CreateAPIKey(const Context& ctx, APIKey& key) = 0;
  // The key with its owner's name and role, provided the owner is active; the key's own
  // IsActive and ExpiresAt are returned, not filtered.
  virtual Result<APIKey> GetAPIKeyByHash(const Context& ctx, const std::string& key_hash) = 0;
  // Newest first.
  virtual Result<std::vector<APIKey>> ListAPIKeysByUser(const Context& ctx,
                                                        const std::string& user_id) = 0;
  virtual Result<std::vector<APIKey>> ListAPIKeys(const Context& ctx) = 0;
  // NotFound "API key not found: <id>" when nothing was deleted.
  virtual Status DeleteAPIKey(const Context& ctx, const std::string& id) = 0;
  virtual Status UpdateAPIKeyLastUsed(const Context& ctx, const std::string& id) = 0;
};

}  // namespace lantix::store
