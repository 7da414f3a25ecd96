// Saved layouts: the rows, their trash, the shared defaults and each user's choices.
#include <fmt/format.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "internal/base/json_depth.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

using store::TopologyLayout;

// The columns every layout read selects, in this order; `{}` is the default flag and
// `layout_data` follows only where the read carries the document.
constexpr std::string_view kLayoutColumns =
    "l.id::text, l.scope_type, l.scope_id::text, l.owner_id::text, COALESCE(u.username, ''), l.name, "
    "COALESCE(l.description, ''), l.is_public, {}, l.created_at, l.updated_at";
// A left join, so that a layout whose owner has no user record is still read, with a blank user
// name.
constexpr std::string_view kLayoutFrom = "topology_layout l LEFT JOIN app_user u ON u.id = l.owner_id";
// Needs the alias `l` that kLayoutFrom gives the layout table. The workspace default lives in a
// table of its own, apart from the `is_area_default` flag that marks the default of the other
// scopes.
constexpr std::string_view kWorkspaceDefault =
    "EXISTS (SELECT 1 FROM layout_workspace_default w WHERE w.layout_id = l.id)";

// Puts the default-flag expression into the column list, because the reads mean different things
// by it: the workspace default, the scope default or either. The format string is checked only at
// run time, so a literal brace added to kLayoutColumns would have to be doubled.
std::string Columns(std::string_view is_default) { return fmt::format(fmt::runtime(kLayoutColumns), is_default); }

// A document is kept only within the nesting bound of outside JSON, so no stored one
// can be too deep for a later read to copy or write.
Result<std::string> EncodeLayoutData(const nlohmann::json& data) {
  // The depth test has to come before dump, which recurses once for each nested level.
  if (!JSONValueDepthWithin(data))
    return FailWrap(Error(Code::kInvalid, std::string(kJSONTooDeep)), "marshal layout data");
  try {
    // The strict handler throws on a string that is not valid UTF-8 instead of replacing the bad
    // bytes, and the catch turns that into an invalid-input error.
    return data.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return FailWrap(Error(Code::kInvalid, e.what()), "marshal layout data");
  }
}

// The document a write keeps: its text as the caller sent it when the layout carries
// one (the database reads it as JSON), else the value encoded.
Result<std::string> LayoutDocument(const TopologyLayout& layout) {
  // The text wins when a layout carries both forms. Only its nesting is tested here; text that is
  // not JSON fails later in the ::jsonb cast of the write and comes back as a query error.
  if (layout.LayoutDataText.empty()) return EncodeLayoutData(layout.LayoutData);
  if (!JSONDepthWithin(layout.LayoutDataText))
    return FailWrap(Error(Code::kInvalid, std::string(kJSONTooDeep)), "marshal layout data");
  return layout.LayoutDataText;
}

// Scans the shared columns, then `deleted_at` and the document when asked for.
Status ScanLayout(const Row& row, TopologyLayout& l, bool with_deleted, bool with_data) {
  Status st = row.Scan(l.ID, l.ScopeType, l.ScopeID, l.OwnerID, l.OwnerUsername, l.Name, l.Description, l.IsPublic,
                       l.IsDefault, l.CreatedAt, l.UpdatedAt);
  if (!st) return FailWrap(st.error(), "scan layout");
  // The eleven shared columns fill positions 0 to 10. With both flags set, `deleted_at` is at 11
  // and the document at 12; with the document alone, it is at 11. The flags must therefore match
  // what the caller's SELECT appended, in this order.
  size_t col = 11;
  if (with_deleted) {
    if (auto d = row.ScanOne(col++, l.DeletedAt); !d) return FailWrap(d.error(), "scan layout");
  }
  // The document stays text: no reader of the store looks inside it, and a value built
  // of it would take many times its size.
  if (with_data) {
    if (auto d = row.ScanOne(col++, l.LayoutDataText); !d) return FailWrap(d.error(), "scan layout");
  }
  return Ok();
}

// The scope condition of each list variant ($1 user, $2 scope ID, $3 scope kind).
std::string ScopeCondition(const std::string& scope_type) {
  // The alternatives are joined by OR without outer brackets, so the caller has to bracket the
  // result before combining it with AND. A network covers itself and what hangs below it: routing
  // domains, their protocol instances and their areas.
  if (scope_type == "network") {
    return "(l.scope_type = 'network' AND l.scope_id = $2::uuid)"
           " OR (l.scope_type = 'routing_domain' AND l.scope_id IN (SELECT rd.id FROM routing_domain rd"
           "  JOIN autonomous_system a ON a.id = rd.as_id WHERE a.network_id = $2::uuid))"
           " OR (l.scope_type = 'protocol_instance' AND l.scope_id IN (SELECT pi.id FROM protocol_instance pi"
           "  JOIN routing_domain rd ON rd.id = pi.routing_domain_id"
           "  JOIN autonomous_system a ON a.id = rd.as_id WHERE a.network_id = $2::uuid))"
           " OR (l.scope_type = 'area' AND l.scope_id IN (SELECT ar.id FROM area ar"
           "  JOIN protocol_instance pi ON pi.id = ar.protocol_instance_id"
           "  JOIN routing_domain rd ON rd.id = pi.routing_domain_id"
           "  JOIN autonomous_system a ON a.id = rd.as_id WHERE a.network_id = $2::uuid))";
  }
  if (scope_type == "routing_domain") {
    // The domain and its nested sub-domains at any depth.
    constexpr std::string_view kDomains =
        "(WITH RECURSIVE d(id) AS (SELECT id FROM routing_domain WHERE id = $2::uuid"
        " UNION SELECT r.id FROM routing_domain r JOIN d ON r.parent_id = d.id) SELECT id FROM d)";
    // The sub-domain query is written into three places through {0}. It uses UNION and not UNION
    // ALL, so a domain met twice is not followed again and a loop in the parent links cannot keep
    // it running.
    return fmt::format(
        "(l.scope_type = 'routing_domain' AND l.scope_id IN {0})"
        " OR (l.scope_type = 'protocol_instance' AND l.scope_id IN (SELECT pi.id FROM protocol_instance pi"
        "  WHERE pi.routing_domain_id IN {0}))"
        " OR (l.scope_type = 'area' AND l.scope_id IN (SELECT ar.id FROM area ar"
        "  JOIN protocol_instance pi ON pi.id = ar.protocol_instance_id WHERE pi.routing_domain_id IN {0}))",
        kDomains);
  }
  if (scope_type == "protocol_instance") {
    // An instance looks both ways: down to its areas, and up to its routing domain and that
    // domain's network, so layouts of the wider scopes are offered too. Parents of that domain are
    // not included.
    return "(l.scope_type = 'protocol_instance' AND l.scope_id = $2::uuid)"
           " OR (l.scope_type = 'area' AND l.scope_id IN (SELECT ar.id FROM area ar"
           "  WHERE ar.protocol_instance_id = $2::uuid))"
           " OR (l.scope_type = 'routing_domain' AND l.scope_id IN (SELECT pi.routing_domain_id"
           "  FROM protocol_instance pi WHERE pi.id = $2::uuid))"
           " OR (l.scope_type = 'network' AND l.scope_id IN (SELECT a.network_id FROM protocol_instance pi"
           "  JOIN routing_domain rd ON rd.id = pi.routing_domain_id"
           "  JOIN autonomous_system a ON a.id = rd.as_id WHERE pi.id = $2::uuid))";
  }
  // Other kinds match exactly. This is the one variant that names $3, and ListLayoutsByScope binds
  // a third argument for it alone.
  return "l.scope_type = $3 AND l.scope_id = $2::uuid";
}

// A write's document as the database keeps it ($n::jsonb) and its stored text's size:
// the statement writes only a document whose text fits, so that a layout reported
// saved can always be read back. A text past what the database can build at all
// (SQLSTATE 54000, a program limit) is past the bound too.
constexpr std::string_view kFittingDocument =
    "WITH d AS MATERIALIZED (SELECT ${0}::jsonb AS doc), fits AS (SELECT doc FROM d WHERE octet_length(doc::text) <= ${1})";

// Both writes use this for an error of the statement itself. The other way to be too large raises
// no error: `fits` is then empty, nothing is written, and the caller sees a result without rows.
Status TooLargeOr(const Error& err, std::string_view phrase) {
  if (SQLState(err) == "54000") return FailWrap(Error(Code::kInvalid, std::string(store::kLayoutDataTooLarge)), phrase);
  return FailWrap(err, phrase);
}

}  // namespace

// Fills the caller's layout with the new ID and times. The size limit applies to the text that
// jsonb gives back, not to the text sent: {"a":1} is 7 bytes as sent but reads back as {"a": 1},
// which is 8. A document just under the limit as sent can therefore still be refused.
Status Store::CreateLayout(const Context& ctx, TopologyLayout& layout) {
  auto data = LayoutDocument(layout);
  if (!data) return Fail(data.error());
  std::optional<std::string> area;
  // Only an area layout fills area_id; for other kinds the optional stays empty.
  if (layout.ScopeType == "area") area = layout.ScopeID;
  // The document and its limit are $9 and $10, after the eight plain columns. If a column is
  // added, the two numbers given to kFittingDocument must move with the argument list. The insert
  // selects from `fits`, so a document over the limit leaves no row to insert.
  auto rows = Query(ctx,
                    fmt::format(fmt::runtime(kFittingDocument), 9, 10) +
                        " INSERT INTO topology_layout (scope_type, scope_id, area_id, owner_id, name, description, "
                        "is_public, is_area_default, layout_data) "
                        "SELECT $1, $2::uuid, $3::uuid, $4::uuid, $5, $6, $7, $8, fits.doc FROM fits "
                        "RETURNING id::text, created_at, updated_at",
                    Args(layout.ScopeType, layout.ScopeID, area, layout.OwnerID, layout.Name, layout.Description,
                         layout.IsPublic, layout.IsDefault, *data, store::kMaxLayoutDataText));
  if (!rows) return TooLargeOr(rows.error(), "create layout");
  // The size test is the only condition on the insert, so a result without rows can be reported as
  // too large.
  if (rows->empty()) return FailWrap(Error(Code::kInvalid, std::string(store::kLayoutDataTooLarge)), "create layout");
  if (auto st = (*rows)[0].Scan(layout.ID, layout.CreatedAt, layout.UpdatedAt); !st)
    return FailWrap(st.error(), "create layout");
  return Ok();
}

Result<TopologyLayout> Store::GetLayout(const Context& ctx, const std::string& id) { return ReadLayout(ctx, id, true); }

// For callers that need the layout's properties only: the document is left out of the SELECT and
// is not sent at all.
Result<TopologyLayout> Store::GetLayoutHead(const Context& ctx, const std::string& id) {
  return ReadLayout(ctx, id, false);
}

// Does not filter on `deleted_at` but returns it, so a layout in the trash is found too and can be
// told by DeletedAt. The default flag is true for either kind of default, since a read by ID has
// no scope to judge it by.
Result<TopologyLayout> Store::ReadLayout(const Context& ctx, const std::string& id, bool with_data) {
  const std::string phrase = fmt::format("get layout {}", id);
  auto rows = QueryRow(ctx,
                       fmt::format("SELECT {}, l.deleted_at{} FROM {} WHERE l.id = $1::uuid",
                                   Columns(fmt::format("(l.is_area_default OR {})", kWorkspaceDefault)),
                                   with_data ? ", l.layout_data::text" : "", kLayoutFrom),
                       Args(id));
  if (!rows) return FailWrap(rows.error(), phrase);
  TopologyLayout l;
  if (auto st = ScanLayout((*rows)[0], l, true, with_data); !st) return FailWrap(st.error(), phrase);
  return l;
}

namespace {

// The bytes of a bytea column as the text protocol gives them ("\\x" and two hex digits
// a byte); false when the text is not of that form.
bool DecodeHexBytea(std::string_view text, std::string& out) {
  // A valid text has even length, two characters of prefix and two a byte, and the test also keeps
  // text[i + 1] within bounds. Example: the digits 4869 after the prefix give two bytes, 4 << 4 |
  // 8 = 72 and 6 << 4 | 9 = 105, which read "Hi". The bare prefix is valid and gives no bytes.
  if (!text.starts_with("\\x") || text.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The caller passes the same buffer for each piece, so the old bytes must go first. After a
  // failure part way, `out` holds the bytes decoded so far and is not to be used.
  out.clear();
  out.reserve((text.size() - 2) / 2);
  for (size_t i = 2; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

}  // namespace

// Hands the document to `take` in order, piece by piece. The view is valid only during the call,
// as the next piece reuses the buffer; returning false ends the reading. An error can follow
// pieces already delivered, so the receiver may treat its text as complete only when this returns
// ok. Layouts in the trash are read too.
Status Store::ReadLayoutData(const Context& ctx, const std::string& id,
                             const std::function<bool(std::string_view)>& take) {
  const std::string phrase = fmt::format("read layout data {}", id);
  // The text is made once (the materialized row, held by the database while the
  // cursor lives) and handed out a piece at a time, so that the reader holds one piece.
  // The pieces are cut by bytes (of the text's UTF-8), which finds each one's start
  // without counting the characters before it; a character cut in two is whole again
  // once the pieces are joined.
  static std::atomic<uint64_t> next_cursor{0};
  // A cursor name cannot be a bound parameter, so it is formatted into the statements. The counter
  // gives each read in this process a name of its own, with no caller's text in it.
  const std::string cursor = fmt::format("layout_data_{}", next_cursor.fetch_add(1));
  bool found = false, stopped = false;
  // A cursor declared without WITH HOLD ends with its transaction, so the declaration, the fetches
  // and the close all have to go through `tx`. The cast relies on WithTx handing in this same
  // Store class.
  auto st = WithTx(ctx, [&](store::Store& tx_store) -> Status {
    auto& tx = static_cast<Store&>(tx_store);
    // generate_series gives the start byte of each piece: a text of 10 bytes cut by 4 starts at 1,
    // 5 and 9 and yields 4, 4 and 2 bytes. greatest(..., 1) keeps one row even for a text of no
    // bytes, so that a cursor without rows means that the layout does not exist.
    auto declared = tx.Exec(
        ctx,
        fmt::format("DECLARE {} NO SCROLL CURSOR FOR WITH d AS MATERIALIZED (SELECT convert_to(layout_data::text, "
                    "'UTF8') AS b FROM topology_layout WHERE id = $1::uuid) SELECT substring(d.b FROM g FOR "
                    "$2::integer) FROM d CROSS JOIN LATERAL generate_series(1, greatest(octet_length(d.b), 1), "
                    "$2::integer) AS g ORDER BY g",
                    cursor),
        Args(id, store::LayoutStore::kLayoutDataPiece));
    if (!declared) return FailWrap(declared.error(), phrase);
    const std::string fetch = fmt::format("FETCH FORWARD 1 FROM {}", cursor);
    std::string piece;
    for (;;) {
      {
        // The inner block frees the fetched row and its hex text, which is twice the size of the
        // piece, before `take` runs.
        std::string hex;
        auto rows = tx.Query(ctx, fetch);
        if (!rows) return FailWrap(rows.error(), phrase);
        if (rows->empty()) break;
        if (auto sc = (*rows)[0].Scan(hex); !sc) return FailWrap(sc.error(), phrase);
        if (!DecodeHexBytea(hex, piece)) return Fail(Code::kInternal, phrase + ": a piece that is no bytea text");
      }
      found = true;
      // A reader that stops is not a failure of the transaction: the cursor is closed, the
      // callback returns ok, and `stopped` makes the method report it as canceled afterwards.
      if (!take(piece)) {
        stopped = true;
        break;
      }
    }
    if (auto closed = tx.Exec(ctx, fmt::format("CLOSE {}", cursor)); !closed) return FailWrap(closed.error(), phrase);
    return Ok();
  });
  // The transaction's error is looked at first, because after a failed fetch `found` may still be
  // false although the layout exists.
  if (!st) return Fail(st.error());
  if (stopped) return Fail(Code::kCanceled, phrase + ": the reader stopped");
  if (!found) return Fail(Code::kNotFound, phrase + ": no such layout");
  return Ok();
}

Result<std::vector<TopologyLayout>> Store::ListLayoutsByScope(const Context& ctx, const std::string& scope_type,
                                                              const std::string& scope_id,
                                                              const std::string& user_id) {
  // The workspace list ignores scope_id and takes layouts of all scopes, so its flag shows the
  // workspace default, while the other lists flag the scope default. Both hold live layouts that
  // the user owns or that are public, without their documents.
  const bool workspace = scope_type == "workspace";
  std::string sql;
  Args args;
  if (workspace) {
    sql = fmt::format(
        "SELECT {} FROM {} WHERE l.deleted_at IS NULL AND (l.owner_id = $1::uuid OR l.is_public) "
        "ORDER BY l.name, u.username, l.id",
        Columns(kWorkspaceDefault), kLayoutFrom);
    args = Args(user_id);
  } else {
    // PostgreSQL rejects a call that binds more parameters than the statement names, so the third
    // argument goes only with the exact condition. A kind given its own branch in ScopeCondition
    // has to be added to this test too.
    const bool exact = scope_type != "network" && scope_type != "routing_domain" && scope_type != "protocol_instance";
    sql = fmt::format(
        "SELECT {} FROM {} WHERE l.deleted_at IS NULL AND (l.owner_id = $1::uuid OR l.is_public) AND ({}) "
        "ORDER BY l.name",
        Columns("l.is_area_default"), kLayoutFrom, ScopeCondition(scope_type));
    args = exact ? Args(user_id, scope_id, scope_type) : Args(user_id, scope_id);
  }
  auto rows = Query(ctx, sql, args);
  if (!rows) return FailWrap(rows.error(), "list layouts by scope");
  std::vector<TopologyLayout> out;
  for (Row row : *rows) {
    TopologyLayout l;
    if (auto st = ScanLayout(row, l, false, false); !st) return Fail(st.error());
    out.push_back(std::move(l));
  }
  return out;
}

// Owner and scope are not written, so an update cannot move a layout. The caller's object gets the
// new update time, and its default flag is cleared when the layout is private.
Status Store::UpdateLayout(const Context& ctx, TopologyLayout& layout) {
  auto data = LayoutDocument(layout);
  if (!data) return Fail(data.error());
  return WithTx(ctx, [&](store::Store& tx_base) -> Status {
    auto& tx = static_cast<Store&>(tx_base);
    // A private layout cannot stay a shared default. The row is changed only with a
    // document that fits; the second statement tells a row that is missing (or in the
    // trash) from a document that did not.
    auto rows = tx.Query(ctx,
                         fmt::format(fmt::runtime(kFittingDocument), 5, 6) +
                             " UPDATE topology_layout SET name = $2, description = $3, is_public = $4, "
                             "layout_data = fits.doc, is_area_default = (is_area_default AND $4), updated_at = NOW() "
                             "FROM fits WHERE id = $1::uuid AND deleted_at IS NULL RETURNING updated_at",
                         Args(layout.ID, layout.Name, layout.Description, layout.IsPublic, *data,
                              store::kMaxLayoutDataText));
    if (!rows) return TooLargeOr(rows.error(), "update layout");
    if (rows->empty()) {
      auto live = tx.Query(ctx, "SELECT 1 FROM topology_layout WHERE id = $1::uuid AND deleted_at IS NULL",
                           Args(layout.ID));
      if (!live) return FailWrap(live.error(), "update layout");
      // A row that is gone and a document that is too large both leave the update without a
      // result; this test keeps the first from being reported as the second.
      if (live->empty()) return FailWrap(ErrNoRows(), "update layout");
      return FailWrap(Error(Code::kInvalid, std::string(store::kLayoutDataTooLarge)), "update layout");
    }
    if (auto st = rows->Scan(layout.UpdatedAt); !st) return FailWrap(st.error(), "update layout");
    // The update has already dropped the scope default through `is_area_default AND $4`. The
    // workspace default is a row in another table and needs its own delete, in the same
    // transaction so that others do not see a private layout still set as default.
    if (!layout.IsPublic) {
      if (auto d = tx.Exec(ctx, "DELETE FROM layout_workspace_default WHERE layout_id = $1::uuid", Args(layout.ID)); !d)
        return FailWrap(d.error(), "clear private workspace default");
      layout.IsDefault = false;
    }
    return Ok();
  });
}

// Marks the row instead of removing it, so that RestoreLayout can bring it back. Both kinds of
// default are cleared along with it, and a restore does not set them again. Users' own choices
// stay in place: ReadActiveLayout passes over them while the layout is in the trash and counts
// them again once it is restored.
Status Store::DeleteLayout(const Context& ctx, const std::string& id) {
  return WithTx(ctx, [&](store::Store& tx_base) -> Status {
    auto& tx = static_cast<Store&>(tx_base);
    auto tag = tx.Exec(ctx,
                       "UPDATE topology_layout SET deleted_at = NOW(), updated_at = NOW(), is_area_default = false "
                       "WHERE id = $1::uuid AND deleted_at IS NULL",
                       Args(id));
    if (!tag) return FailWrap(tag.error(), "delete layout");
    // No row changed means an unknown ID or a layout already in the trash, so a second delete
    // reports not found and leaves the first deletion time as it was.
    if (tag->RowsAffected() == 0) return Fail(Code::kNotFound, fmt::format("layout not found: {}", id));
    if (auto d = tx.Exec(ctx, "DELETE FROM layout_workspace_default WHERE layout_id = $1::uuid", Args(id)); !d)
      return FailWrap(d.error(), "clear deleted workspace default");
    return Ok();
  });
}

Result<std::vector<TopologyLayout>> Store::ListDeletedLayouts(const Context& ctx, const std::string& user_id,
                                                              bool all_owners) {
  // Selects a shorter column list than kLayoutColumns, so ScanLayout does not fit and fields such
  // as Description, IsPublic and UpdatedAt are not filled. Without all_owners a user gets their
  // own trash alone; being public does not make another owner's deleted layout appear. The latest
  // deletion comes first.
  auto rows = Query(ctx,
                    "SELECT l.id::text, l.name, l.scope_type, l.scope_id::text, l.owner_id::text, "
                    "COALESCE(u.username, ''), l.deleted_at FROM topology_layout l "
                    "LEFT JOIN app_user u ON u.id = l.owner_id "
                    "WHERE l.deleted_at IS NOT NULL AND ($2 OR l.owner_id = NULLIF($1, '')::uuid) "
                    "ORDER BY l.deleted_at DESC, l.id",
                    Args(user_id, all_owners));
  if (!rows) return FailWrap(rows.error(), "list deleted layouts");
  std::vector<TopologyLayout> out;
  for (Row row : *rows) {
    TopologyLayout l;
    if (auto st = row.Scan(l.ID, l.Name, l.ScopeType, l.ScopeID, l.OwnerID, l.OwnerUsername, l.DeletedAt); !st)
      return FailWrap(st.error(), "scan deleted layout");
    out.push_back(std::move(l));
  }
  return out;
}

// The clash test and the rename happen in one statement. Only live layouts count as a clash, and
// the ID in the suffix tells apart several restored layouts of one name. Example: a deleted "Plan"
// whose name was taken comes back as "Plan (restored <id>)", while one without a rival stays
// "Plan".
Status Store::RestoreLayout(const Context& ctx, const std::string& id) {
  // The name is kept unless a live layout of the same owner and scope took it
  // meanwhile; then it becomes "<first 200 characters> (restored <id>)".
  auto tag = Exec(ctx,
                  "UPDATE topology_layout l SET deleted_at = NULL, updated_at = NOW(), name = CASE WHEN EXISTS ("
                  " SELECT 1 FROM topology_layout o WHERE o.deleted_at IS NULL AND o.id <> l.id"
                  " AND o.owner_id = l.owner_id AND o.scope_type = l.scope_type AND o.scope_id = l.scope_id"
                  " AND o.name = l.name) THEN left(l.name, 200) || ' (restored ' || l.id::text || ')' ELSE l.name END "
                  "WHERE l.id = $1::uuid AND l.deleted_at IS NOT NULL",
                  Args(id));
  if (!tag) return FailWrap(tag.error(), "restore layout");
  // No row changed means that the ID is unknown or that the layout is already live.
  if (tag->RowsAffected() == 0) return Fail(Code::kNotFound, fmt::format("layout not in trash: {}", id));
  return Ok();
}

Status Store::SetScopeDefaultLayout(const Context& ctx, const std::string& scope_type, const std::string& scope_id,
                                    const std::string& layout_id) {
  // scope_id plays no part for the workspace. Its table is keyed by `singleton`, which is written
  // as true, so the insert replaces the former default in place and needs no clearing step.
  if (scope_type == "workspace") {
    return WithTx(ctx, [&](store::Store& tx_base) -> Status {
      auto& tx = static_cast<Store&>(tx_base);
      // The lock makes a concurrent change to private or deletion wait, and then
      // remove the row written here.
      auto rows = tx.QueryRow(ctx,
                              "SELECT id::text FROM topology_layout WHERE id = $1::uuid AND deleted_at IS NULL "
                              "AND is_public FOR UPDATE",
                              Args(layout_id));
      if (!rows) return FailWrap(rows.error(), "select shared default");
      auto up = tx.Exec(ctx,
                        "INSERT INTO layout_workspace_default (singleton, layout_id) VALUES (true, $1::uuid) "
                        "ON CONFLICT (singleton) DO UPDATE SET layout_id = EXCLUDED.layout_id",
                        Args(layout_id));
      if (!up) return Fail(up.error());
      return Ok();
    });
  }
  // Clearing the old default and setting the new one share a transaction, so that other sessions
  // see neither a moment without a default nor one with two.
  return WithTx(ctx, [&](store::Store& tx_base) -> Status {
    auto& tx = static_cast<Store&>(tx_base);
    auto clear = tx.Exec(ctx,
                         "UPDATE topology_layout SET is_area_default = false, updated_at = NOW() "
                         "WHERE scope_type = $1 AND scope_id = $2::uuid AND is_area_default",
                         Args(scope_type, scope_id));
    if (!clear) return FailWrap(clear.error(), "clear scope default layout");
    auto set = tx.Exec(ctx,
                       "UPDATE topology_layout SET is_area_default = true, updated_at = NOW() "
                       "WHERE id = $3::uuid AND scope_type = $1 AND scope_id = $2::uuid AND deleted_at IS NULL "
                       "AND is_public",
                       Args(scope_type, scope_id, layout_id));
    if (!set) return FailWrap(set.error(), "set scope default layout");
    // A layout that is unknown, deleted, private or of another scope ends here. The old default
    // has been cleared by then, so the method counts on WithTx undoing that when the callback
    // returns an error.
    if (set->RowsAffected() == 0)
      return Fail(Code::kNotFound, fmt::format("layout {} not found in scope {}/{}", layout_id, scope_type, scope_id));
    return Ok();
  });
}

Result<std::optional<TopologyLayout>> Store::GetActiveLayout(const Context& ctx, const std::string& user_id,
                                                             const std::string& scope_type,
                                                             const std::string& scope_id) {
  return ReadActiveLayout(ctx, user_id, scope_type, scope_id, true);
}

Result<std::optional<TopologyLayout>> Store::GetActiveLayoutHead(const Context& ctx, const std::string& user_id,
                                                                 const std::string& scope_type,
                                                                 const std::string& scope_id) {
  return ReadActiveLayout(ctx, user_id, scope_type, scope_id, false);
}

// An empty optional means that no candidate is left, which is an ordinary result and not an error.
// Choices are tested on each read, so one whose layout was deleted, or made private by another
// owner, stops counting and the next candidate takes its place.
Result<std::optional<TopologyLayout>> Store::ReadActiveLayout(const Context& ctx, const std::string& user_id,
                                                              const std::string& scope_type,
                                                              const std::string& scope_id, bool with_data) {
  // Appended after the shared columns, where ScanLayout looks for it, so the same flag has to
  // drive both the SELECT and the scan.
  const std::string_view data = with_data ? ", l.layout_data::text" : "";
  // A candidate layout must be live and the user's own or shared.
  constexpr std::string_view kVisible = "l.deleted_at IS NULL AND (l.owner_id = $1::uuid OR l.is_public)";
  if (scope_type == "workspace") {
    // The user's workspace choice (0), the workspace default (1), then the most
    // recently updated of the user's choices for other scopes (2).
    const std::string sql = fmt::format(
        "WITH c AS ("
        " SELECT ual.layout_id AS id, CASE WHEN ual.scope_id = $2::uuid THEN 0 ELSE 2 END AS prio"
        " FROM user_active_layout ual JOIN topology_layout l ON l.id = ual.layout_id"
        " WHERE ual.user_id = $1::uuid AND {0}"
        " UNION ALL SELECT w.layout_id, 1 FROM layout_workspace_default w"
        " JOIN topology_layout l ON l.id = w.layout_id WHERE l.deleted_at IS NULL AND l.is_public) "
        "SELECT {1}{3} FROM c JOIN {2} ON l.id = c.id "
        "ORDER BY c.prio, l.updated_at DESC, l.id LIMIT 1",
        kVisible, Columns(kWorkspaceDefault), kLayoutFrom, data);
    // A user whose only choice is for some area gets the workspace default (1) if there is one,
    // and that area's layout (2) otherwise. The update time matters only among choices of priority
    // 2, since there is one workspace default and one choice per user and scope.
    auto rows = Query(ctx, sql, Args(user_id, std::string(store::WorkspaceScopeID)));
    if (!rows) return FailWrap(rows.error(), "get workspace layout");
    if (rows->empty()) return std::optional<TopologyLayout>();
    TopologyLayout l;
    if (auto st = ScanLayout((*rows)[0], l, false, with_data); !st) return Fail(st.error());
    return std::optional<TopologyLayout>(std::move(l));
  }
  // The scope and its ancestors by depth (nested routing domains are not followed
  // upward); at depth d the user's choice has priority 2d-1 and the shared default 2d.
  const std::string sql = fmt::format(
      "WITH anc(id, depth) AS ("
      " SELECT $3::uuid, 1"
      " UNION ALL SELECT ar.protocol_instance_id, 2 FROM area ar WHERE $2 = 'area' AND ar.id = $3::uuid"
      " UNION ALL SELECT pi.routing_domain_id, 3 FROM area ar"
      "  JOIN protocol_instance pi ON pi.id = ar.protocol_instance_id WHERE $2 = 'area' AND ar.id = $3::uuid"
      " UNION ALL SELECT a.network_id, 4 FROM area ar"
      "  JOIN protocol_instance pi ON pi.id = ar.protocol_instance_id"
      "  JOIN routing_domain rd ON rd.id = pi.routing_domain_id JOIN autonomous_system a ON a.id = rd.as_id"
      "  WHERE $2 = 'area' AND ar.id = $3::uuid"
      " UNION ALL SELECT pi.routing_domain_id, 2 FROM protocol_instance pi"
      "  WHERE $2 = 'protocol_instance' AND pi.id = $3::uuid"
      " UNION ALL SELECT a.network_id, 3 FROM protocol_instance pi"
      "  JOIN routing_domain rd ON rd.id = pi.routing_domain_id JOIN autonomous_system a ON a.id = rd.as_id"
      "  WHERE $2 = 'protocol_instance' AND pi.id = $3::uuid"
      " UNION ALL SELECT a.network_id, 2 FROM routing_domain rd JOIN autonomous_system a ON a.id = rd.as_id"
      "  WHERE $2 = 'routing_domain' AND rd.id = $3::uuid"
      "), c AS ("
      " SELECT ual.layout_id AS id, 2 * anc.depth - 1 AS prio FROM anc"
      "  JOIN user_active_layout ual ON ual.scope_id = anc.id AND ual.user_id = $1::uuid"
      "  JOIN topology_layout l ON l.id = ual.layout_id WHERE {0}"
      " UNION ALL SELECT l.id, 2 * anc.depth FROM anc JOIN topology_layout l ON l.scope_id = anc.id"
      "  WHERE l.is_area_default AND l.deleted_at IS NULL AND l.is_public"
      ") SELECT {1}{3} FROM c JOIN {2} ON l.id = c.id ORDER BY c.prio LIMIT 1",
      kVisible, Columns("l.is_area_default"), kLayoutFrom, data);
  // The ancestor branches are each tied to one scope kind through $2, so a kind not named there
  // yields just the scope itself. For an area the depths are area 1, protocol instance 2, routing
  // domain 3 and network 4. With a shared default on the area (2 * 1 = 2) and a user's choice on
  // its instance (2 * 2 - 1 = 3), the area's default wins: the nearer scope goes before the
  // personal choice.
  auto rows = Query(ctx, sql, Args(user_id, scope_type, scope_id));
  if (!rows) return FailWrap(rows.error(), "get active layout");
  if (rows->empty()) return std::optional<TopologyLayout>();
  TopologyLayout l;
  if (auto st = ScanLayout((*rows)[0], l, false, with_data); !st) return Fail(st.error());
  return std::optional<TopologyLayout>(std::move(l));
}

Status Store::SetActiveLayout(const Context& ctx, const std::string& user_id, const std::string& scope_id,
                              const std::string& layout_id) {
  // There is one choice per user and scope, so a second call for the same pair replaces the
  // layout. For the workspace, scope_id has to be WorkspaceScopeID, the value ReadActiveLayout
  // compares with. Whether the layout may be shown is decided there, on each read.
  auto tag = Exec(ctx,
                  "INSERT INTO user_active_layout (user_id, scope_id, layout_id) VALUES ($1::uuid, $2::uuid, $3::uuid) "
                  "ON CONFLICT (user_id, scope_id) DO UPDATE SET layout_id = EXCLUDED.layout_id",
                  Args(user_id, scope_id, layout_id));
  if (!tag) return FailWrap(tag.error(), "set active layout");
  return Ok();
}

}  // namespace lantix::store::postgres

