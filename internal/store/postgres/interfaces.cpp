// Interface rows: the upserts with their refresh rules, the narrow setters of SNMP,
// OSPF, address and DNS facts, the BGP peering rows and the sweeps.
#include <fmt/format.h>

#include <unordered_map>

#include "internal/store/postgres/batch.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// Values of a record that become NULL when empty or absent.
void AddTextOrNull(Args& args, const std::string& v) {
  // The upserts keep a stored value with COALESCE, and that only works when the new value is NULL.
  // An empty string would count as a value, and in the inet and uuid columns it would fail the
  // cast.
  if (v.empty()) {
    args.AddNull();
  } else {
    args.Add(v);
  }
}

template <typename T>
void AddPositiveOrNull(Args& args, const std::optional<T>& v) {
  // Only an absent value and zero become NULL; a negative number is sent as it is.
  if (v && *v != 0) {
    args.Add(*v);
  } else {
    args.AddNull();
  }
}

// ---- upsert on (device, address, area) ----

constexpr size_t kInterfaceParams = 9;

// A stored mask, peer system ID and ifIndex survive an empty one; the peer ID does not.
constexpr std::string_view kInterfaceOnConflict =
    "ON CONFLICT (device_id, ip_address, area_id) DO UPDATE SET "
    "mask = COALESCE(EXCLUDED.mask, interface.mask), "
    "peer_id = EXCLUDED.peer_id, "
    "peer_system_id = COALESCE(NULLIF(EXCLUDED.peer_system_id, ''), interface.peer_system_id), "
    "cost = EXCLUDED.cost, "
    "link_type = EXCLUDED.link_type, "
    "if_index = COALESCE(EXCLUDED.if_index, interface.if_index), "
    "last_seen = NOW(), updated_at = NOW()";

// Built on first use and kept for the life of the program. It shares its conflict clause with the
// array statement, so a row is refreshed by the same rules whether it is written alone or in a
// batch.
const std::string& InterfaceUpsertSQL() {
  static const std::string sql = fmt::format(
      "INSERT INTO interface (device_id, ip_address, area_id, mask, peer_id, peer_system_id, "
      "cost, link_type, if_index, first_seen, last_seen) "
      "VALUES ($1::uuid, $2::inet, $3::uuid, $4::inet, $5::inet, $6::text, $7::integer, "
      "$8::text, $9::integer, NOW(), NOW()) {} "
      "RETURNING id::text, first_seen, last_seen",
      kInterfaceOnConflict);
  return sql;
}

// The nine values of UpsertInterface and the batch, in column order.
void BindInterface(Args& args, const Interface& i) {
  // The order has to match $1 to $9 of InterfaceUpsertSQL and the column list of InterfaceBatch. A
  // new column must be added in all of them, in the array statement and in kInterfaceParams.
  args.Add(i.DeviceID);
  args.Add(i.IPAddress);
  AddTextOrNull(args, i.AreaID);
  AddTextOrNull(args, i.Mask);
  AddTextOrNull(args, i.PeerID);
  AddTextOrNull(args, i.PeerSystemID);
  // Cost and link type are sent even when zero or empty, and the conflict clause takes them over
  // without a fallback.
  args.Add(i.Cost);
  args.Add(i.LinkType);
  AddPositiveOrNull(args, i.IfIndex);
}

// Describes the batch for the generic ordinal code. UpsertInterfacesBatch reads the number of
// columns, the error phrase and the fill step from it, but sends the statement of
// InterfaceArraysUpsertSQL.
const OrdinalBatch<Interface>& InterfaceBatch() {
  static const OrdinalBatch<Interface> batch{
      .shape =
          {
              .table = "interface",
              .columns = {{"device_id", "{}::uuid"},
                          {"ip_address", "{}::inet"},
                          {"area_id", "{}::uuid"},
                          {"mask", "{}::inet"},
                          {"peer_id", "{}::inet"},
                          {"peer_system_id", "{}::text"},
                          {"cost", "{}::integer"},
                          {"link_type", "{}::text"},
                          {"if_index", "{}::integer"}},
              .on_conflict = kInterfaceOnConflict,
              .key_columns = {"device_id", "ip_address", "area_id"},
              .nullable_key_columns = {"area_id"},
          },
      .phrase = "upsert interfaces batch",
      .bind = BindInterface,
      .single = [](const Context& ctx, Store& s, Interface& i) { return s.UpsertInterface(ctx, i); },
      .fill =
          [](Interface& i, const std::string& id, Time first, Time last) {
            i.ID = id;
            i.FirstSeen = first;
            i.LastSeen = last;
          },
  };
  return batch;
}

// The batch as one array per column: the statement's text and plan stay the same
// whatever the batch's size (a VALUES list of thousands of rows cost the server more
// to parse and plan than to write). The input rows and the mapping back by ordinal
// are those of the ordinal batch; an empty text and an ifIndex of 0 stand for NULL,
// as BindInterface sends them.
const std::string& InterfaceArraysUpsertSQL() {
  // WITH ORDINALITY counts from 1, so "ord - 1" gives the index in the slice: the third interface
  // gets ordinal 2. INSERT can return only columns of the table it writes, so the ordinal is
  // recovered by joining the written rows to the input on the key. IS NOT DISTINCT FROM lets rows
  // without an area find their partner; with a plain "=" two NULLs would not match and those
  // interfaces would get no ID back.
  static const std::string sql = fmt::format(
      "WITH input (device_id, ip_address, area_id, mask, peer_id, peer_system_id, cost, link_type, if_index, "
      "ordinal) AS MATERIALIZED (\n"
      "  SELECT v.d::uuid, v.ip::inet, NULLIF(v.area, '')::uuid, NULLIF(v.mask, '')::inet, "
      "NULLIF(v.peer, '')::inet, NULLIF(v.psys, ''), v.cost, v.lt, NULLIF(v.ifx, 0), v.ord - 1\n"
      "  FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::integer[], "
      "$8::text[], $9::integer[]) WITH ORDINALITY AS v(d, ip, area, mask, peer, psys, cost, lt, ifx, ord)),\n"
      "written AS (\n"
      "  INSERT INTO interface (device_id, ip_address, area_id, mask, peer_id, peer_system_id, cost, link_type, "
      "if_index)\n"
      "  SELECT device_id, ip_address, area_id, mask, peer_id, peer_system_id, cost, link_type, if_index "
      "FROM input ORDER BY ordinal\n"
      "  {}\n  RETURNING id, first_seen, last_seen, device_id, ip_address, area_id\n)\n"
      "SELECT written.id::text, written.first_seen, written.last_seen, input.ordinal\n"
      "FROM written JOIN input ON written.device_id = input.device_id AND written.ip_address = input.ip_address "
      "AND written.area_id IS NOT DISTINCT FROM input.area_id",
      kInterfaceOnConflict);
  return sql;
}

// Turns the list of interfaces into nine parallel arrays, in the order $1 to $9 of the array
// statement. Position n in each array belongs to interface n, and that position becomes the
// ordinal.
Args InterfaceArrays(std::span<Interface* const> ifaces) {
  const size_t n = ifaces.size();
  std::vector<std::string> device, ip, area, mask, peer, peerSystem, linkType;
  std::vector<int32_t> cost, ifIndex;
  for (auto* v : {&device, &ip, &area, &mask, &peer, &peerSystem, &linkType}) v->reserve(n);
  cost.reserve(n);
  ifIndex.reserve(n);
  // Every field is pushed in each round, empty or not. Skipping one would shift the later values
  // of that column onto the wrong interfaces.
  for (const Interface* i : ifaces) {
    device.push_back(i->DeviceID);
    ip.push_back(i->IPAddress);
    area.push_back(i->AreaID);
    mask.push_back(i->Mask);
    peer.push_back(i->PeerID);
    peerSystem.push_back(i->PeerSystemID);
    cost.push_back(i->Cost);
    linkType.push_back(i->LinkType);
    // An absent ifIndex and a 0 both go out as 0, which NULLIF turns into NULL on the server, the
    // same result AddPositiveOrNull gives for a single row.
    ifIndex.push_back(i->IfIndex && *i->IfIndex != 0 ? *i->IfIndex : 0);
  }
  return Args(device, ip, area, mask, peer, peerSystem, cost, linkType, ifIndex);
}

// ---- upsert on (device, ifIndex, area) ----

// The twelve values: device, address, area, mask, peer, peer system ID, cost, link
// type, ifIndex (0 stays 0), source, IPv6 address and its prefix length.
Args IfIndexArgs(const Interface& i) {
  // One list serves both kIfIndexUpsertSQL and kMoveIfIndexSQL, so $1 to $12 have to mean the same
  // in both statements.
  Args args;
  args.Reserve(12);
  args.Add(i.DeviceID);
  AddTextOrNull(args, i.IPAddress);
  AddTextOrNull(args, i.AreaID);
  AddTextOrNull(args, i.Mask);
  AddTextOrNull(args, i.PeerID);
  AddTextOrNull(args, i.PeerSystemID);
  args.Add(i.Cost);
  args.Add(i.LinkType);
  // Here the ifIndex is part of the conflict key, and the key covers only rows whose ifIndex is
  // not NULL. Turning 0 into NULL as BindInterface does would stop such a row from ever matching
  // its earlier self.
  args.Add(i.IfIndex);
  // An empty source is resolved in the SQL: a new row gets 'ospf', an existing row keeps the
  // source it has.
  args.Add(i.Source);
  AddTextOrNull(args, i.IPv6Address);
  args.Add(i.IPv6PrefixLen);
  return args;
}

// A port that SNMP has named keeps its address when a protocol reports another one.
constexpr std::string_view kIfIndexUpsertSQL =
    "INSERT INTO interface (device_id, ip_address, area_id, mask, peer_id, peer_system_id, "
    "cost, link_type, if_index, source, ipv6_address, ipv6_prefix_len, first_seen, last_seen) "
    "VALUES ($1::uuid, $2::inet, $3::uuid, $4::inet, $5::inet, $6::text, $7::integer, $8::text, "
    "$9::integer, COALESCE(NULLIF($10::text, ''), 'ospf'), $11::inet, $12::smallint, NOW(), NOW()) "
    "ON CONFLICT (device_id, if_index, area_id) WHERE if_index IS NOT NULL DO UPDATE SET "
    "ip_address = CASE WHEN EXCLUDED.ip_address IS NULL THEN interface.ip_address "
    "WHEN interface.ip_address IS NOT NULL AND COALESCE(interface.if_name, '') <> '' "
    "THEN interface.ip_address ELSE EXCLUDED.ip_address END, "
    "mask = COALESCE(EXCLUDED.mask, interface.mask), "
    "peer_id = EXCLUDED.peer_id, "
    "peer_system_id = COALESCE(NULLIF(EXCLUDED.peer_system_id, ''), interface.peer_system_id), "
    "cost = EXCLUDED.cost, "
    "link_type = EXCLUDED.link_type, "
    "source = COALESCE(NULLIF($10::text, ''), interface.source), "
    "ipv6_address = COALESCE(EXCLUDED.ipv6_address, interface.ipv6_address), "
    "ipv6_prefix_len = COALESCE(EXCLUDED.ipv6_prefix_len, interface.ipv6_prefix_len), "
    "last_seen = NOW(), updated_at = NOW() "
    "RETURNING id::text, first_seen, last_seen";

// The ifIndex leaves the rows of the device and area that hold it under another
// address ($3 is the ifIndex, $2 the area, $4 the address).
constexpr std::string_view kClearConflictingIfIndexSQL =
    "UPDATE interface SET if_index = NULL, updated_at = NOW() "
    "WHERE device_id = $1::uuid AND area_id IS NOT DISTINCT FROM $2::uuid "
    "AND if_index = $3::integer AND ip_address IS DISTINCT FROM $4::inet";

// The row that holds the address in the area takes the ifIndex and the new values.
constexpr std::string_view kMoveIfIndexSQL =
    "UPDATE interface SET if_index = $9::integer, "
    "mask = COALESCE($4::inet, mask), "
    "peer_id = $5::inet, "
    "peer_system_id = COALESCE(NULLIF($6::text, ''), peer_system_id), "
    "cost = $7::integer, link_type = $8::text, "
    "source = COALESCE(NULLIF($10::text, ''), source), "
    "ipv6_address = COALESCE($11::inet, ipv6_address), "
    "ipv6_prefix_len = COALESCE($12::smallint, ipv6_prefix_len), "
    "last_seen = NOW(), updated_at = NOW() "
    "WHERE device_id = $1::uuid AND ip_address = $2::inet AND area_id IS NOT DISTINCT FROM $3::uuid "
    "RETURNING id::text, first_seen, last_seen";

// The insert met the address already held in the area by another row.
bool IsAddressTakenInArea(const Error& err) {
  // 23505 is PostgreSQL's code for any unique violation, so the index name has to be checked as
  // well. Only this index means that the address belongs to another row; a violation of a
  // different one goes back to the caller as an error.
  return SQLState(err) == "23505" &&
         err.message().find("\"idx_interface_device_ip_area\"") != std::string::npos;
}

// Reads the row every upsert returns: ID, first seen, last seen. The values land in locals first,
// so a failed scan leaves the interface unchanged.
Status ScanIdentity(const Rows& rows, Interface& iface) {
  std::string id;
  Time first{}, last{};
  if (auto st = rows.Scan(id, first, last); !st) return st;
  iface.ID = std::move(id);
  iface.FirstSeen = first;
  iface.LastSeen = last;
  return Ok();
}

}  // namespace

// Writes one interface and fills in its ID and both times. DO UPDATE returns a row after an insert
// and after a conflict alike, so QueryRow has a row to read in either case. An existing row keeps
// its first_seen, since the conflict clause does not set it.
Status Store::UpsertInterface(const Context& ctx, Interface& iface) {
  Args args;
  args.Reserve(kInterfaceParams);
  BindInterface(args, iface);
  auto rows = QueryRow(ctx, InterfaceUpsertSQL(), args);
  if (!rows) return FailWrap(rows.error(), "upsert interface");
  if (auto st = ScanIdentity(*rows, iface); !st) return FailWrap(st.error(), "upsert interface");
  return Ok();
}

// Writes the interfaces in slices and fills each one through its pointer, so the objects have to
// stay alive and in place until the call returns.
Status Store::UpsertInterfacesBatch(const Context& ctx, std::span<Interface* const> ifaces) {
  const OrdinalBatch<Interface>& batch = InterfaceBatch();
  // The slice size follows from the number of columns in the batch description. The first callback
  // writes a single interface with UpsertInterface, the second a whole slice with the array
  // statement.
  return UpsertInChunks<Interface>(
      ifaces, BatchChunkSize(batch.shape.columns.size()), [&](Interface& i) { return UpsertInterface(ctx, i); },
      [&](std::span<Interface* const> slice) -> Status {
        return RunOrdinalUpsert(ctx, *this, InterfaceArraysUpsertSQL(), InterfaceArrays(slice), slice.size(),
                                batch.phrase, [&](size_t ordinal, const std::string& id, Time first, Time last) {
                                  // The ordinal counts within the slice and not within the whole
                                  // input, so it has to index the slice.
                                  batch.fill(*slice[ordinal], id, first, last);
                                });
      });
}

// Refreshes last_seen for interfaces whose IDs are already known and returns those with no row any
// more, in input order, so that the caller can write them in full. The returned pointers are the
// caller's own.
Result<std::vector<Interface*>> Store::TouchInterfaces(const Context& ctx,
                                                       std::span<Interface* const> ifaces) {
  std::vector<Interface*> missing;
  // With nothing to refresh, the database is not asked.
  if (ifaces.empty()) return missing;
  std::vector<std::string> ids;
  ids.reserve(ifaces.size());
  // All IDs go out in one array that is cast to uuid[], so a single malformed or empty ID fails
  // the whole call and no row is refreshed.
  for (const Interface* i : ifaces) ids.push_back(i->ID);
  auto rows = Query(ctx,
                    "UPDATE interface SET last_seen = NOW(), updated_at = NOW() WHERE id = ANY($1::uuid[]) "
                    "RETURNING id::text, first_seen, last_seen",
                    Args(ids));
  if (!rows) return FailWrap(rows.error(), "touch interfaces");
  // UPDATE returns its rows in no set order and leaves out IDs that match nothing, so the results
  // are looked up by ID and not by position.
  std::unordered_map<std::string, std::pair<Time, Time>> seen;
  seen.reserve(rows->size());
  for (const Row& row : *rows) {
    std::string id;
    Time first{}, last{};
    if (auto st = row.Scan(id, first, last); !st) return FailWrap(st.error(), "touch interfaces");
    seen.emplace(std::move(id), std::pair{first, last});
  }
  for (Interface* i : ifaces) {
    // Compares text: the server prints a uuid in lower case with hyphens, and an ID spelled
    // differently would be updated but still reported as missing.
    auto it = seen.find(i->ID);
    if (it == seen.end()) {
      missing.push_back(i);
      continue;
    }
    // An ID given twice is updated once, and both interfaces receive the same times.
    i->FirstSeen = it->second.first;
    i->LastSeen = it->second.second;
  }
  return missing;
}

Status Store::UpsertInterfaceByIfIndex(const Context& ctx, Interface& iface) {
  constexpr std::string_view kPhrase = "upsert interface by ifindex";
  // A savepoint exists only inside a transaction. Outside of one the method opens it and calls
  // itself again on the transaction's store, which also makes the clear and the move below take
  // effect together or not at all.
  if (!InTx()) {
    return WithTx(ctx, [&](store::Store& tx) {
      return static_cast<Store&>(tx).UpsertInterfaceByIfIndex(ctx, iface);
    });
  }
  const Args args = IfIndexArgs(iface);
  // Collects the result apart from the caller's interface, which is changed only once everything
  // has succeeded.
  Interface written;
  // The insert runs under a savepoint so that the one conflict it recovers from
  // leaves the transaction usable.
  auto st = WithSavepoint(ctx, [&](store::Store& sp) -> Status {
    auto rows = static_cast<Store&>(sp).QueryRow(ctx, kIfIndexUpsertSQL, args);
    // Passed on without a phrase, because the caller of the savepoint still has to examine the
    // error and adds the phrase itself.
    if (!rows) return Fail(rows.error());
    return ScanIdentity(*rows, written);
  });
  if (!st) {
    // Every other failure ends the call here; only the address conflict has a way forward.
    if (!IsAddressTakenInArea(st.error())) return FailWrap(st.error(), kPhrase);
    // The address is held in this area by a row with another or no ifIndex: the
    // ifIndex moves to that row.
    Args clear;
    // This statement numbers its parameters differently from the upsert: area, ifIndex and address
    // are $2, $3 and $4, so it needs a list of its own.
    clear.Add(iface.DeviceID);
    AddTextOrNull(clear, iface.AreaID);
    clear.Add(iface.IfIndex);
    AddTextOrNull(clear, iface.IPAddress);
    // Has to run before the move. While another row of the device and area still holds the
    // ifIndex, giving it to a second row would break the uniqueness the upsert relies on. Clearing
    // no row is fine: the address may be held by a row without an ifIndex while nobody holds this
    // one.
    auto cleared = Exec(ctx, kClearConflictingIfIndexSQL, clear);
    if (!cleared) return FailWrap(Wrap(cleared.error(), "clear conflicting ifindex"), kPhrase);
    // Uses the list of the failed insert again. The row is found by its address, so it keeps its
    // ID, and its first_seen is returned unchanged.
    auto rows = QueryRow(ctx, kMoveIfIndexSQL, args);
    if (!rows) return FailWrap(rows.error(), kPhrase);
    if (auto sc = ScanIdentity(*rows, written); !sc) return FailWrap(sc.error(), kPhrase);
  }
  iface.ID = written.ID;
  iface.FirstSeen = written.FirstSeen;
  iface.LastSeen = written.LastSeen;
  return Ok();
}

// Refreshes a known row. The cost is written as given, zero included, while an empty mask, link
// type or peer keeps what is stored. A row that already has an address never gets a different one
// here.
Status Store::TouchInterfaceLastSeen(const Context& ctx, const std::string& interface_id, int cost,
                                     const std::string& mask, const std::string& link_type,
                                     const std::string& address, const std::string& peer_id) {
  // The address only fills an empty row, and never one that would repeat an address
  // of the device in the same area.
  static constexpr std::string_view kSQL =
      "UPDATE interface i SET cost = $2::integer, "
      "mask = COALESCE(NULLIF($3::text, '')::inet, i.mask), "
      "link_type = COALESCE(NULLIF($4::text, ''), i.link_type), "
      "peer_id = COALESCE(NULLIF($6::text, '')::inet, i.peer_id), "
      "ip_address = CASE WHEN i.ip_address IS NULL AND $5::text <> '' AND NOT EXISTS ("
      "SELECT 1 FROM interface o WHERE o.device_id = i.device_id "
      "AND o.area_id IS NOT DISTINCT FROM i.area_id AND o.id <> i.id "
      "AND o.ip_address = NULLIF($5::text, '')::inet) "
      "THEN NULLIF($5::text, '')::inet ELSE i.ip_address END, "
      "last_seen = NOW(), updated_at = NOW() "
      "WHERE i.id = $1::uuid";
  // An ID that matches no row is not an error, so success does not prove that the interface still
  // exists.
  auto r = Exec(ctx, kSQL, Args(interface_id, cost, mask, link_type, address, peer_id));
  if (!r) return FailWrap(r.error(), "touch interface last_seen");
  return Ok();
}

// Stores the SNMP facts on every row of the device with this ifIndex, whatever its area, since one
// port can have a row in each area it takes part in.
Status Store::UpdateInterfaceSNMP(const Context& ctx, const std::string& device_id, int if_index,
                                  const std::string& if_name, const std::string& if_descr,
                                  const std::string& if_alias, int64_t speed_mbps, int if_mtu) {
  // The WHERE clause skips rows that already hold these values, so a repeated poll writes nothing
  // and updated_at marks a real change. An MTU of 0 is stored as NULL, and the comparison applies
  // the same NULLIF; comparing with a plain 0 would make a row with a NULL MTU look changed on
  // each poll.
  static constexpr std::string_view kSQL =
      "UPDATE interface SET if_name = $3::text, if_descr = $4::text, if_alias = $5::text, "
      "speed_mbps = $6::integer, if_mtu = NULLIF($7::integer, 0), updated_at = NOW() "
      "WHERE device_id = $1::uuid AND if_index = $2::integer AND ("
      "if_name IS DISTINCT FROM $3::text OR if_descr IS DISTINCT FROM $4::text "
      "OR if_alias IS DISTINCT FROM $5::text OR speed_mbps IS DISTINCT FROM $6::integer "
      "OR if_mtu IS DISTINCT FROM NULLIF($7::integer, 0))";
  auto r = Exec(ctx, kSQL, Args(device_id, if_index, if_name, if_descr, if_alias, speed_mbps, if_mtu));
  if (!r) return FailWrap(r.error(), "update interface snmp");
  return Ok();
}

Status Store::UpdateInterfaceOSPFTimers(const Context& ctx, const std::string& interface_id,
                                        int hello_interval, std::optional<int> dead_interval,
                                        const std::string& auth_type,
                                        const std::string& network_type) {
  // The four values are written as a set when at least one differs. IS DISTINCT FROM treats two
  // NULLs as equal, so a row without a dead interval is not rewritten when none is given; with
  // "<>" a comparison against NULL would never count as a change.
  static constexpr std::string_view kSQL =
      "UPDATE interface SET ospf_hello_interval = $2::integer, ospf_dead_interval = $3::integer, "
      "ospf_auth_type = $4::text, ospf_network_type = $5::text, updated_at = NOW() "
      "WHERE id = $1::uuid AND (ospf_hello_interval IS DISTINCT FROM $2::integer "
      "OR ospf_dead_interval IS DISTINCT FROM $3::integer "
      "OR ospf_auth_type IS DISTINCT FROM $4::text "
      "OR ospf_network_type IS DISTINCT FROM $5::text)";
  auto r = Exec(ctx, kSQL, Args(interface_id, hello_interval, dead_interval, auth_type, network_type));
  if (!r) return FailWrap(r.error(), "update interface ospf timers");
  return Ok();
}

// Binds an ifIndex to the rows that hold an address. The two statements differ in reach: the first
// clears rivals in one area, the second sets the ifIndex on each row of the device with that
// address, in any area.
Status Store::SetInterfaceIfIndex(const Context& ctx, const std::string& device_id,
                                  const std::string& address, int if_index) {
  // Competitors: rows of the device, in the area of one row holding the address, that
  // hold the ifIndex under another address. Best effort: the binding below decides.
  static constexpr std::string_view kClearSQL =
      "WITH anchor AS (SELECT area_id FROM interface "
      "WHERE device_id = $1::uuid AND ip_address = $2::inet LIMIT 1) "
      "UPDATE interface i SET if_index = NULL, updated_at = NOW() FROM anchor "
      "WHERE i.device_id = $1::uuid AND i.area_id IS NOT DISTINCT FROM anchor.area_id "
      "AND i.if_index = $3::integer AND i.ip_address IS DISTINCT FROM $2::inet";
  // Rows that already have the ifIndex are skipped, which keeps updated_at still on a repeated
  // call.
  static constexpr std::string_view kSetSQL =
      "UPDATE interface SET if_index = $3::integer, updated_at = NOW() "
      "WHERE device_id = $1::uuid AND ip_address = $2::inet "
      "AND if_index IS DISTINCT FROM $3::integer";
  const Args args(device_id, address, if_index);
  (void)Exec(ctx, kClearSQL, args);
  // Only this result counts. An address that no row of the device holds changes nothing and still
  // returns success.
  auto r = Exec(ctx, kSetSQL, args);
  if (!r) return FailWrap(r.error(), "set interface if_index");
  return Ok();
}

// The same binding for a row known by its ID. The device and area are taken from that row, so the
// rivals are exactly the other rows of its own area, and it works for a row that has no address
// yet.
Status Store::SetInterfaceIfIndexByID(const Context& ctx, const std::string& interface_id,
                                      int if_index) {
  static constexpr std::string_view kClearSQL =
      "UPDATE interface o SET if_index = NULL, updated_at = NOW() FROM interface t "
      "WHERE t.id = $1::uuid AND o.device_id = t.device_id "
      "AND o.area_id IS NOT DISTINCT FROM t.area_id AND o.id <> t.id AND o.if_index = $2::integer";
  // Runs after the clearing so that the ifIndex is free when this row takes it. A row that already
  // has the value is left alone.
  static constexpr std::string_view kSetSQL =
      "UPDATE interface SET if_index = $2::integer, updated_at = NOW() "
      "WHERE id = $1::uuid AND if_index IS DISTINCT FROM $2::integer";
  const Args args(interface_id, if_index);
  (void)Exec(ctx, kClearSQL, args);
  auto r = Exec(ctx, kSetSQL, args);
  if (!r) return FailWrap(r.error(), "set interface if_index by id");
  return Ok();
}

// The address replaces the stored one and must not be empty: the bare inet cast rejects an empty
// string. To remove an address, use ClearInterfaceIPByID. An empty mask keeps the stored mask.
Status Store::UpdateInterfaceIPByID(const Context& ctx, const std::string& interface_id,
                                    const std::string& address, const std::string& mask) {
  static constexpr std::string_view kSQL =
      "UPDATE interface SET ip_address = $2::inet, "
      "mask = COALESCE(NULLIF($3::text, '')::inet, mask), updated_at = NOW() WHERE id = $1::uuid";
  auto r = Exec(ctx, kSQL, Args(interface_id, address, mask));
  if (!r) return FailWrap(r.error(), "update interface ip by id");
  return Ok();
}

// Unlike the IPv4 setter, an empty address keeps what is stored, so this call can add or replace
// an IPv6 address or prefix length but cannot remove one.
Status Store::UpdateInterfaceIPv6ByID(const Context& ctx, const std::string& interface_id,
                                      const std::string& ipv6_address,
                                      std::optional<int> prefix_len) {
  static constexpr std::string_view kSQL =
      "UPDATE interface SET ipv6_address = COALESCE(NULLIF($2::text, '')::inet, ipv6_address), "
      "ipv6_prefix_len = COALESCE($3::smallint, ipv6_prefix_len), updated_at = NOW() "
      "WHERE id = $1::uuid";
  auto r = Exec(ctx, kSQL, Args(interface_id, ipv6_address, prefix_len));
  if (!r) return FailWrap(r.error(), "update interface ipv6 by id");
  return Ok();
}

// Removes the address only; the mask and the rest of the row stay. An empty address can later be
// filled again by TouchInterfaceLastSeen.
Status Store::ClearInterfaceIPByID(const Context& ctx, const std::string& interface_id) {
  auto r = Exec(ctx, "UPDATE interface SET ip_address = NULL, updated_at = NOW() WHERE id = $1::uuid",
                Args(interface_id));
  if (!r) return FailWrap(r.error(), "clear interface ip by id");
  return Ok();
}

Status Store::UpdateInterfaceDNSName(const Context& ctx, const std::string& address,
                                     const std::string& dns_name) {
  static constexpr std::string_view kSQL =
      "UPDATE interface SET dns_name = $2::text, updated_at = NOW() "
      "WHERE ip_address = $1::inet AND dns_name IS DISTINCT FROM $2::text";
  auto r = Exec(ctx, kSQL, Args(address, dns_name));
  if (!r) return FailWrap(r.error(), "update interface dns name");
  return Ok();
}

// Stores a peering address in up to three steps: stop if an IGP row has it, let an IPv6 address
// join an existing BGP row, and otherwise insert or refresh a BGP row without an area. Only the ID
// is written back to the interface; its times are left as they were.
Status Store::UpsertBGPInterface(const Context& ctx, Interface& iface) {
  // An address that an IGP row of the device already carries belongs to the IGP.
  auto owned = QueryRow(ctx,
                        "SELECT count(*) FROM interface WHERE device_id = $1::uuid "
                        "AND host(ip_address) = $2::text AND area_id IS NOT NULL",
                        Args(iface.DeviceID, iface.IPAddress));
  if (!owned) return FailWrap(owned.error(), "upsert bgp interface check igp");
  int64_t igp_rows = 0;
  if (auto st = owned->Scan(igp_rows); !st) return FailWrap(st.error(), "upsert bgp interface check igp");
  // Returns success with the ID untouched, so a caller that needs an ID has to check whether one
  // was set.
  if (igp_rows > 0) return Ok();

  // A colon appears in every textual IPv6 address and in no plain IPv4 one, which is enough to
  // tell them apart without parsing.
  if (iface.IPAddress.find(':') != std::string::npos) {
    // An IPv6 peering address joins the device's BGP row of the same port (the one
    // with an ifIndex first, then the oldest) when its IPv6 column is free.
    static constexpr std::string_view kFillSQL =
        "UPDATE interface SET ipv6_address = $2::inet, last_seen = NOW(), updated_at = NOW() "
        "WHERE id = (SELECT id FROM interface WHERE device_id = $1::uuid AND source = 'bgp' "
        "AND area_id IS NULL AND (ipv6_address IS NULL OR ipv6_address = $2::inet) "
        "AND ($3::integer IS NULL OR if_index = $3::integer) "
        "ORDER BY (if_index IS NULL), created_at LIMIT 1) "
        "RETURNING id::text";
    Args args(iface.DeviceID, iface.IPAddress);
    // A NULL here, sent for an absent or zero ifIndex, switches the port condition off, and a BGP
    // row of any port may then take the address.
    AddPositiveOrNull(args, iface.IfIndex);
    auto rows = Query(ctx, kFillSQL, args);
    if (!rows) return FailWrap(rows.error(), "upsert bgp interface (v6 fill)");
    // Finding no row is normal, for instance at the first peering of a device or when the IPv6
    // columns are taken. The code then goes on to the insert, which stores the IPv6 address in
    // ip_address. A row that already carries this address matches too, so a repeated call
    // refreshes it instead of adding another.
    if (!rows->empty()) {
      std::string id;
      if (auto st = rows->Scan(id); !st) return FailWrap(st.error(), "upsert bgp interface (v6 fill)");
      iface.ID = std::move(id);
      return Ok();
    }
  }

  // Conflicts are looked for only among rows without an area, so an IGP row is never changed here.
  // On a conflict each fact is replaced only by a value that is not NULL, and source and link_type
  // are not touched.
  static constexpr std::string_view kInsertSQL =
      "INSERT INTO interface (device_id, ip_address, mask, area_id, source, link_type, if_index, "
      "if_name, if_descr, if_alias, speed_mbps, if_mtu, first_seen, last_seen) "
      "VALUES ($1::uuid, $2::inet, $3::inet, NULL, 'bgp', 'bgp', $4::integer, $5::text, $6::text, "
      "$7::text, $8::integer, $9::integer, NOW(), NOW()) "
      "ON CONFLICT (device_id, ip_address) WHERE area_id IS NULL DO UPDATE SET "
      "last_seen = NOW(), "
      "if_index = COALESCE(EXCLUDED.if_index, interface.if_index), "
      "mask = COALESCE(EXCLUDED.mask, interface.mask), "
      "if_name = COALESCE(EXCLUDED.if_name, interface.if_name), "
      "if_descr = COALESCE(EXCLUDED.if_descr, interface.if_descr), "
      "if_alias = COALESCE(EXCLUDED.if_alias, interface.if_alias), "
      "speed_mbps = COALESCE(EXCLUDED.speed_mbps, interface.speed_mbps), "
      "if_mtu = COALESCE(EXCLUDED.if_mtu, interface.if_mtu), "
      "updated_at = NOW() "
      "RETURNING id::text";
  Args args;
  args.Reserve(9);
  args.Add(iface.DeviceID);
  args.Add(iface.IPAddress);
  // The mask and the names become NULL when empty, so a session that knows only the address does
  // not wipe what an earlier call had stored.
  AddTextOrNull(args, iface.Mask);
  AddPositiveOrNull(args, iface.IfIndex);
  AddTextOrNull(args, iface.IfName);
  AddTextOrNull(args, iface.IfDescr);
  AddTextOrNull(args, iface.IfAlias);
  // A speed or MTU of 0 counts as unknown and keeps the stored number.
  AddPositiveOrNull(args, iface.SpeedMbps);
  AddPositiveOrNull(args, iface.IfMtu);
  auto rows = QueryRow(ctx, kInsertSQL, args);
  if (!rows) return FailWrap(rows.error(), "upsert bgp interface");
  std::string id;
  if (auto st = rows->Scan(id); !st) return FailWrap(st.error(), "upsert bgp interface");
  iface.ID = std::move(id);
  return Ok();
}

// Deleting an ID that is already gone succeeds as well, so the call can be repeated.
Status Store::DeleteInterfaceByID(const Context& ctx, const std::string& interface_id) {
  auto r = Exec(ctx, "DELETE FROM interface WHERE id = $1::uuid", Args(interface_id));
  if (!r) return FailWrap(r.error(), "delete interface by id");
  return Ok();
}

// ---- sweeps ----

Result<int64_t> Store::RemoveStaleInterfaces(const Context& ctx, const std::string& device_id,
                                             const std::string& area_id, Time no_ifindex_cutoff,
                                             Time ifindex_cutoff) {
  // Rows bound to an SNMP port may be given a longer life than protocol-only rows.
  static constexpr std::string_view kSQL =
      "DELETE FROM interface WHERE device_id = $1::uuid AND area_id = $2::uuid AND ("
      "(if_index IS NULL AND last_seen < $3::timestamptz) "
      "OR (if_index IS NOT NULL AND last_seen < $4::timestamptz))";
  // Each row is measured against one of the two cutoffs. With cutoffs one hour and 24 hours back,
  // a row last seen two hours ago goes if it has no ifIndex and stays if it has one. Rows without
  // an area never equal $2, so BGP rows are not touched.
  auto r = Exec(ctx, kSQL, Args(device_id, area_id, no_ifindex_cutoff, ifindex_cutoff));
  if (!r) return FailWrap(r.error(), "remove stale interfaces");
  return r->RowsAffected();
}

// The same sweep for many devices of one area in a single statement, with the number of removed
// rows per device. A device that lost nothing has no entry, so a missing key means zero.
Result<std::unordered_map<std::string, int64_t>> Store::RemoveStaleInterfacesOfDevices(
    const Context& ctx, const std::vector<std::string>& device_ids, const std::string& area_id,
    Time no_ifindex_cutoff, Time ifindex_cutoff) {
  // The DELETE returns one device ID for each removed row, and the outer SELECT counts them by
  // device. Deletion and count are one statement, so the numbers match what was removed.
  static constexpr std::string_view kSQL =
      "WITH gone AS (DELETE FROM interface WHERE device_id = ANY($1::uuid[]) AND area_id = $2::uuid AND ("
      "(if_index IS NULL AND last_seen < $3::timestamptz) "
      "OR (if_index IS NOT NULL AND last_seen < $4::timestamptz)) RETURNING device_id) "
      "SELECT device_id::text, count(*) FROM gone GROUP BY device_id";
  std::unordered_map<std::string, int64_t> removed;
  // With no devices the map comes back empty and no query is sent.
  if (device_ids.empty()) return removed;
  auto rows = Query(ctx, kSQL, Args(device_ids, area_id, no_ifindex_cutoff, ifindex_cutoff));
  if (!rows) return FailWrap(rows.error(), "remove stale interfaces");
  for (Row row : *rows) {
    std::string id;
    int64_t n = 0;
    if (auto st = row.Scan(id, n); !st) return FailWrap(st.error(), "remove stale interfaces");
    // GROUP BY yields each device once, so emplace does not meet a key that already exists.
    removed.emplace(std::move(id), n);
  }
  return removed;
}

Result<int64_t> Store::RemoveSupersededInterfaces(const Context& ctx, Time cutoff) {
  // A port that moved between areas of one protocol loses its old row once that row is
  // stale and well behind the new one, unless a link still names it.
  static constexpr std::string_view kSQL =
      "DELETE FROM interface i USING area ia, protocol_instance ipi "
      "WHERE ia.id = i.area_id AND ipi.id = ia.protocol_instance_id "
      "AND i.if_index IS NOT NULL AND i.last_seen < $1::timestamptz "
      "AND EXISTS (SELECT 1 FROM interface o "
      "JOIN area oa ON oa.id = o.area_id "
      "JOIN protocol_instance opi ON opi.id = oa.protocol_instance_id "
      "WHERE o.device_id = i.device_id AND o.if_index = i.if_index AND o.area_id <> i.area_id "
      "AND opi.protocol = ipi.protocol AND i.last_seen < o.last_seen - INTERVAL '1 hour') "
      "AND NOT EXISTS (SELECT 1 FROM link l "
      "WHERE l.source_interface_id = i.id OR l.destination_interface_id = i.id)";
  // Two ages have to agree. If the old row was last seen at 10:00 and its twin in the other area
  // at 10:30, it stays, being only half an hour behind; with the twin at 11:01 it goes, provided
  // the cutoff is later than 10:00. Both rows need an area, because the joins drop rows without
  // one, and areas of different protocols never replace each other.
  auto r = Exec(ctx, kSQL, Args(cutoff));
  if (!r) return FailWrap(r.error(), "remove superseded interfaces");
  return r->RowsAffected();
}

Result<int64_t> Store::DeleteStaleISISInterfaces(const Context& ctx, const std::string& device_id,
                                                 const std::string& area_id) {
  // The condition contains no time. A row goes when it names a peer system ID but has no ifIndex,
  // however recently it was seen; rows bound to a port and rows without a peer system ID stay.
  static constexpr std::string_view kSQL =
      "DELETE FROM interface WHERE device_id = $1::uuid AND area_id = $2::uuid "
      "AND if_index IS NULL AND peer_system_id IS NOT NULL";
  auto r = Exec(ctx, kSQL, Args(device_id, area_id));
  if (!r) return FailWrap(r.error(), "delete stale isis interfaces");
  return r->RowsAffected();
}

Result<int64_t> Store::RemoveOrphanBGPInterfaces(const Context& ctx, Time cutoff) {
  static constexpr std::string_view kSQL =
      "DELETE FROM interface i WHERE i.source = 'bgp' AND i.area_id IS NULL "
      "AND i.last_seen < $1::timestamptz "
      "AND NOT EXISTS (SELECT 1 FROM bgp_peer p WHERE host(p.peer_ip) = host(i.ip_address) "
      "OR (i.ipv6_address IS NOT NULL AND host(p.peer_ip) = host(i.ipv6_address)))";
  auto r = Exec(ctx, kSQL, Args(cutoff));
  if (!r) return FailWrap(r.error(), "remove orphan bgp interfaces");
  return r->RowsAffected();
}

}  // namespace lantix::store::postgres
