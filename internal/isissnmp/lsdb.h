// LSDB mode: a router's whole IS-IS link-state database read from the MIB's LSP
// summary and LSP TLV tables, rebuilt per level into fresh LSDBs, with a verdict per
// level. A level whose walk is not whole is never handed back, so callers keep the
// last complete topology instead of publishing a partial one.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/isis/lsdb.h"
#include "internal/isissnmp/mib.h"
#include "internal/logging/logging.h"
#include "internal/snmp/client/client.h"

namespace lantix::isissnmp {

struct lspKey {
  int level = 0;
  std::array<uint8_t, 6> sysID{};
  uint8_t pseudonodeID = 0;
  uint8_t fragment = 0;
  auto operator<=>(const lspKey&) const = default;
};

struct lspSummaryData {
  uint32_t seqNumber = 0;
  uint16_t checksum = 0;
  uint16_t lifetime = 0;
  uint8_t attributes = 0;
  uint8_t columns = 0;  // 1 sequence, 2 checksum, 4 lifetime, 8 attributes
};

struct isisLSDBIntegrity {
  std::set<std::string> global;
  std::map<int, std::set<std::string>> levels;
  // The union of the global set and the level's, sorted.
  std::vector<std::string> reasons(int level) const;
  // Files a whole-walk reason: the target level when it is 1 or 2, else global.
  void fileWalk(int target, const std::string& reason);
  // Files an index reason: the target level, else the row's own level, else global.
  void fileIndex(int target, int indexed, const std::string& reason);
};

struct lspSummaryWalk {
  std::map<lspKey, lspSummaryData> rows;
  isisLSDBIntegrity integrity;
};

struct isisLSDBLevelVerdict {
  bool Truncated = false;
  int LSPCount = 0;
  std::vector<std::string> Reasons;
};

struct lspTLVRow {
  int tlvIndex = 0;
  uint8_t tlvType = 0;
  std::string tlvValue;
};

struct TLVWalk {
  std::map<lspKey, std::vector<lspTLVRow>> rows;
  isisLSDBIntegrity integrity;
};

struct LSDBWalkResult {
  std::unique_ptr<isis::LSDB> L1;
  std::unique_ptr<isis::LSDB> L2;
  std::map<int, isisLSDBLevelVerdict> Verdicts;
};

// True when the device answers a row of the LSP TLV table's type column.
bool ProbeLSDBTable(const Context& ctx, snmp::client::SNMPClient& c, const isisOIDSet& ois);
// Level 0 walks both levels, 1 or 2 that level. Never fails: problems become reasons.
lspSummaryWalk walkLSPSummaryTable(const Context& ctx, snmp::client::SNMPClient& c, const isisOIDSet& ois, int level,
                                   const logging::Logger& log);
std::map<int, isisLSDBLevelVerdict> completeness(const lspSummaryWalk& w);
// The same LSPs as last time, each at its sequence number: the TLVs need no new walk.
// An empty previous summary is never the same.
bool sameLSPSequenceNumbers(const std::map<lspKey, lspSummaryData>& last,
                            const std::map<lspKey, lspSummaryData>& now);
TLVWalk walkLSPTLVTable(const Context& ctx, snmp::client::SNMPClient& c, const isisOIDSet& ois, int level,
                        const logging::Logger& log);
// `summary` when given is used as it is and the summary table is not walked again.
Result<LSDBWalkResult> DiscoverISISLSDB(const Context& ctx, snmp::client::SNMPClient& c, const isisOIDSet& ois,
                                        const lspSummaryWalk* summary, int level, const logging::Logger& log);
struct BuiltLSDBs {
  std::unique_ptr<isis::LSDB> L1, L2;
};
BuiltLSDBs BuildLSDBFromWalkData(const std::map<lspKey, lspSummaryData>& summary,
                                 const std::map<lspKey, std::vector<lspTLVRow>>& tlvs, const logging::Logger& log);
int indexedOIDLevel(std::string_view oid, std::string_view column);

}  // namespace lantix::isissnmp
