// Pseudowire rows, the pseudowire capability flag, and the VPWS wires and VPLS
// instances grouped from the rows of a network.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// Rows per INSERT: 17 parameters each, so a statement stays within 65,535.
constexpr size_t kPWParams = 17;
// 17 divides 65,535 exactly, so a full batch uses the whole parameter allowance of one PostgreSQL
// statement. A new bound column has to change kPWParams, the placeholder list and the Add chain in
// UpsertMPLSPseudowires together.
constexpr size_t kPWBatchRows = 65535 / kPWParams;  // 3855
// The service views read at most this many rows of a network.
constexpr int64_t kPWScanCap = 20000;

// The order here is a contract with scanMPLSPW, which reads by position. Nullable area and peer
// device IDs come back as empty strings, the reverse of what nullIfEmpty does on the way in, and
// host() strips any netmask from the peer address.
constexpr std::string_view kPWColumns =
    "p.id::text, p.network_id::text, COALESCE(p.area_id::text, ''), p.device_id::text, p.pw_index, p.pw_id, "
    "p.pw_type, p.psn_type, p.owner, host(p.peer_addr), COALESCE(p.peer_device_id::text, ''), p.name, p.descr, "
    "p.admin_status, p.oper_status, p.inbound_oper_status, p.outbound_oper_status, p.mib_source, "
    "p.first_seen, p.last_seen, p.updated_at";
// Doubles as the zero-based position of a column appended after the list, which is how
// ListMPLSPseudowires finds its total. It must grow with kPWColumns.
constexpr size_t kPWColumnCount = 21;

// Fills a pseudowire from a row selected with kPWColumns. Columns after the 21st are left for the
// caller to read.
Status scanMPLSPW(const Row& row, store::MPLSPseudowire& p) {
  return row.Scan(p.ID, p.NetworkID, p.AreaID, p.DeviceID, p.PWIndex, p.PWID, p.PWType, p.PSNType, p.Owner,
                  p.PeerAddr, p.PeerDeviceID, p.Name, p.Descr, p.AdminStatus, p.OperStatus, p.InboundOperStatus,
                  p.OutboundOperStatus, p.MIBSource, p.FirstSeen, p.LastSeen, p.UpdatedAt);
}

// Binds an absent ID as NULL, because an empty string does not cast to uuid. The NULL is also what
// lets COALESCE in the upsert keep a stored area.
std::optional<std::string> nullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Shared path for queries that select exactly kPWColumns. The phrase labels a query failure only;
// a row that fails to scan discards the rows already read and returns an error of its own.
Result<std::vector<store::MPLSPseudowire>> readPWs(Store& s, const Context& ctx, std::string_view sql,
                                                   const Args& args, std::string_view phrase) {
  auto rows = s.Query(ctx, sql, args);
  if (!rows) return FailWrap(rows.error(), phrase);
  std::vector<store::MPLSPseudowire> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    store::MPLSPseudowire p;
    if (auto st = scanMPLSPW(row, p); !st) return FailWrap(st.error(), "scan mpls pseudowire");
    out.push_back(std::move(p));
  }
  return out;
}

// The rows of one connected group, in load order, and which of them found a mutual
// partner.
struct pwComponent {
  // Rows are moved in here from the load, so they carry only the columns that loadPWComponents
  // selects; the other fields keep their defaults.
  std::vector<store::MPLSPseudowire> rows;
  // Positions within this component's rows, not within the whole load.
  std::set<size_t> paired;
};

using pairKey = std::tuple<int64_t, std::string, std::string>;   // pw ID, devA, devB
using localKey = std::tuple<std::string, int64_t, std::string>;  // device, pw ID, name
using devName = std::pair<std::string, std::string>;

// Grouping keys hash their parts; the views run on every request over up to 20,000 rows.
struct keyHash {
  // Each step multiplies the running hash before mixing in the next part, so the order of the
  // parts matters. The device IDs must already be sorted, as loadPWComponents does, or the two
  // ends of a wire would form different keys.
  size_t operator()(const pairKey& k) const {
    size_t h = std::hash<int64_t>{}(std::get<0>(k));
    h = h * 1000003 ^ std::hash<std::string>{}(std::get<1>(k));
    return h * 1000003 ^ std::hash<std::string>{}(std::get<2>(k));
  }
  size_t operator()(const localKey& k) const {
    size_t h = std::hash<std::string>{}(std::get<0>(k));
    h = h * 1000003 ^ std::hash<int64_t>{}(std::get<1>(k));
    return h * 1000003 ^ std::hash<std::string>{}(std::get<2>(k));
  }
};

// True when every row is of an Ethernet type (or not yet negotiated) and one device
// holds two rows of one name: a bridge domain rather than a point-to-point wire.
bool multipoint(const pwComponent& c) {
  // Counts rows by device and name together, so one name used once on each of two devices, as on
  // an ordinary wire, does not count as shared.
  std::map<devName, int> seen;
  bool shared = false;
  for (const auto& r : c.rows) {
    // A single row of another type rules out the whole component, even after a shared name was
    // found. That is why the loop runs to the end instead of returning at the first shared name.
    if (r.PWType != 0 && r.PWType != 4 && r.PWType != 5) return false;
    if (!r.Name.empty() && ++seen[{r.DeviceID, r.Name}] >= 2) shared = true;
  }
  return shared;
}

// Reduces the owners of several rows to one word, which holds only if every row agrees. Owners 2
// and 2 give ldp; 1 and 2 give unknown, and so do 2 and a missing owner.
std::string signalling(const std::vector<const store::MPLSPseudowire*>& rows) {
  std::string out;
  for (const auto* r : rows) {
    std::string w = "unknown";
    if (r->Owner && *r->Owner == 1) w = "static";
    if (r->Owner && *r->Owner == 2) w = "ldp";
    // The first row sets the word and later rows can only confirm it or end the loop, so out is
    // empty after the loop only when there were no rows.
    if (out.empty())
      out = w;
    else if (out != w)
      return "unknown";
  }
  return out.empty() ? "unknown" : out;
}

}  // namespace

// Writes rows keyed by device and index, inserting new ones and merging into existing ones. The
// result counts inserted and updated rows alike after duplicates are folded, so three inputs of
// which two share a key give 2.
Result<int64_t> Store::UpsertMPLSPseudowires(const Context& ctx, const std::vector<store::MPLSPseudowire>& pws) {
  if (pws.empty()) return int64_t{0};
  // PostgreSQL rejects an ON CONFLICT DO UPDATE that touches the same row twice in one statement,
  // so duplicates are folded first. A key keeps the place of its first occurrence and takes the
  // values of its last. The pointers refer into pws, which outlives them.
  std::map<std::pair<std::string, int64_t>, size_t> slot;
  std::vector<const store::MPLSPseudowire*> rows;
  for (const auto& p : pws) {
    auto [it, fresh] = slot.emplace(std::make_pair(p.DeviceID, p.PWIndex), rows.size());
    if (fresh)
      rows.push_back(&p);
    else
      rows[it->second] = &p;
  }
  int64_t written = 0;
  // Folding happens before the split, so a key cannot turn up in two batches either.
  for (size_t start = 0; start < rows.size(); start += kPWBatchRows) {
    size_t end = std::min(rows.size(), start + kPWBatchRows);
    std::string sql =
        "INSERT INTO mpls_pseudowire (network_id, area_id, device_id, pw_index, pw_id, pw_type, psn_type, owner, "
        "peer_addr, peer_device_id, name, descr, admin_status, oper_status, inbound_oper_status, "
        "outbound_oper_status, mib_source, first_seen, last_seen, updated_at) VALUES ";
    Args args;
    for (size_t i = start; i < end; ++i) {
      const auto& p = *rows[i];
      // Placeholders restart in each statement: the first row of a batch uses $1 to $17, the
      // second $18 to $34.
      size_t b = (i - start) * kPWParams;
      if (i > start) sql += ", ";
      sql += fmt::format(
          "(${}::uuid, ${}::uuid, ${}::uuid, ${}::bigint, ${}::bigint, ${}::smallint, ${}::smallint, "
          "${}::smallint, ${}::inet, ${}::uuid, ${}, ${}, ${}::smallint, ${}::smallint, ${}::smallint, "
          "${}::smallint, ${}::smallint, NOW(), NOW(), NOW())",
          b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7, b + 8, b + 9, b + 10, b + 11, b + 12, b + 13, b + 14,
          b + 15, b + 16, b + 17);
      // The order must match both the column list and the casts in the placeholder tuple, since
      // values are bound by position alone.
      args.Add(p.NetworkID)
          .Add(nullIfEmpty(p.AreaID))
          .Add(p.DeviceID)
          .Add(p.PWIndex)
          .Add(p.PWID)
          .Add(p.PWType)
          .Add(p.PSNType)
          .Add(p.Owner)
          .Add(p.PeerAddr)
          .Add(nullIfEmpty(p.PeerDeviceID))
          .Add(p.Name)
          .Add(p.Descr)
          .Add(p.AdminStatus)
          .Add(p.OperStatus)
          .Add(p.InboundOperStatus)
          .Add(p.OutboundOperStatus)
          .Add(p.MIBSource);
    }
    // A poll that learned less must not erase what is stored: a zero type, an empty name or
    // description, and a missing owner or area leave the old value. The peer device follows its
    // address: if the address is unchanged, an unresolved peer keeps the stored device, but if it
    // changed, the new value is taken even when NULL, or the row would point at the device behind
    // the old address. Statuses are overwritten as they come, and first_seen is not updated.
    sql +=
        " ON CONFLICT (device_id, pw_index) DO UPDATE SET "
        "network_id = EXCLUDED.network_id, pw_id = EXCLUDED.pw_id, "
        "peer_device_id = CASE WHEN EXCLUDED.peer_addr IS DISTINCT FROM mpls_pseudowire.peer_addr "
        "THEN EXCLUDED.peer_device_id ELSE COALESCE(EXCLUDED.peer_device_id, mpls_pseudowire.peer_device_id) END, "
        "peer_addr = EXCLUDED.peer_addr, "
        "admin_status = EXCLUDED.admin_status, oper_status = EXCLUDED.oper_status, "
        "inbound_oper_status = EXCLUDED.inbound_oper_status, outbound_oper_status = EXCLUDED.outbound_oper_status, "
        "mib_source = EXCLUDED.mib_source, "
        "pw_type = CASE WHEN EXCLUDED.pw_type <> 0 THEN EXCLUDED.pw_type ELSE mpls_pseudowire.pw_type END, "
        "psn_type = CASE WHEN EXCLUDED.psn_type <> 0 THEN EXCLUDED.psn_type ELSE mpls_pseudowire.psn_type END, "
        "owner = COALESCE(EXCLUDED.owner, mpls_pseudowire.owner), "
        "area_id = COALESCE(EXCLUDED.area_id, mpls_pseudowire.area_id), "
        "name = CASE WHEN EXCLUDED.name <> '' THEN EXCLUDED.name ELSE mpls_pseudowire.name END, "
        "descr = CASE WHEN EXCLUDED.descr <> '' THEN EXCLUDED.descr ELSE mpls_pseudowire.descr END, "
        "last_seen = NOW(), updated_at = NOW()";
    auto tag = Exec(ctx, sql, args);
    if (!tag) return FailWrap(tag.error(), "upsert mpls pseudowires batch");  // earlier chunks stay written
    written += tag->RowsAffected();
  }
  return written;
}

// Deletes one device's rows that were last seen strictly before the cutoff; a row seen exactly at
// the cutoff stays. The upsert refreshes last_seen on every row it writes, so the cutoff should
// predate the upserts whose rows are to be kept.
Result<int64_t> Store::RemoveStaleMPLSPseudowires(const Context& ctx, const std::string& device_id, Time cutoff) {
  auto tag = Exec(ctx, "DELETE FROM mpls_pseudowire WHERE device_id = $1::uuid AND last_seen < $2",
                  Args(device_id, cutoff));
  if (!tag) return FailWrap(tag.error(), "remove stale mpls pseudowires");
  return tag->RowsAffected();
}

// Returns one page and the number of rows matching the filters. An empty device, a zero pseudowire
// ID and an empty status each switch their filter off. Status down means anything other than 1,
// and an unrecognised status word matches nothing. The device is compared as text, so a malformed
// ID finds no rows instead of failing a uuid cast.
Result<std::pair<std::vector<store::MPLSPseudowire>, int64_t>> Store::ListMPLSPseudowires(
    const Context& ctx, const std::string& network_id, const store::MPLSPseudowireFilter& f) {
  const std::string sql = fmt::format(
      "SELECT {}, COUNT(*) OVER () FROM mpls_pseudowire p WHERE p.network_id = $1::uuid "
      "AND ($2::text = '' OR p.device_id::text = $2::text) AND ($3::bigint = 0 OR p.pw_id = $3::bigint) "
      "AND ($4::text = '' OR ($4::text = 'up' AND p.oper_status = 1) OR ($4::text = 'down' AND p.oper_status <> 1)) "
      "ORDER BY p.pw_id, p.device_id, p.pw_index LIMIT $5 OFFSET $6",
      kPWColumns);
  // A zero or negative limit means the default page of 100; there is no upper bound here.
  int64_t limit = f.Limit <= 0 ? 100 : f.Limit;
  auto rows = Query(ctx, sql, Args(network_id, f.DeviceID, f.PWID, f.Status, limit, int64_t{f.Offset}));
  if (!rows) return FailWrap(rows.error(), "list mpls pseudowires");
  std::pair<std::vector<store::MPLSPseudowire>, int64_t> out{{}, 0};
  for (Row row : *rows) {
    store::MPLSPseudowire p;
    if (auto st = scanMPLSPW(row, p); !st) return FailWrap(st.error(), "scan mpls pseudowire");
    // The window count is computed before LIMIT applies, so each row carries the same full total
    // and overwriting it on every pass is harmless.
    if (auto st = row.ScanOne(kPWColumnCount, out.second); !st) return FailWrap(st.error(), "scan mpls pseudowire");
    out.first.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<store::MPLSPseudowire>> Store::ListMPLSPseudowiresByDevice(const Context& ctx,
                                                                             const std::string& device_id) {
  return readPWs(*this, ctx,
                 fmt::format("SELECT {} FROM mpls_pseudowire p WHERE p.device_id = $1::uuid ORDER BY p.pw_index",
                             kPWColumns),
                 Args(device_id), "list mpls pseudowires by device");
}

// Element 0 is read without a size check, so this depends on a successful QueryRow holding a row.
Result<store::MPLSPseudowire> Store::GetMPLSPseudowire(const Context& ctx, const std::string& pw_id) {
  const std::string phrase = fmt::format("get mpls pseudowire {}", pw_id);
  auto rows =
      QueryRow(ctx, fmt::format("SELECT {} FROM mpls_pseudowire p WHERE p.id = $1::uuid", kPWColumns), Args(pw_id));
  if (!rows) return FailWrap(rows.error(), phrase);
  store::MPLSPseudowire p;
  if (auto st = scanMPLSPW((*rows)[0], p); !st) return FailWrap(st.error(), phrase);
  return p;
}

// The IS DISTINCT FROM test skips the write when the flag already has this value, and still
// matches when the flag is NULL, which a plain <> would not. The affected count is not examined,
// so an unchanged flag and an unknown device both return Ok.
Status Store::SetDevicePWCapable(const Context& ctx, const std::string& device_id, bool capable) {
  auto tag = Exec(ctx, "UPDATE device SET pw_capable = $2 WHERE id = $1::uuid AND pw_capable IS DISTINCT FROM $2",
                  Args(device_id, capable));
  if (!tag) return FailWrap(tag.error(), "set device pw capable");
  return Ok();
}

namespace {

// Groups a network's rows into connected components with a union-find. Two kinds of link join
// rows: a mutual pair across two ends, and a shared name on one device. Both require equal
// pseudowire IDs, so all rows of a component carry the same PWID, which the views rely on when
// they take it from one row.
Result<std::vector<pwComponent>> loadPWComponents(Store& s, const Context& ctx, const std::string& network_id) {
  // Only the columns the grouping and the views read: the views are recomputed on
  // every request, so each column less is paid back on every call.
  auto res = s.Query(ctx,
                     "SELECT p.device_id::text, p.pw_index, p.pw_id, p.pw_type, p.owner, host(p.peer_addr), "
                     "COALESCE(p.peer_device_id::text, ''), p.name, p.oper_status FROM mpls_pseudowire p "
                     "WHERE p.network_id = $1::uuid ORDER BY p.device_id, p.pw_index LIMIT $2",
                     Args(network_id, kPWScanCap));
  if (!res) return FailWrap(res.error(), "load pw components");
  std::vector<store::MPLSPseudowire> rows;
  rows.reserve(res->size());
  for (Row row : *res) {
    store::MPLSPseudowire p;
    if (auto st = row.Scan(p.DeviceID, p.PWIndex, p.PWID, p.PWType, p.Owner, p.PeerAddr, p.PeerDeviceID, p.Name,
                           p.OperStatus);
        !st)
      return FailWrap(st.error(), "scan mpls pseudowire");
    rows.push_back(std::move(p));
  }
  // Rows are ordered by device, so what the cap cuts off belongs to the highest device IDs. A wire
  // whose far end was cut then looks like a lone row.
  if (static_cast<int64_t>(rows.size()) >= kPWScanCap)
    s.Log().Warn("mpls pw: rollup hit the row scan cap; result may be incomplete",
                 {logging::String("network_id", network_id), logging::Int("cap", kPWScanCap)});

  // Each row starts as its own root, a root being an entry that points to itself.
  std::vector<size_t> parent(rows.size());
  for (size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  auto find = [&](size_t x) {
    while (parent[x] != x) {
      // Points each visited entry at its grandparent, which shortens the chain for later look-ups
      // without changing its root.
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  auto unite = [&](size_t a, size_t b) {
    size_t ra = find(a), rb = find(b);
    if (ra != rb) parent[ra] = rb;
  };

  std::vector<bool> paired(rows.size(), false);
  std::unordered_map<pairKey, std::vector<size_t>, keyHash> pairs;
  pairs.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // Without a resolved peer there is no far end to match; such a row can still be joined by name
    // below.
    if (r.PeerDeviceID.empty()) continue;
    // Sorting the two IDs puts both directions under one key: A seeing B and B seeing A, both with
    // ID 100, land in the bucket (100, A, B).
    auto [a, b] = std::minmax(r.DeviceID, r.PeerDeviceID);
    pairs[{r.PWID, a, b}].push_back(i);
  }
  for (const auto& [key, members] : pairs) {
    for (size_t x = 0; x < members.size(); ++x) {
      for (size_t y = x + 1; y < members.size(); ++y) {
        const auto& a = rows[members[x]];
        const auto& b = rows[members[y]];
        // The bucket also holds rows that run in the same direction, such as two rows from A to B,
        // so the opposite direction has to be checked for each pair.
        bool mutual = a.DeviceID == b.PeerDeviceID && b.DeviceID == a.PeerDeviceID;
        // Type 0 is a type not yet negotiated and pairs with any other; two different known types
        // stay apart.
        bool compatible = a.PWType == b.PWType || a.PWType == 0 || b.PWType == 0;
        if (mutual && compatible) {
          unite(members[x], members[y]);
          paired[members[x]] = paired[members[y]] = true;
        }
      }
    }
  }
  // Joins rows of one device that share a pseudowire ID and name. Each later row is united with
  // the first one seen, which is enough to connect them all. These links do not mark rows as
  // paired.
  std::unordered_map<localKey, size_t, keyHash> local;
  local.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].Name.empty()) continue;
    auto [it, fresh] = local.emplace(localKey{rows[i].DeviceID, rows[i].PWID, rows[i].Name}, i);
    if (!fresh) unite(i, it->second);
  }

  std::vector<pwComponent> out;
  std::vector<size_t> comp_of(rows.size(), SIZE_MAX);  // root position to component
  // Components are numbered by their first row in load order. Which row ends up as root depends on
  // the iteration order of a hash map, so numbering by root would make the output order unstable.
  for (size_t i = 0; i < rows.size(); ++i) {
    size_t& slot = comp_of[find(i)];
    if (slot == SIZE_MAX) {
      slot = out.size();
      out.emplace_back();
    }
    auto& c = out[slot];
    // The insert has to come before the push_back, while the current size is still the position
    // this row is about to take.
    if (paired[i]) c.paired.insert(c.rows.size());
    c.rows.push_back(std::move(rows[i]));
  }
  return out;
}

VPWSEndpoint endpointOf(const store::MPLSPseudowire& r) {
  return store::VPWSEndpoint{r.DeviceID, r.PeerAddr, r.Name, r.OperStatus};
}

}  // namespace

// Turns components into point-to-point wires: a mutual pair gives a full wire and a lone row a
// half wire. Any other shape gives none, such as three or more rows or a bridge domain, which
// ListVPLSInstances handles.
Result<std::vector<store::VPWSWire>> Store::ListVPWSWires(const Context& ctx, const std::string& network_id) {
  auto comps = loadPWComponents(*this, ctx, network_id);
  if (!comps) return Fail(comps.error());
  std::vector<store::VPWSWire> out;
  for (const auto& c : *comps) {
    // Two rows can also be joined by name alone on one device; requiring both to be paired
    // excludes that case.
    if (c.rows.size() == 2 && c.paired.size() == 2 && !multipoint(c)) {
      const auto* a = &c.rows[0];
      const auto* b = &c.rows[1];
      // Endpoint 0 is the lower device ID, so a wire reads the same whichever end was loaded
      // first.
      if (b->DeviceID < a->DeviceID) std::swap(a, b);
      store::VPWSWire w;
      // A name counts only when both ends agree on it. Ends named x and y with ID 100 give PW 100.
      w.Name = (a->Name == b->Name && !a->Name.empty()) ? a->Name : fmt::format("PW {}", a->PWID);
      w.PWID = a->PWID;
      w.Signaling = signalling({a, b});
      w.Endpoints[0] = endpointOf(*a);
      w.Endpoints[1] = endpointOf(*b);
      // The higher status number wins, so ends at 1 and 2 make the wire 2.
      w.OperStatus = std::max<int16_t>({a->OperStatus, b->OperStatus, int16_t{1}});
      out.push_back(std::move(w));
    } else if (c.rows.size() == 1) {
      const auto& r = c.rows[0];
      store::VPWSWire w;
      w.Name = r.Name.empty() ? fmt::format("PW {}", r.PWID) : r.Name;
      w.PWID = r.PWID;
      w.Signaling = signalling({&r});
      w.Endpoints[0] = endpointOf(r);
      // The far end has no row of its own, so only what the near end reports about it is filled
      // in; the device ID is empty if the peer was never resolved.
      w.Endpoints[1].DeviceID = r.PeerDeviceID;
      w.Endpoints[1].PeerAddr = r.PeerAddr;
      w.OperStatus = r.OperStatus;
      w.HalfWire = true;
      out.push_back(std::move(w));
    }
  }
  // Wires with equal name and ID keep their component order, so repeated calls on the same rows
  // list them alike.
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
    return std::tie(x.Name, x.PWID) < std::tie(y.Name, y.PWID);
  });
  return out;
}

// Builds one instance per bridge-domain component, with a site per device. It reloads and regroups
// the rows on each call, as ListVPWSWires does.
Result<std::vector<store::VPLSInstance>> Store::ListVPLSInstances(const Context& ctx, const std::string& network_id) {
  auto comps = loadPWComponents(*this, ctx, network_id);
  if (!comps) return Fail(comps.error());
  std::vector<store::VPLSInstance> out;
  for (const auto& c : *comps) {
    if (!multipoint(c)) continue;
    std::map<std::string, std::vector<const store::MPLSPseudowire*>> by_dev;  // byte order of device IDs
    std::vector<const store::MPLSPseudowire*> all;
    bool unresolved = false;
    // Counts rows per unordered device pair; a link reported from both ends reaches 2.
    std::map<std::pair<std::string, std::string>, int> links;
    for (const auto& r : c.rows) {
      by_dev[r.DeviceID].push_back(&r);
      all.push_back(&r);
      if (r.PeerDeviceID.empty())
        unresolved = true;
      else
        ++links[std::minmax(r.DeviceID, r.PeerDeviceID)];
    }
    store::VPLSInstance inst;
    // One row without a resolved peer is enough to leave the topology unknown, since a missing
    // link could be that row.
    if (unresolved) {
      inst.Topology = "unknown";
    } else {
      inst.Topology = "mesh";
      // Checks each pair of sites once and stops at the first gap. With sites A, B and C, two rows
      // each for A-B and A-C but none for B-C give partial. The look-up inserts a zero for a
      // missing pair, which then fails the test.
      for (auto i = by_dev.begin(); i != by_dev.end() && inst.Topology == "mesh"; ++i)
        for (auto j = std::next(i); j != by_dev.end(); ++j)
          if (links[{i->first, j->first}] < 2) {
            inst.Topology = "partial";
            break;
          }
    }
    // Statuses roll up by maximum, from rows to site and from sites to instance, so one row at 2
    // raises both to 2 while UpCount still shows how many rows are at 1.
    int16_t oper = 1;
    for (const auto& [dev, rows] : by_dev) {
      store::VPLSSite s;
      s.DeviceID = dev;
      s.Name = rows[0]->Name;
      int16_t so = 1;
      for (const auto* r : rows) {
        if (r->Name != rows[0]->Name) s.Name.clear();  // no common name: none at all
        if (r->OperStatus == 1) ++s.UpCount;
        so = std::max(so, r->OperStatus);
      }
      s.PeerCount = static_cast<int>(rows.size());
      s.OperStatus = so;
      oper = std::max(oper, so);
      inst.Sites.push_back(std::move(s));
    }
    // Rows are loaded by device ID then index, so the first row of the component is
    // the lowest device's lowest index.
    const auto& first = c.rows[0];
    // The instance takes a name only if every row on every site carries the same non-empty one;
    // otherwise it is labelled by its pseudowire ID.
    bool same = !first.Name.empty();
    for (const auto* r : all) same = same && r->Name == first.Name;
    inst.Name = same ? first.Name : fmt::format("VPLS {}", first.PWID);
    inst.PWID = first.PWID;
    inst.Signaling = signalling(all);
    inst.OperStatus = oper;
    out.push_back(std::move(inst));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
    return std::tie(x.Name, x.PWID) < std::tie(y.Name, y.PWID);
  });
  return out;
}

}  // namespace lantix::store::postgres
