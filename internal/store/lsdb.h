// Mirrors of the link-state record headers the collectors report.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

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
// context first and return a Result; the operations arrive with the persistence code
// that implements them.
class LSDBStore {
 public:
  virtual ~LSDBStore() = default;
};

}  // namespace lantix::store
