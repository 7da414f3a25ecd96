#include "internal/engine/bgp_batch_decode.h"

#include <simdjson.h>

#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <utility>

#include "internal/base/json_depth.h"
#include "internal/bus/field_error.h"
#include "internal/engine/bgp_text_copy.h"

namespace lantix::engine {
namespace {

namespace dom = simdjson::dom;
using bus::strict::FieldError;

// Update records between batches, shared by every thread (a batch is often decoded on
// one thread and done with on another); past this many (about 8 MB with their texts)
// the rest are let go.
constexpr size_t kKeptUpdates = 16384;
std::mutex keptMu;
std::vector<bus::BGPRIBUpdate>& keptUpdates() {
  static auto* kept = new std::vector<bus::BGPRIBUpdate>();  // never destroyed: used during exit
  return *kept;
}

// Up to `n` of the kept records, from the end of the kept ones: a batch takes only what
// it will write into, so a small batch costs no moves of the whole store.
std::vector<bus::BGPRIBUpdate> takeUpdates(size_t n) {
  std::lock_guard lock(keptMu);
  auto& kept = keptUpdates();
  if (n >= kept.size()) return std::exchange(kept, {});
  std::vector<bus::BGPRIBUpdate> out;
  out.reserve(n);
  const auto first = kept.end() - static_cast<std::ptrdiff_t>(n);
  out.insert(out.end(), std::make_move_iterator(first), std::make_move_iterator(kept.end()));
  kept.erase(first, kept.end());
  return out;
}

// The records of `updates` past the first `n` go back to the kept ones.
void keepSurplus(std::vector<bus::BGPRIBUpdate>& updates, size_t n) {
  if (n == updates.size()) return;
  std::vector<bus::BGPRIBUpdate> rest(std::make_move_iterator(updates.begin() + static_cast<std::ptrdiff_t>(n)),
                                      std::make_move_iterator(updates.end()));
  updates.resize(n);
  recycleBGPUpdates(rest);
}

std::string_view kindOf(dom::element_type t) {
  switch (t) {
    case dom::element_type::NULL_VALUE: return "null";
    case dom::element_type::OBJECT: return "an object";
    case dom::element_type::ARRAY: return "a list";
    case dom::element_type::STRING: return "text";
    case dom::element_type::BOOL: return "a boolean";
    case dom::element_type::INT64:
    case dom::element_type::UINT64: return "a whole number";
    case dom::element_type::DOUBLE: return "a fractional number";
  }
  return "a value";
}

std::string numberText(dom::element v) { return simdjson::minify(v); }

[[noreturn]] void mismatch(dom::element v, std::string_view expected) {
  std::string reason = "expected ";
  reason.append(expected).append(", got ").append(kindOf(v.type()));
  const auto t = v.type();
  if (t == dom::element_type::INT64 || t == dom::element_type::UINT64 || t == dom::element_type::DOUBLE) {
    reason.append(" ").append(numberText(v));
  }
  throw FieldError("", std::move(reason));
}

template <std::integral T>
void readInteger(dom::element v, T& out) {
  bool ok = false;
  if (v.type() == dom::element_type::UINT64) {
    const uint64_t u = v.get_uint64().value_unsafe();
    ok = std::in_range<T>(u);
    if (ok) out = static_cast<T>(u);
  } else if (v.type() == dom::element_type::INT64) {
    const int64_t s = v.get_int64().value_unsafe();
    ok = std::in_range<T>(s);
    if (ok) out = static_cast<T>(s);
  } else {
    mismatch(v, "a whole number");
  }
  if (!ok) {
    throw FieldError("", numberText(v) + " is out of range [" + std::to_string(std::numeric_limits<T>::min()) + ", " +
                             std::to_string(std::numeric_limits<T>::max()) + "]");
  }
}

// One value into `out`; null is the zero value.
template <typename T>
void readValue(dom::element v, T& out) {
  if (v.is_null()) {
    out = T{};
    return;
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (v.type() != dom::element_type::BOOL) mismatch(v, "a boolean");
    out = v.get_bool().value_unsafe();
  } else if constexpr (std::is_integral_v<T>) {
    readInteger(v, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.type() != dom::element_type::STRING) mismatch(v, "text");
    // Into the buffer the record may have from an earlier batch.
    assignText(out, v.get_string().value_unsafe());
  } else if constexpr (std::is_same_v<T, Time>) {
    if (v.type() != dom::element_type::STRING) mismatch(v, "an RFC 3339 time");
    auto t = ParseRFC3339(std::string(v.get_string().value_unsafe()));
    if (!t) throw FieldError("", t.error().message());
    out = *t;
  }
}

template <typename T>
void readField(std::string_view key, dom::element v, T& out) {
  try {
    readValue(v, out);
  } catch (const FieldError& e) {
    throw e.Under(key);
  }
}

// A member name against one of the switch's case: the length has matched already, so
// only the bytes are compared, a compare of fixed size the compiler does inline.
template <size_t N>
bool keyIs(std::string_view k, const char (&name)[N]) {
  return std::memcmp(k.data(), name, N - 1) == 0;
}

// A record that may hold an earlier update set to the zero value, its texts' buffers
// kept. A new field of the record must be reset here too.
static_assert(sizeof(bus::BGPRIBUpdate) == 10 * sizeof(std::string) + 48, "every field of the update is reset");
void resetUpdate(bus::BGPRIBUpdate& u) {
  u.PeerIP.clear();
  u.PeerAS = 0;
  u.PeerDBID.clear();
  u.AddressFamily.clear();
  u.Prefix.clear();
  u.PathID = 0;
  u.NextHop.clear();
  u.ASPath.clear();
  u.ASPathLen = 0;
  u.Origin.clear();
  u.LocalPref = 0;
  u.LocalPrefSet = false;
  u.MED = 0;
  u.OriginAS = 0;
  u.Communities.clear();
  u.ExtCommunities.clear();
  u.LargeCommunities.clear();
  u.IsWithdrawn = false;
  u.IsLocRIB = false;
}

void readUpdate(dom::element v, bus::BGPRIBUpdate& u) {
  resetUpdate(u);
  if (v.is_null()) return;
  dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) mismatch(v, "an object");
  for (dom::key_value_pair f : obj) {
    const std::string_view k = f.key;
    // By length first: one or two string comparisons per member.
    switch (k.size()) {
      case 3:
        if (keyIs(k, "med")) readField(k, f.value, u.MED);
        break;
      case 6:
        if (keyIs(k, "prefix")) readField(k, f.value, u.Prefix);
        else if (keyIs(k, "origin")) readField(k, f.value, u.Origin);
        break;
      case 7:
        if (keyIs(k, "peer_ip")) readField(k, f.value, u.PeerIP);
        else if (keyIs(k, "peer_as")) readField(k, f.value, u.PeerAS);
        else if (keyIs(k, "path_id")) readField(k, f.value, u.PathID);
        else if (keyIs(k, "as_path")) readField(k, f.value, u.ASPath);
        break;
      case 8:
        if (keyIs(k, "next_hop")) readField(k, f.value, u.NextHop);
        break;
      case 9:
        if (keyIs(k, "origin_as")) readField(k, f.value, u.OriginAS);
        break;
      case 10:
        if (keyIs(k, "peer_db_id")) readField(k, f.value, u.PeerDBID);
        else if (keyIs(k, "local_pref")) readField(k, f.value, u.LocalPref);
        else if (keyIs(k, "is_loc_rib")) readField(k, f.value, u.IsLocRIB);
        break;
      case 11:
        if (keyIs(k, "as_path_len")) readField(k, f.value, u.ASPathLen);
        else if (keyIs(k, "communities")) readField(k, f.value, u.Communities);
        break;
      case 12:
        if (keyIs(k, "is_withdrawn")) readField(k, f.value, u.IsWithdrawn);
        break;
      case 14:
        if (keyIs(k, "address_family")) readField(k, f.value, u.AddressFamily);
        else if (keyIs(k, "local_pref_set")) readField(k, f.value, u.LocalPrefSet);
        break;
      case 15:
        if (keyIs(k, "ext_communities")) readField(k, f.value, u.ExtCommunities);
        break;
      case 17:
        if (keyIs(k, "large_communities")) readField(k, f.value, u.LargeCommunities);
        break;
      default:
        break;
    }
  }
}

void readUpdates(dom::element v, std::vector<bus::BGPRIBUpdate>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  dom::array list;
  if (v.get_array().get(list) != simdjson::SUCCESS) mismatch(v, "a list");
  // Written into records handed back by earlier batches, whose texts' buffers have
  // grown already; those not written again go back.
  std::vector<bus::BGPRIBUpdate> updates = takeUpdates(list.size());
  updates.reserve(list.size());
  size_t i = 0;
  try {
    for (dom::element e : list) {
      try {
        readUpdate(e, i < updates.size() ? updates[i] : updates.emplace_back());
      } catch (const FieldError& err) {
        throw err.Under("[" + std::to_string(i) + "]");
      }
      ++i;
    }
  } catch (...) {
    recycleBGPUpdates(updates);
    throw;
  }
  keepSurplus(updates, i);
  out = std::move(updates);
}

// A DOM parser that refuses documents nesting deeper than `max_depth` by its own count,
// which gives a non-empty array or object one level more than the nesting bound does.
dom::parser DepthLimitedParser(size_t max_depth) {
  dom::parser p;
  if (p.allocate(1 << 16, max_depth) != simdjson::SUCCESS) {
    // Out of memory: the first parse tries again.
  }
  return p;
}

}  // namespace

void recycleBGPUpdates(std::vector<bus::BGPRIBUpdate>& updates) {
  if (updates.empty()) return;
  std::lock_guard lock(keptMu);
  auto& kept = keptUpdates();
  if (updates.size() > kept.size()) {
    kept.swap(updates);
    if (kept.size() > kKeptUpdates) kept.resize(kKeptUpdates);
  }
  for (auto& u : updates) {
    if (kept.size() >= kKeptUpdates) break;
    kept.push_back(std::move(u));
  }
  updates.clear();
}

Result<bus::BGPRIBUpdateBatch> decodeBGPRIBBatch(std::string_view data) {
  // One parser per thread: its buffers grow to the largest batch and are reused. Its
  // depth limit passes every document within the generic decoder's nesting bound
  // except those that reach the bound exactly; only those, and text it refuses, are
  // counted again to give the generic decoder's verdict.
  thread_local dom::parser parser = DepthLimitedParser(kMaxJSONDepth);
  dom::element doc;
  if (auto err = parser.parse(data.data(), data.size(), true).get(doc); err) {
    if (!JSONDepthWithin(data)) return Fail(Code::kInvalid, std::string("decode JSON: ").append(kJSONTooDeep));
    if (err != simdjson::DEPTH_ERROR)
      return Fail(Code::kInvalid, std::string("decode JSON: ") + simdjson::error_message(err));
    thread_local dom::parser deep = DepthLimitedParser(kMaxJSONDepth + 1);
    if (auto again = deep.parse(data.data(), data.size(), true).get(doc); again)
      return Fail(Code::kInvalid, std::string("decode JSON: ") + simdjson::error_message(again));
  }
  bus::BGPRIBUpdateBatch b;
  try {
    dom::object root;
    if (doc.get_object().get(root) != simdjson::SUCCESS) mismatch(doc, "an object");
    for (dom::key_value_pair f : root) {
      const std::string_view k = f.key;
      if (k == "updates") {
        try {
          readUpdates(f.value, b.Updates);
        } catch (const FieldError& e) {
          throw e.Under(k);
        }
      } else if (k == "type") {
        readField(k, f.value, b.Type);
      } else if (k == "timestamp") {
        readField(k, f.value, b.Timestamp);
      } else if (k == "network") {
        readField(k, f.value, b.Network);
      } else if (k == "asn") {
        readField(k, f.value, b.ASN);
      } else if (k == "router_ip") {
        readField(k, f.value, b.RouterIP);
      } else if (k == "target_id") {
        readField(k, f.value, b.TargetID);
      }
    }
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, std::string("decode JSON: ") + e.what());
  }
  return b;
}

}  // namespace lantix::engine
