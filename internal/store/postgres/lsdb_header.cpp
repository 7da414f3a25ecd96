// The LSDB and LSP header mirrors: one row per link-state record an area's collectors
// report, refreshed in place and removed when the record is flushed or purged.
#include <string_view>

#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

constexpr std::string_view kUpsertLSDBHeader =
    "INSERT INTO lsdb_header (area_id, lsa_type, ls_id, adv_router, seq_number, ls_age, checksum, options,\n"
    "                         collector_id, updated_at, first_seen)\n"
    "VALUES ($1::uuid, $2::smallint, $3, $4, $5::bigint, $6::smallint, $7::integer, $8::smallint, $9, NOW(), NOW())\n"
    "ON CONFLICT (area_id, lsa_type, ls_id, adv_router) DO UPDATE SET\n"
    "    seq_number = EXCLUDED.seq_number,\n"
    "    ls_age = EXCLUDED.ls_age,\n"
    "    checksum = EXCLUDED.checksum,\n"
    "    options = EXCLUDED.options,\n"
    "    collector_id = EXCLUDED.collector_id,\n"
    "    updated_at = NOW()";

constexpr std::string_view kListLSDBHeaders =
    "SELECT area_id::text, lsa_type, ls_id, adv_router, seq_number, ls_age, checksum, options,\n"
    "       COALESCE(collector_id, ''), first_seen, updated_at\n"
    "FROM lsdb_header WHERE area_id = $1::uuid\n"
    "ORDER BY lsa_type, ls_id COLLATE \"C\", adv_router COLLATE \"C\"";

constexpr std::string_view kUpsertLSPHeader =
    "INSERT INTO isis_lsp_header (area_id, system_id, pseudonode_id, fragment, seq_number, remaining_lifetime,\n"
    "                             checksum, overload_bit, attached_bit, is_type_bits, pdu_length, first_seen,\n"
    "                             updated_at)\n"
    "VALUES ($1::uuid, $2, $3::smallint, $4::smallint, $5::bigint, $6::integer, $7::integer, $8::boolean,\n"
    "        $9::boolean, $10::smallint, $11::integer, NOW(), NOW())\n"
    "ON CONFLICT (area_id, system_id, pseudonode_id, fragment) DO UPDATE SET\n"
    "    seq_number = EXCLUDED.seq_number,\n"
    "    remaining_lifetime = EXCLUDED.remaining_lifetime,\n"
    "    checksum = EXCLUDED.checksum,\n"
    "    overload_bit = EXCLUDED.overload_bit,\n"
    "    attached_bit = EXCLUDED.attached_bit,\n"
    "    is_type_bits = EXCLUDED.is_type_bits,\n"
    "    pdu_length = EXCLUDED.pdu_length,\n"
    "    updated_at = NOW()";

constexpr std::string_view kListLSPHeaders =
    "SELECT area_id::text, system_id, pseudonode_id, fragment, seq_number, remaining_lifetime, checksum,\n"
    "       overload_bit, attached_bit, is_type_bits, pdu_length, first_seen, updated_at\n"
    "FROM isis_lsp_header WHERE area_id = $1::uuid\n"
    "ORDER BY system_id COLLATE \"C\", pseudonode_id, fragment";

}  // namespace

Status Store::UpsertLSDBHeader(const Context& ctx, const LSDBHeader& h) {
  Args args;
  args.Add(h.AreaID)
      .Add(static_cast<int64_t>(h.LSAType))
      .Add(h.LSID)
      .Add(h.AdvRouter)
      .Add(h.SeqNumber)
      .Add(static_cast<int64_t>(h.LSAge))
      .Add(h.Checksum)
      .Add(static_cast<int64_t>(h.Options))
      .Add(h.CollectorID);  // an unknown collector is stored as the empty text
  if (auto tag = Exec(ctx, kUpsertLSDBHeader, args); !tag) return FailWrap(tag.error(), "upsert lsdb header");
  return Ok();
}

Result<std::vector<LSDBHeader>> Store::ListLSDBHeaders(const Context& ctx, const std::string& area_id) {
  auto rows = Query(ctx, kListLSDBHeaders, Args(area_id));
  if (!rows) return FailWrap(rows.error(), "list lsdb headers");
  std::vector<LSDBHeader> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    LSDBHeader h;
    if (auto st = row.Scan(h.AreaID, h.LSAType, h.LSID, h.AdvRouter, h.SeqNumber, h.LSAge, h.Checksum, h.Options,
                           h.CollectorID, h.FirstSeen, h.UpdatedAt);
        !st)
      return FailWrap(st.error(), "scan lsdb header");
    out.push_back(std::move(h));
  }
  return out;
}

Status Store::DeleteLSDBHeader(const Context& ctx, const std::string& area_id, int lsa_type,
                               const std::string& ls_id, const std::string& adv_router) {
  auto tag = Exec(ctx,
                  "DELETE FROM lsdb_header WHERE area_id = $1::uuid AND lsa_type = $2::smallint AND ls_id = $3 "
                  "AND adv_router = $4",
                  Args(area_id, static_cast<int64_t>(lsa_type), ls_id, adv_router));
  if (!tag) return FailWrap(tag.error(), "delete lsdb header");
  return Ok();
}

Status Store::UpsertISISLSPHeader(const Context& ctx, const ISISLSPHeader& h) {
  Args args;
  args.Add(h.AreaID)
      .Add(h.SystemID)
      .Add(static_cast<int64_t>(h.PseudonodeID))
      .Add(static_cast<int64_t>(h.Fragment))
      .Add(h.SeqNumber)
      .Add(h.RemainingLifetime)
      .Add(h.Checksum)
      .Add(h.OverloadBit)
      .Add(h.AttachedBit)
      .Add(static_cast<int64_t>(h.IsTypeBits))
      .Add(h.PDULength);
  if (auto tag = Exec(ctx, kUpsertLSPHeader, args); !tag) return FailWrap(tag.error(), "upsert isis lsp header");
  return Ok();
}

Status Store::DeleteISISLSPHeader(const Context& ctx, const std::string& area_id, const std::string& system_id,
                                  int pseudonode_id, int fragment) {
  auto tag = Exec(ctx,
                  "DELETE FROM isis_lsp_header WHERE area_id = $1::uuid AND system_id = $2 "
                  "AND pseudonode_id = $3::smallint AND fragment = $4::smallint",
                  Args(area_id, system_id, static_cast<int64_t>(pseudonode_id), static_cast<int64_t>(fragment)));
  if (!tag) return FailWrap(tag.error(), "delete isis lsp header");
  return Ok();
}

Result<std::unordered_set<std::string>> Store::GetOverloadedSystemIDs(const Context& ctx,
                                                                      const std::vector<std::string>& area_ids) {
  std::unordered_set<std::string> out;
  if (area_ids.empty()) return out;
  auto rows = Query(ctx,
                    "SELECT DISTINCT system_id FROM isis_lsp_header "
                    "WHERE area_id = ANY($1::uuid[]) AND pseudonode_id = 0 AND overload_bit",
                    Args(area_ids));
  if (!rows) return FailWrap(rows.error(), "get overloaded system ids");
  for (Row row : *rows) {
    std::string id;
    if (auto st = row.Scan(id); !st) return FailWrap(st.error(), "scan overloaded system id");
    out.insert(std::move(id));
  }
  return out;
}

Result<std::vector<ISISLSPHeader>> Store::ListISISLSPHeaders(const Context& ctx, const std::string& area_id) {
  auto rows = Query(ctx, kListLSPHeaders, Args(area_id));
  if (!rows) return FailWrap(rows.error(), "list isis lsp headers");
  std::vector<ISISLSPHeader> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    ISISLSPHeader h;
    if (auto st = row.Scan(h.AreaID, h.SystemID, h.PseudonodeID, h.Fragment, h.SeqNumber, h.RemainingLifetime,
                           h.Checksum, h.OverloadBit, h.AttachedBit, h.IsTypeBits, h.PDULength, h.FirstSeen,
                           h.UpdatedAt);
        !st)
      return FailWrap(st.error(), "scan isis lsp header");
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace lantix::store::postgres
