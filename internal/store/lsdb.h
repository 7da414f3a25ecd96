// Mirrors of the link-state record headers the collectors report.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

// One OSPF LSA header of an area.
struct LSDBHeader {
  std::string AreaID;
  int LSAType = 0;
  std::string LSID;
  std::string AdvRouter;
  int64_t SeqNumber = 0;
  int LSAge = 0;
  int64_t Checksum = 0;
  int Options = 0;
  std::string CollectorID;  // empty when unknown
  Time FirstSeen{};         // set by the store
  Time UpdatedAt{};         // set by the store
};

// One IS-IS LSP fragment header of an area.
struct ISISLSPHeader {
  std::string AreaID;
  std::string SystemID;  // "0100.0000.0001"
  int PseudonodeID = 0;
  int Fragment = 0;
  int64_t SeqNumber = 0;
  int64_t RemainingLifetime = 0;
  int64_t Checksum = 0;
  bool OverloadBit = false;
  bool AttachedBit = false;
  int IsTypeBits = 0;
  std::optional<int64_t> PDULength;
  Time FirstSeen{};
  Time UpdatedAt{};

  // The LSP ID text: system ID, ".", the pseudonode ID and "-" the fragment, each as
  // two lower-case hex digits ("0100.0000.0001.00-00").
  std::string LSPID() const;
};

void to_json(nlohmann::ordered_json& j, const LSDBHeader& v);
void from_json(const nlohmann::ordered_json& j, LSDBHeader& v);
void to_json(nlohmann::ordered_json& j, const ISISLSPHeader& v);
void from_json(const nlohmann::ordered_json& j, ISISLSPHeader& v);

// Store contract domain interface: the LSDB header mirrors. Operations take the request
// context first and return a Result. Each is one statement.
class LSDBStore {
 public:
  virtual ~LSDBStore() = default;

  // Inserts the header, or refreshes the values, collector and update time of the
  // stored one (its first-seen time stays). The database error is wrapped unchanged,
  // so a foreign-key violation (area gone) keeps its SQLSTATE "23503".
  virtual Status UpsertLSDBHeader(const Context& ctx, const LSDBHeader& header) = 0;
  // The area's headers ordered by LSA type, link-state ID and advertising router.
  virtual Result<std::vector<LSDBHeader>> ListLSDBHeaders(const Context& ctx, const std::string& area_id) = 0;
  // Deletes one header; a missing one is no error.
  virtual Status DeleteLSDBHeader(const Context& ctx, const std::string& area_id, int lsa_type,
                                  const std::string& ls_id, const std::string& adv_router) = 0;
  // Inserts the LSP header, or refreshes the stored one (first-seen time stays; an
  // absent PDU length clears the stored one).
  virtual Status UpsertISISLSPHeader(const Context& ctx, const ISISLSPHeader& header) = 0;
  // Deletes one LSP fragment header; a missing one is no error.
  virtual Status DeleteISISLSPHeader(const Context& ctx, const std::string& area_id, const std::string& system_id,
                                     int pseudonode_id, int fragment) = 0;
  // The systems that, in any of the areas, have a pseudonode-0 fragment with the
  // overload bit. No area: the empty set, without a query.
  virtual Result<std::unordered_set<std::string>> GetOverloadedSystemIDs(const Context& ctx,
                                                                         const std::vector<std::string>& area_ids) = 0;
  // The area's LSP headers ordered by system ID, pseudonode and fragment.
  virtual Result<std::vector<ISISLSPHeader>> ListISISLSPHeaders(const Context& ctx, const std::string& area_id) = 0;
};

}  // namespace lantix::store
