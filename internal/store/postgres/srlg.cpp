// Shared-risk link groups and their member links.
#include <fmt/format.h>

#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// GetSRLG, ListSRLGs and ListSRLGsForLink all select this list, so each of their queries must
// alias srlg as s. The order has to match ScanSRLG, which reads by position. The count is a
// correlated subquery rather than a join, so a group without members still yields a row, with
// count 0.
constexpr std::string_view kSRLGColumns =
    "s.id::text, s.network_id::text, s.name, s.description, "
    "(SELECT COUNT(*) FROM srlg_member m WHERE m.srlg_id = s.id), s.created_at, s.updated_at";

// Fields are filled by position, so a column added to or moved in kSRLGColumns needs the same
// change here.
Status ScanSRLG(const Row& row, store::SRLG& s) {
  return row.Scan(s.ID, s.NetworkID, s.Name, s.Description, s.MemberCount, s.CreatedAt, s.UpdatedAt);
}

// One row that fails to scan fails the whole list under the caller's phrase; no partial list is
// returned. No rows give an empty vector, not an error.
Result<std::vector<store::SRLG>> ScanSRLGs(const Rows& rows, std::string_view phrase) {
  std::vector<store::SRLG> out;
  for (Row row : rows) {
    store::SRLG s;
    if (auto st = ScanSRLG(row, s); !st) return FailWrap(st.error(), phrase);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// Only the values the database generates are written back into srlg; name, description and network
// stay as the caller passed them.
Status Store::CreateSRLG(const Context& ctx, store::SRLG& srlg) {
  auto rows = QueryRow(ctx,
                       "INSERT INTO srlg (network_id, name, description) VALUES ($1::uuid, $2, $3) "
                       "RETURNING id::text, created_at, updated_at",
                       Args(srlg.NetworkID, srlg.Name, srlg.Description));
  if (!rows) return FailWrap(rows.error(), "create srlg");
  if (auto st = rows->Scan(srlg.ID, srlg.CreatedAt, srlg.UpdatedAt); !st) return FailWrap(st.error(), "create srlg");
  // A group just inserted has no member rows, so the count is known without a query, and whatever
  // the caller left in the field is overwritten.
  srlg.MemberCount = 0;
  return Ok();
}

Status Store::DeleteSRLG(const Context& ctx, const std::string& srlg_id) {
  auto tag = Exec(ctx, "DELETE FROM srlg WHERE id = $1::uuid", Args(srlg_id));
  if (!tag) return FailWrap(tag.error(), "delete srlg");
  // A DELETE that matches nothing succeeds in SQL, so an unknown id is noticed only through the
  // row count and reported as ErrNoRows.
  if (tag->RowsAffected() == 0) return FailWrap(ErrNoRows(), "delete srlg");
  return Ok();
}

Result<store::SRLG> Store::GetSRLG(const Context& ctx, const std::string& srlg_id) {
  auto rows = QueryRow(ctx, fmt::format("SELECT {} FROM srlg s WHERE s.id = $1::uuid", kSRLGColumns), Args(srlg_id));
  if (!rows) return FailWrap(rows.error(), "get srlg");
  store::SRLG s;
  if (auto st = ScanSRLG((*rows)[0], s); !st) return FailWrap(st.error(), "get srlg");
  return s;
}

// The group is read first, so a failed group lookup ends the call before members are queried. That
// error is passed on as it is because GetSRLG has already added its phrase.
Result<store::SRLGWithMembers> Store::GetSRLGWithMembers(const Context& ctx, const std::string& srlg_id) {
  auto base = GetSRLG(ctx, srlg_id);
  if (!base) return Fail(base.error());
  auto rows = Query(ctx, "SELECT link_id::text FROM srlg_member WHERE srlg_id = $1::uuid ORDER BY link_id",
                    Args(srlg_id));
  if (!rows) return FailWrap(rows.error(), "list srlg member ids");
  store::SRLGWithMembers out;
  // Assigning through the base reference fills the inherited fields in one move and leaves
  // MemberLinkIDs alone.
  static_cast<store::SRLG&>(out) = std::move(*base);
  for (Row row : *rows) {
    std::string id;
    if (auto st = row.Scan(id); !st) return FailWrap(st.error(), "scan srlg member id");
    out.MemberLinkIDs.push_back(std::move(id));
  }
  // The count from GetSRLG comes from an earlier statement and could differ if members changed in
  // between; taking the list's size keeps the two in agreement.
  out.MemberCount = static_cast<int64_t>(out.MemberLinkIDs.size());
  return out;
}

// Only srlg_member is consulted, so an unknown group and a group without links both give an empty
// list.
Result<std::vector<store::SRLGMember>> Store::ListSRLGMembers(const Context& ctx, const std::string& srlg_id) {
  auto rows = Query(ctx,
                    "SELECT id::text, srlg_id::text, link_id::text FROM srlg_member WHERE srlg_id = $1::uuid "
                    "ORDER BY link_id",
                    Args(srlg_id));
  if (!rows) return FailWrap(rows.error(), "list srlg members");
  std::vector<store::SRLGMember> out;
  for (Row row : *rows) {
    store::SRLGMember m;
    if (auto st = row.Scan(m.ID, m.SRLGID, m.LinkID); !st) return FailWrap(st.error(), "scan srlg member");
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<store::SRLG>> Store::ListSRLGs(const Context& ctx, const std::string& network_id) {
  auto rows = Query(ctx, fmt::format("SELECT {} FROM srlg s WHERE s.network_id = $1::uuid ORDER BY s.name", kSRLGColumns),
                    Args(network_id));
  if (!rows) return FailWrap(rows.error(), "list srlgs");
  return ScanSRLGs(*rows, "scan srlg");
}

// The join's alias lm is separate from m inside the count subquery. The link filter therefore
// picks the groups but does not narrow their counts: a group of three links found through one of
// them still reports 3.
Result<std::vector<store::SRLG>> Store::ListSRLGsForLink(const Context& ctx, const std::string& link_id) {
  auto rows = Query(ctx,
                    fmt::format("SELECT {} FROM srlg s JOIN srlg_member lm ON lm.srlg_id = s.id "
                                "WHERE lm.link_id = $1::uuid ORDER BY s.name",
                                kSRLGColumns),
                    Args(link_id));
  if (!rows) return FailWrap(rows.error(), "list srlgs for link");
  return ScanSRLGs(*rows, "scan srlg");
}

Status Store::SetSRLGMembers(const Context& ctx, const std::string& srlg_id,
                             const std::vector<std::string>& link_ids) {
  // All or nothing: a refused member leaves the previous set in place.
  return WithTx(ctx, [&](store::Store& tx_base) -> Status {
    // Both statements have to run on the transaction's store; calling Exec on the outer object
    // would bypass it.
    auto& tx = static_cast<Store&>(tx_base);
    if (auto d = tx.Exec(ctx, "DELETE FROM srlg_member WHERE srlg_id = $1::uuid", Args(srlg_id)); !d)
      return FailWrap(d.error(), "clear srlg members");
    // An empty list is a valid request to remove all members: the delete alone does the work, and
    // Ok ends the transaction normally.
    if (link_ids.empty()) return Ok();
    auto ins = tx.Exec(ctx,
                       "INSERT INTO srlg_member (srlg_id, link_id) "
                       "SELECT $1::uuid, l FROM unnest($2::uuid[]) AS l",
                       Args(srlg_id, link_ids));
    if (!ins) return FailWrap(ins.error(), "insert srlg members");
    return Ok();
  });
}

// Name and description are overwritten together, so the caller must fill both. The network is not
// changed, and only UpdatedAt is refreshed in srlg.
Status Store::UpdateSRLG(const Context& ctx, store::SRLG& srlg) {
  auto rows = Query(ctx,
                    "UPDATE srlg SET name = $2, description = $3, updated_at = NOW() WHERE id = $1::uuid "
                    "RETURNING updated_at",
                    Args(srlg.ID, srlg.Name, srlg.Description));
  if (!rows) return FailWrap(rows.error(), "update srlg");
  // RETURNING gives no row when the id matches nothing, and this check must come before the scan.
  if (rows->empty()) return FailWrap(ErrNoRows(), "update srlg");
  if (auto st = rows->Scan(srlg.UpdatedAt); !st) return FailWrap(st.error(), "update srlg");
  return Ok();
}

}  // namespace lantix::store::postgres
