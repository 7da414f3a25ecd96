// Shared-risk link groups: operator-defined sets of links of one network expected to
// fail together, and the interface that stores them.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

struct SRLG {
  std::string ID;
  std::string NetworkID;
  std::string Name;
  std::string Description;
  int64_t MemberCount = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// An SRLG with its member links; the SRLG's keys are written inline.
struct SRLGWithMembers : SRLG {
  std::vector<std::string> MemberLinkIDs;  // ordered by link ID
};

struct SRLGMember {
  std::string ID;
  std::string SRLGID;
  std::string LinkID;
};

void to_json(nlohmann::ordered_json& j, const SRLG& v);
void from_json(const nlohmann::ordered_json& j, SRLG& v);
void to_json(nlohmann::ordered_json& j, const SRLGWithMembers& v);
void from_json(const nlohmann::ordered_json& j, SRLGWithMembers& v);
void to_json(nlohmann::ordered_json& j, const SRLGMember& v);
void from_json(const nlohmann::ordered_json& j, SRLGMember& v);

// The SRLG operations. Part of the store contract (Store derives from it), and usable
// on its own by code that needs only these.
class SRLGStore {
 public:
  virtual ~SRLGStore() = default;

  // Reads NetworkID, Name and Description; fills ID, CreatedAt and UpdatedAt.
  virtual Status CreateSRLG(const Context& ctx, SRLG& srlg) = 0;
  // NotFound when no row was deleted.
  virtual Status DeleteSRLG(const Context& ctx, const std::string& srlg_id) = 0;
  virtual Result<SRLG> GetSRLG(const Context& ctx, const std::string& srlg_id) = 0;
  virtual Result<SRLGWithMembers> GetSRLGWithMembers(const Context& ctx, const std::string& srlg_id) = 0;
  virtual Result<std::vector<SRLGMember>> ListSRLGMembers(const Context& ctx, const std::string& srlg_id) = 0;
  virtual Result<std::vector<SRLG>> ListSRLGs(const Context& ctx, const std::string& network_id) = 0;
  virtual Result<std::vector<SRLG>> ListSRLGsForLink(const Context& ctx, const std::string& link_id) = 0;
  // Replaces the members in one transaction; on failure the previous members stay.
  virtual Status SetSRLGMembers(const Context& ctx, const std::string& srlg_id,
                                const std::vector<std::string>& link_ids) = 0;
  // Writes Name and Description of the row with the record's ID; fills UpdatedAt.
  virtual Status UpdateSRLG(const Context& ctx, SRLG& srlg) = 0;
};

}  // namespace lantix::store
