// The interfaces of a scope of areas, one row per physical interface (the store may
// hold an IPv4 row and an IPv6 row, or rows with and without a name, for one port),
// the unmerged interfaces of one device, and the stub networks of a scope with their
// count of distinct prefixes.
#include <string>

#include <fmt/format.h>

#include "internal/api/handlers/views_handler.h"
#include "internal/api/httpd/middleware.h"
#include "internal/store/hierarchy.h"
#include "internal/store/interfaces.h"
#include "internal/store/stubs.h"

namespace lantix::api::handlers {

namespace {

bool IsV6(std::string_view address) { return address.find(':') != std::string_view::npos; }

// A length of 64 gives "/64". An unknown length gives an empty string, which mergedInterfaceJSON
// later leaves out of the answer.
std::string PrefixLenText(const std::optional<int>& len) { return len ? "/" + std::to_string(*len) : std::string(); }

// The first row that holds a value keeps it. Presence is what counts for an optional, so a stored
// 0 is a value and is not replaced by a later row's.
template <typename T>
void TakeIfEmpty(std::optional<T>& into, const std::optional<T>& from) {
  if (!into && from) into = from;
}
// A plain string has no absent state, so emptiness stands for unknown here. The template above
// cannot deduce its type from a std::string, so those fields land on this overload.
void TakeIfEmpty(std::string& into, const std::string& from) {
  if (into.empty() && !from.empty()) into = from;
}

// Device ID, interface name (or "#index" when only the index is known) and the
// area's label (not its UUID: the same label in two instances is one key).
struct MergeKey {
  // These views own no text. The rows and the label map they point into must stay unmoved and
  // unchanged for as long as keys are compared.
  std::string_view device, name, label;
  int index = -1;  // only when the name is empty
  // Compares all four members. The table in mergeInterfaces needs this to tell apart two different
  // keys that happen to have the same hash.
  bool operator==(const MergeKey&) const = default;
};
struct MergeKeyHash {
  // The multiplication between the fields makes their order count, so swapping the texts of name
  // and label does not simply cancel out as it would with a bare XOR.
  size_t operator()(const MergeKey& k) const noexcept {
    std::hash<std::string_view> h;
    size_t v = h(k.device);
    v = v * 1099511628211ULL ^ h(k.name);
    v = v * 1099511628211ULL ^ h(k.label);
    // The shift by one turns "no index" (-1) into 0 and index 7 into 8.
    return v * 1099511628211ULL ^ static_cast<size_t>(k.index + 1);
  }
};

// The label of each row's area, looked up once per run of rows of one area.
class LabelCache {
 public:
  // Holds a reference to the map, which must outlive the cache and the views it hands out.
  explicit LabelCache(const std::unordered_map<std::string, std::string>& labels) : labels_(labels) {}
  std::string_view of(const std::string& area_id) {
    // Compares the text and not the pointer, because neighbouring rows carry their own copies of
    // the same area ID. Rows in another order still get the right labels, at the price of more
    // lookups.
    if (!last_ || *last_ != area_id) {
      // Remembers the address of the caller's string, so that string must still exist unchanged at
      // the next call. KeyOf passes a field of a row, which meets this; a temporary would leave
      // the pointer dangling.
      last_ = &area_id;
      auto it = labels_.find(area_id);
      // An area missing from the map gets an empty label, so it gives the same key part as an area
      // whose label is empty.
      label_ = it == labels_.end() ? std::string_view() : std::string_view(it->second);
    }
    return label_;
  }

 private:
  const std::unordered_map<std::string, std::string>& labels_;
  const std::string* last_ = nullptr;
  std::string_view label_;
};

// A named row is known by its name alone: "eth0" with index 7 gives the name and -1, so two rows
// of one name match even if their indexes differ. A nameless row with index 7 gives an empty name
// and 7.
MergeKey KeyOf(const store::Interface& row, LabelCache& labels) {
  MergeKey k{row.DeviceID, row.IfName, labels.of(row.AreaID), -1};
  if (row.IfName.empty() && row.IfIndex) k.index = *row.IfIndex;
  return k;
}

// Adds a later row of the same key to the merged row that the first one started. Fields not
// touched here, such as the area ID and the interface index, keep the first row's values, so the
// order of the input decides them.
void FoldInto(mergedInterface& m, const store::Interface& row) {
  store::Interface& into = m.Row;
  // The separate IPv6 column only fills a gap. Address and mask are set as a pair, so that a
  // prefix length never ends up beside another row's address.
  if (m.IPAddressV6.empty() && !row.IPv6Address.empty()) {
    m.IPAddressV6 = row.IPv6Address;
    m.MaskV6 = PrefixLenText(row.IPv6PrefixLen);
  }
  if (!IsV6(row.IPAddress)) {
    // The first IPv4 address stays, together with its own mask. A merged row begun by an IPv6 row
    // has had its IPAddress cleared and so takes the address here.
    if (into.IPAddress.empty()) {
      into.IPAddress = row.IPAddress;
      into.Mask = row.Mask;
    }
  } else {
    // An IPv6 address held in the main address column replaces whatever is there, including the
    // value the IPv6 column may have supplied a few lines up. The first row of a key follows the
    // same preference in mergeInterfaces.
    m.IPAddressV6 = row.IPAddress;
    m.MaskV6 = row.Mask;
  }
  TakeIfEmpty(into.IfName, row.IfName);
  TakeIfEmpty(into.IfAlias, row.IfAlias);
  TakeIfEmpty(into.IfDescr, row.IfDescr);
  TakeIfEmpty(into.SpeedMbps, row.SpeedMbps);
  TakeIfEmpty(into.DNSName, row.DNSName);
  TakeIfEmpty(into.OSPFHelloInterval, row.OSPFHelloInterval);
  TakeIfEmpty(into.OSPFDeadInterval, row.OSPFDeadInterval);
  TakeIfEmpty(into.OSPFAuthType, row.OSPFAuthType);
  TakeIfEmpty(into.OSPFNetworkType, row.OSPFNetworkType);
  // The lowest positive cost wins.
  if (row.Cost > 0 && (into.Cost == 0 || into.Cost > row.Cost)) into.Cost = row.Cost;
}

}  // namespace

// Works in two passes: the first gives each row the position of its merged row, the second builds
// or folds. It moves strings out of `rows`, so the caller must not read them afterwards. No input
// rows give an empty answer.
std::vector<mergedInterface> mergeInterfaces(std::vector<store::Interface>& rows,
                                             const std::unordered_map<std::string, std::string>& labels) {
  // First the key of every row (the keys point into `rows` and `labels`), so that the
  // merged rows are built once, in place, in the order their keys first appear. The
  // keys go into an open-addressed table of first-row positions.
  LabelCache cache(labels);
  MergeKeyHash hasher;
  // The capacity stays a power of two so that `& (cap - 1)` can stand in for a modulo. It is at
  // least twice the row count, so 9 rows need 18 and get 32. At most half the slots fill, which
  // guarantees that the probe meets an empty one and ends.
  size_t cap = 16;
  while (cap < rows.size() * 2) cap <<= 1;
  struct Slot {
    // The stored hash spares most comparisons of the full key while probing.
    uint64_t hash;
    uint32_t merged;  // position in the answer, plus one; 0: empty
  };
  std::vector<Slot> table(cap, Slot{0, 0});
  std::vector<MergeKey> keys;  // of each merged row
  keys.reserve(rows.size());
  // For each input row, the position of its merged row in the answer, counted from 0.
  std::vector<uint32_t> target(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const MergeKey k = KeyOf(rows[i], cache);
    const uint64_t h = hasher(k);
    // Starts at the slot the low bits of the hash name, then steps forward with wrap-around until
    // it finds the same key or an empty slot.
    size_t at = h & (cap - 1);
    while (table[at].merged && !(table[at].hash == h && keys[table[at].merged - 1] == k)) at = (at + 1) & (cap - 1);
    if (!table[at].merged) {
      keys.push_back(k);
      // The size is read after the push, so it is already the position plus one: the first key
      // stores 1, and 0 remains free to mean empty.
      table[at] = Slot{h, static_cast<uint32_t>(keys.size())};
    }
    target[i] = table[at].merged - 1;
  }
  // From here on the keys may not be read, since the next loop moves away the strings their views
  // point to. Only their number is still used.
  const size_t merged = keys.size();
  std::vector<mergedInterface> out;
  out.reserve(merged);
  for (size_t i = 0; i < rows.size(); ++i) {
    store::Interface& row = rows[i];
    // Positions were handed out in order of first appearance, so a target below the current size
    // is already built, and a new one equals the size exactly. Targets 0, 1, 0, 2 build, build,
    // fold into the first, and build.
    if (target[i] < out.size()) {
      FoldInto(out[target[i]], row);
      continue;
    }
    mergedInterface& m = out.emplace_back(std::move(row));
    if (IsV6(m.Row.IPAddress)) {
      // The row's main address is IPv6, so it moves to the IPv6 side and leaves the IPv4 side free
      // for a later row to fill.
      m.IPAddressV6 = std::move(m.Row.IPAddress);
      m.MaskV6 = std::move(m.Row.Mask);
      // A moved-from string has an unspecified value, so both are cleared explicitly. FoldInto and
      // the JSON rely on them being empty.
      m.Row.IPAddress.clear();
      m.Row.Mask.clear();
    }
    // Used only if the main address was not IPv6. The values are copied, so the row keeps its own
    // IPv6 column as well.
    if (m.IPAddressV6.empty() && !m.Row.IPv6Address.empty()) {
      m.IPAddressV6 = m.Row.IPv6Address;
      m.MaskV6 = PrefixLenText(m.Row.IPv6PrefixLen);
    }
  }
  return out;
}

// The row's own JSON comes first and the two merged keys are added beside it. Each is left out
// when empty, so an address whose prefix length is unknown appears without a mask.
json mergedInterfaceJSON(const mergedInterface& m) {
  json j = m.Row;
  if (!m.IPAddressV6.empty()) j["ip_address_v6"] = m.IPAddressV6;
  if (!m.MaskV6.empty()) j["mask_v6"] = m.MaskV6;
  return j;
}

namespace {

json MergedArray(const std::vector<mergedInterface>& merged) {
  json arr = json::array();
  for (const auto& m : merged) arr.push_back(mergedInterfaceJSON(m));
  return arr;
}

json Envelope(json data, int64_t total, int64_t limit, int64_t offset) {
  json j;
  j["data"] = std::move(data);
  j["total"] = total;
  j["limit"] = limit;
  j["offset"] = offset;
  return j;
}

}  // namespace

// An interface as the lists answer it (the keys of unknown values left out).
constexpr std::string_view kInterfaceProperties = R"("id":{"type":"string"},"device_id":{"type":"string"},"area_id":{"type":"string"},
    "ip_address":{"type":"string"},"mask":{"type":"string"},"ipv6_address":{"type":"string"},
    "ipv6_prefix_len":{"type":"integer"},"peer_id":{"type":"string"},"peer_system_id":{"type":"string"},
    "cost":{"type":"integer"},"link_type":{"type":"string"},"source":{"type":"string"},"if_index":{"type":"integer"},
    "if_name":{"type":"string"},"if_descr":{"type":"string"},"if_alias":{"type":"string"},
    "speed_mbps":{"type":"integer"},"if_mtu":{"type":"integer"},"dns_name":{"type":"string"},
    "ospf_hello_interval":{"type":"integer"},"ospf_dead_interval":{"type":"integer"},
    "ospf_auth_type":{"type":"string"},"ospf_network_type":{"type":"string"},
    "isis_hello_interval":{"type":"integer"},"isis_hold_time":{"type":"integer"},"isis_metric":{"type":"integer"},
    "isis_circuit_type":{"type":"string"},"isis_level":{"type":"string"},"isis_priority":{"type":"integer"},
    "first_seen":{"type":"string","format":"date-time"},"last_seen":{"type":"string","format":"date-time"})";

namespace {

// An interface row, with the properties `extra` adds.
std::string InterfaceSchema(std::string_view extra) {
  // The doubled braces come out as single ones. The property list goes in as an argument and not
  // as part of the format, so its own braces need no doubling. `extra` follows it directly and
  // must therefore start with a comma, or be empty.
  return fmt::format(
      R"({{"type":"object","required":["id","device_id","ip_address","cost","link_type","first_seen","last_seen"],)"
      R"("properties":{{{}{}}}}})",
      kInterfaceProperties, extra);
}

// A row of the scope's list: one physical interface, its IPv6 address moved beside the
// IPv4 one when the store held them apart.
std::string MergedInterfaceSchema() {
  return InterfaceSchema(
      R"(,"ip_address_v6":{"type":"string"},"mask_v6":{"type":"string","description":"The IPv6 prefix length (\"/64\") or mask."})");
}

}  // namespace

// A stub network; a row of the paged list also carries the device's display name and
// the area's label where they are known.
constexpr std::string_view kStubNetworkSchema = R"({"type":"object",
  "required":["id","network","device_id","cost","area_id","first_seen","last_seen"],
  "properties":{"id":{"type":"string"},"network":{"type":"string"},"device_id":{"type":"string"},
    "cost":{"type":"integer"},"area_id":{"type":"string"},"reported_by_collector_id":{"type":"string"},
    "first_seen":{"type":"string","format":"date-time"},"last_seen":{"type":"string","format":"date-time"},
    "display_name":{"type":"string"},"area_label":{"type":"string"}}})";

// ---- GET /interfaces ----

const Endpoint ViewsHandler::kListInterfacesByArea = {
    .holds = httpd::kStoreRead,
.summary = "The interfaces of a scope",
    .description = "A page of rows (the list envelope); as of a past `at`, every row as a plain list.",
    .params = Params({kScopeParams(), kAtParams(), kListParams(), kSearchModeParams(), {{.name = "search", .description = "Free text to filter the rows by (see search_mode)."}}}),
    .answers = {{.status = 200,
                 .description = "One page of interfaces, one row per physical interface (the total counts the "
                                "stored rows), or every row as of `at`.",
                 .schema = fmt::format(
                     R"({{"oneOf":[{{"type":"object","required":["data","total","limit","offset"],"properties":{{
                       "data":{rows},"total":{{"type":"integer","minimum":0}},"limit":{{"type":"integer"}},
                       "offset":{{"type":"integer","minimum":0}}}}}},{rows}]}})",
                     fmt::arg("rows", httpd::ArrayOf(MergedInterfaceSchema())))}},
    .errors = {400, 500},
};

// The scope is resolved first, then `at` picks between a plain list of past rows and a page of
// live ones. Both go through mergeInterfaces, which needs the area labels for its keys.
void ViewsHandler::ListInterfacesByArea(Request& req, Response& res) {
  const Input in(req, kListInterfacesByArea);
  auto ids = resolveListAreaIDs(res, in);
  // Nothing is written here on a null result: the answer is left to the helper, which was given
  // `res`. The same holds for parseAtParam below.
  if (!ids) return;
  // A scope without areas answers before `at`, the search or the paging is read, so the limit of
  // 100 and offset of 0 are fixed values and not the request's.
  if (ids->empty()) return writeJSON(res, 200, Envelope(json::array(), 0, 100, 0));
  const Context& ctx = req.ctx;
  auto at = parseAtParam(res, in, opts_.clock());
  if (!at) return;
  // The zero time stands for "live"; any other value selects the past state.
  if (*at != Time{}) {
    auto rows = stores_.interfaces.ListInterfacesByAreasAt(ctx, *ids, *at);
    if (!rows) return writeInternalError(res, rows.error(), "list interfaces by area at");
    auto labels = stores_.routing_hierarchy.GetAreaLabels(ctx, *ids);
    // Labels are part of the merge key, so a failed read ends the request instead of merging rows
    // under wrong keys.
    if (!labels) return writeInternalError(res, labels.error(), "get area labels for interface merge");
    return writeJSON(res, 200, MergedArray(mergeInterfaces(*rows, *labels)));
  }
  auto [term, mode] = parseSearchMode(in, in.Query("search").value_or(""));
  const ListParams p = parsePaginationParams(in);
  // Search, sorting and paging apply to stored rows, before the merge. A page of 50 rows that
  // holds 20 pairs comes out with 30, so a page shorter than its limit need not be the last. The
  // merge keeps the store's order by first appearance.
  auto page =
      stores_.interfaces.ListInterfacesByAreasPaginated(ctx, *ids, term, mode, p.sort, p.sort_dir, p.limit, p.offset);
  if (!page) return writeInternalError(res, page.error(), "list interfaces by area");
  auto labels = stores_.routing_hierarchy.GetAreaLabels(ctx, *ids);
  if (!labels) return writeInternalError(res, labels.error(), "get area labels for interface merge");
  // Each page is merged by itself: the total still counts rows before merging.
  writeJSON(res, 200,
            Envelope(MergedArray(mergeInterfaces(page->Interfaces, *labels)), page->Total, p.limit, p.offset));
}

// ---- GET /devices/{deviceID}/interfaces ----

const Endpoint ViewsHandler::kListDeviceInterfaces = {
    .holds = httpd::kStoreRead,
.summary = "A device's interfaces",
    .params = {PathParam("deviceID", "The device's ID (a UUID, not its router ID).")},
    .answers = {{.status = 200, .description = "The device's interfaces.", .schema = httpd::ArrayOf(InterfaceSchema(""))}},
    .errors = {400, 404, 500},
};

// Gives the stored rows as they are, so a port held as an IPv4 row and an IPv6 row shows up twice
// here, unlike in the scope's list.
void ViewsHandler::ListDeviceInterfaces(Request& req, Response& res) {
  const Input in(req, kListDeviceInterfaces);
  const std::string device_id = in.Path("deviceID");
  if (device_id.empty()) return writeError(res, 400, "deviceID is required");
  // No device has an ID that is not a UUID; the store would refuse the text.
  if (!httpd::IsUUID(device_id)) return writeError(res, 400, "deviceID must be a valid UUID");
  auto rows = stores_.interfaces.ListInterfacesByDevice(req.ctx, device_id);
  if (!rows) return writeInternalError(res, callerInput(rows.error()), "list device interfaces");
  // Starts as an array so that a device without interfaces answers [] and not null.
  json arr = json::array();
  for (const auto& r : *rows) arr.push_back(r);
  writeJSON(res, 200, arr);
}

// ---- GET /stub-networks ----

const Endpoint ViewsHandler::kListStubNetworks = {
    .holds = httpd::kStoreRead,
.summary = "The stub networks of a scope",
    .description = "A page of rows (the list envelope); as of a past `at`, every row as a plain list.",
    .params = Params({kScopeParams(), kAtParams(), kListParams(), kSearchModeParams(), {{.name = "search", .description = "Free text to filter the rows by (see search_mode)."}}}),
    .answers = {{.status = 200,
                 .description = "One page of stub networks with the count of distinct prefixes (left out for a scope "
                                "without areas), or every row as of `at`.",
                 .schema = fmt::format(
                     R"({{"oneOf":[{{"type":"object","required":["data","total","limit","offset"],"properties":{{
                       "data":{rows},"total":{{"type":"integer","minimum":0}},"limit":{{"type":"integer"}},
                       "offset":{{"type":"integer","minimum":0}},"unique_prefixes":{{"type":"integer","minimum":0}}}}}},
                       {rows}]}})",
                     fmt::arg("rows", httpd::ArrayOf(kStubNetworkSchema)))}},
    .errors = {400, 500},
};

// Follows the same steps as ListInterfacesByArea, without a merge. The rows of a past `at` go out
// as stored; display names, area labels and the prefix count belong to the live page alone.
void ViewsHandler::ListStubNetworks(Request& req, Response& res) {
  const Input in(req, kListStubNetworks);
  auto ids = resolveListAreaIDs(res, in);
  if (!ids) return;
  if (ids->empty()) return writeJSON(res, 200, Envelope(json::array(), 0, 100, 0));
  const Context& ctx = req.ctx;
  auto at = parseAtParam(res, in, opts_.clock());
  if (!at) return;
  if (*at != Time{}) {
    auto rows = stores_.stubs.ListStubNetworksByAreasAt(ctx, *ids, *at);
    if (!rows) return writeInternalError(res, rows.error(), "list stub networks");
    json arr = json::array();
    for (const auto& r : *rows) arr.push_back(r);
    return writeJSON(res, 200, arr);
  }
  auto [term, mode] = parseSearchMode(in, in.Query("search").value_or(""));
  const ListParams p = parsePaginationParams(in);
  auto page = stores_.stubs.ListStubNetworksPaginated(ctx, *ids, term, mode, p.sort, p.sort_dir, p.limit, p.offset);
  if (!page) return writeInternalError(res, page.error(), "list stub networks");
  // Takes the same areas, term and mode as the page, so the count matches the filter, but no limit
  // or offset: it covers the whole result and not just this page. Two rows with one prefix count
  // once.
  auto unique = stores_.stubs.CountDistinctStubNetworks(ctx, *ids, term, mode);
  if (!unique) return writeInternalError(res, unique.error(), "count distinct stub networks");
  // Names and labels are extras here, so no error is checked for either: a row without a match
  // simply lacks the key. In the interface list the labels decide the merge, and there a failed
  // read is an error.
  const auto labels = areaLabelsOrNone(ctx, *ids);
  const auto names = buildDeviceMap(ctx, *ids);
  json data = json::array();
  for (const auto& s : page->Records) {
    json j = s;
    // An empty name is treated like a missing one, so a client that finds the key can show its
    // value.
    if (auto it = names.find(s.DeviceID); it != names.end() && !it->second.empty()) j["display_name"] = it->second;
    if (auto it = labels.find(s.AreaID); it != labels.end() && !it->second.empty()) j["area_label"] = it->second;
    data.push_back(std::move(j));
  }
  json j = Envelope(std::move(data), page->Total, p.limit, p.offset);
  j["unique_prefixes"] = *unique;
  writeJSON(res, 200, j);
}

}  // namespace lantix::api::handlers
