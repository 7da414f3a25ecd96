// The stored collector (recorder) record and the rules that recognise the
// collectors the system manages itself.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_value.h"
#include "internal/base/time.h"
#include "internal/store/common.h"

namespace lantix::store {

// One desired area of an IS-IS bootstrap and the state of its child recorder.
struct ISISBootstrapAreaStatus {
  std::string Area;
  std::string CollectorConfigID;
  std::string Target;
  std::string ManagementSource;
  bool Acked = false;
  int64_t RetryFailures = 0;
  std::optional<Time> NextAttemptAt;
};

// The progress of an IS-IS bootstrap, reported on the bootstrap's parent recorder.
struct ISISBootstrapStatus {
  std::string GenerationID;
  std::string Phase;
  std::optional<Time> HandoffStartedAt;
  int64_t DesiredCount = 0;
  int64_t AckedCount = 0;
  std::vector<ISISBootstrapAreaStatus> Areas;  // always written as a list
};

// The largest configuration version a caller may set: the server raises the version by
// one on every change it makes, so this leaves room for about a billion of them below
// the top of the 32-bit column.
inline constexpr int64_t kMaxConfigVersion = int64_t{1} << 30;

struct CollectorConfig {
  std::string ID;
  std::string Name;
  std::string Description;
  // The configuration document: free keys such as "discovery_mode", "hierarchy",
  // "snmp", "managed_by", "provisioned_by". Null when the row has none.
  JSONValue Config;
  bool Enabled = false;
  std::optional<std::string> AreaID;  // the home area
  std::string Status;                 // "pending" for a new record
  std::optional<Time> LastSeen;
  std::optional<Time> LastDataAt;
  std::optional<Time> LastObservedAt;
  std::optional<std::string> LastError;
  int64_t ConfigVersion = 0;  // at most kMaxConfigVersion when a caller sets it
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string VerificationState;
  std::optional<Time> LastVerifiedAt;
  std::string VerificationReasonCode;
  bool LSDBTruncated = false;
  std::optional<int64_t> LSDBLSACount;
  std::optional<Time> LSDBTruncatedAt;
  std::optional<ISISBootstrapStatus> ISISBootstrap;
  bool BootstrapProvisioned = false;
};

inline constexpr std::string_view kISISBootstrapChildNamePrefix = "isis-snmp-managed:v1:";
inline constexpr std::string_view kISISBootstrapManager = "isis-bootstrap";
inline constexpr std::string_view kBGPLSCollectorNamePrefix = "bgpls:";

// Accepts "level-2", or "level-1:" followed by an area address of 1 to 13 bytes in
// canonical form (the first byte as two hex digits, then each further pair of bytes
// as four hex digits after a ".", an odd last byte as two digits; lower case).
Status ValidateISISAreaID(std::string_view area_id);

// The identity of an IS-IS bootstrap child: a name beginning
// "isis-snmp-managed:v1:", "discovery_mode" "isis-snmp", "hierarchy" > "area" a
// level-1 scope that ValidateISISAreaID accepts, and "snmp" > "crawl_abrs" the
// boolean false.
bool HasStrictISISLevel1Identity(const CollectorConfig& record);
// A bootstrap child still managed by its parent: the strict identity, "managed_by"
// "isis-bootstrap", a non-empty "managed_parent_id", and none of the "provisioned_*"
// keys. A missing record gives false.
bool IsManagedISISBootstrapCollector(const CollectorConfig* record);
// A bootstrap child handed over to its own life: the strict identity, neither
// "managed_by" nor "managed_parent_id", "provisioned_by" "isis-bootstrap",
// non-empty "provisioned_parent_id" and "provisioned_generation", and a
// "provisioned_at" that reads as an RFC 3339 time.
bool HasISISBootstrapProvenance(const CollectorConfig& record);
// A record the system manages itself: a BGP-LS projection ("bgpls:" name with
// "discovery_mode" and "managed_by" both "bgpls") or a managed bootstrap child.
bool IsLantixManagedCollector(const CollectorConfig* record);

// A copy of a collector configuration document with its secrets replaced by "***":
// "snmp" > "community", "v3_auth_pass", "v3_priv_pass", "snmp" > "v3_config" >
// "auth_pass", "priv_pass", "ospf" > "auth" > "key", "password" and "isis" >
// "authentication" > "key", each when present and every enclosing member is an
// object. Null stays null; the input is never changed.
nlohmann::json MaskCollectorConfigSecrets(const nlohmann::json& config);

// The encoder writes "config" with its secrets masked: the record's JSON form is meant
// for API output. The decoder reads the document as given.
void to_json(nlohmann::ordered_json& j, const ISISBootstrapAreaStatus& v);
void from_json(const nlohmann::ordered_json& j, ISISBootstrapAreaStatus& v);
void to_json(nlohmann::ordered_json& j, const ISISBootstrapStatus& v);
void from_json(const nlohmann::ordered_json& j, ISISBootstrapStatus& v);
void to_json(nlohmann::ordered_json& j, const CollectorConfig& v);
void from_json(const nlohmann::ordered_json& j, CollectorConfig& v);

// The liveness view of one stored collector configuration.
struct CollectorLiveness {
  std::string ID;
  std::string Name;
  bool Enabled = false;
  std::string Status;
  std::optional<Time> LastDataAt;
};
void to_json(nlohmann::ordered_json& j, const CollectorLiveness& v);

// One page of collector configurations and the count of all rows of the filter.
struct CollectorConfigPage {
  std::vector<CollectorConfig> Records;
  int64_t Total = 0;
};

// A collector's verdict on one area it covers. `LSDBTruncated` absent means the report
// says nothing about LSDB completeness (the truncation columns keep their values).
struct CollectorAreaHealth {
  std::string VerificationState;  // "unknown", "verified", "pending", "unreachable", "truncated"
  std::string VerificationReasonCode;
  std::optional<bool> LSDBTruncated;
  int64_t LSDBLSACount = 0;
};

// Store contract domain interface: collector records, their coverage and state.
// Operations take the request context first and return a Result. Reads of one record
// that find no row wrap the database client's no-rows error (postgres::IsNoRows).
class CollectorStore {
 public:
  virtual ~CollectorStore() = default;

  // ---- collector configurations ----
  // Inserts the record (an empty status is stored as "pending", a zero version as 1)
  // and fills its ID, CreatedAt and UpdatedAt; Status and ConfigVersion of the record
  // stay as given. Secret fields of the document are never stored in the clear. A
  // version below 0 or above kMaxConfigVersion is refused (Code::kInvalid): every later
  // rename, update and prune raises it by one, and a version at the column's top would
  // make each of them fail.
  virtual Status CreateCollectorConfig(const Context& ctx, CollectorConfig& record) = 0;
  virtual Result<CollectorConfig> GetCollectorConfig(const Context& ctx, const std::string& id) = 0;
  virtual Result<CollectorConfig> GetCollectorConfigByName(const Context& ctx,
                                                           const std::string& name) = 0;
  // As GetCollectorConfigByName, holding a share lock on the row until the caller's
  // transaction ends.
  virtual Result<CollectorConfig> GetCollectorConfigByNameForShare(const Context& ctx,
                                                                   const std::string& name) = 0;
  // Ordered by name.
  virtual Result<std::vector<CollectorConfig>> ListCollectorConfigs(const Context& ctx,
                                                                    bool enabled_only) = 0;
  virtual Result<CollectorConfigPage> ListCollectorConfigsPaginated(const Context& ctx,
                                                                    bool enabled_only,
                                                                    PaginationParams page) = 0;
  // Name, description, document, enabled flag and home area by ID; the version grows
  // by one.
  virtual Status UpdateCollectorConfig(const Context& ctx, const CollectorConfig& record) = 0;
  virtual Status DeleteCollectorConfig(const Context& ctx, const std::string& id) = 0;
  virtual Result<int64_t> BumpCollectorVersionsByCredentialProfile(
      const Context& ctx, const std::string& credential_profile_id) = 0;
  // Written only when status or error changed or the last heartbeat is over 60 s old.
  virtual Status UpdateCollectorStatus(const Context& ctx, const std::string& id,
                                       const std::string& status,
                                       const std::optional<std::string>& last_error) = 0;
  // Stamps last_data_at at most once a minute; an unknown ID is no error.
  virtual Status UpdateCollectorLastData(const Context& ctx, const std::string& id) = 0;
  // Data arrived from the collector: "running" (no error) in one statement, only while
  // the status says no more than that nothing came yet ("pending", "starting",
  // "discovering", or "running" with a last heartbeat over 60 s old). "degraded",
  // "error" and "stopped" belong to whoever runs the collector and stay, also when
  // they are written while the data is on its way. An unknown ID is no error.
  virtual Status MarkCollectorRunningOnData(const Context& ctx, const std::string& id) = 0;
  // The state is JSON text, stored as given.
  virtual Status SaveCollectorState(const Context& ctx, const std::string& id,
                                    const std::string& state) = 0;
  // Fails wrapping ErrISISBootstrapHandoffPrecondition when the row's version is not
  // `expected_version`.
  virtual Status SaveCollectorStateForVersion(const Context& ctx, const std::string& id,
                                              int64_t expected_version,
                                              const std::string& state) = 0;
  // The saved state as JSON text; empty when none is saved.
  virtual Result<std::string> GetCollectorState(const Context& ctx, const std::string& id) = 0;
  virtual Result<int64_t> ClearAllCollectorStates(const Context& ctx) = 0;
  virtual Result<std::vector<CollectorLiveness>> ListCollectorLiveness(const Context& ctx) = 0;
  // The database server's wall clock now (not the transaction's start).
  virtual Result<Time> DatabaseTime(const Context& ctx) = 0;

  // ---- area coverage and health ----
  // Records that the collector published a snapshot of the area: last_seen and
  // last_retained_at become now.
  virtual Status UpsertCollectorAreaCoverage(const Context& ctx, const std::string& collector_id,
                                             const std::string& area_id) = 0;
  // The given areas the collector covers, ordered by area ID; their retention is
  // extended at most once a minute. Never creates rows.
  virtual Result<std::vector<std::string>> TouchCollectorAreaRetention(
      const Context& ctx, const std::string& collector_id,
      const std::vector<std::string>& area_ids) = 0;
  virtual Status DeleteCollectorAreaCoverage(const Context& ctx, const std::string& collector_id,
                                             const std::string& area_id) = 0;
  // Written only when something changed or the state is "verified"; a missing pair is
  // no error.
  virtual Status SetCollectorAreaHealth(const Context& ctx, const std::string& collector_id,
                                        const std::string& area_id,
                                        const CollectorAreaHealth& health) = 0;
  // Disables (status "stopped") the enabled collectors homed in the areas.
  virtual Result<int64_t> DisableCollectorsByAreaIDs(const Context& ctx,
                                                     const std::vector<std::string>& area_ids) = 0;
  // How many of the areas have a truncated LSDB report from any collector.
  virtual Result<int64_t> CountLSDBTruncatedAreas(const Context& ctx,
                                                  const std::vector<std::string>& area_ids) = 0;
};

}  // namespace lantix::store
