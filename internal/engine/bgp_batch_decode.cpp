#include "internal/engine/bgp_batch_decode.h"

#include <simdjson.h>

#include <limits>
#include <utility>

#include "internal/base/json_depth.h"
#include "internal/bus/field_error.h"

namespace lantix::engine {
namespace {

namespace dom = simdjson::dom;
using bus::strict::FieldError;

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
    out.assign(v.get_string().value_unsafe());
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

void readUpdate(dom::element v, bus::BGPRIBUpdate& u) {
  if (v.is_null()) {
    u = bus::BGPRIBUpdate{};
    return;
  }
  dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) mismatch(v, "an object");
  for (dom::key_value_pair f : obj) {
    const std::string_view k = f.key;
    // By length first: one or two string comparisons per member.
    switch (k.size()) {
      case 3:
        if (k == "med") readField(k, f.value, u.MED);
        break;
      case 6:
        if (k == "prefix") readField(k, f.value, u.Prefix);
        else if (k == "origin") readField(k, f.value, u.Origin);
        break;
      case 7:
        if (k == "peer_ip") readField(k, f.value, u.PeerIP);
        else if (k == "peer_as") readField(k, f.value, u.PeerAS);
        else if (k == "path_id") readField(k, f.value, u.PathID);
        else if (k == "as_path") readField(k, f.value, u.ASPath);
        break;
      case 8:
        if (k == "next_hop") readField(k, f.value, u.NextHop);
        break;
      case 9:
        if (k == "origin_as") readField(k, f.value, u.OriginAS);
        break;
      case 10:
        if (k == "peer_db_id") readField(k, f.value, u.PeerDBID);
        else if (k == "local_pref") readField(k, f.value, u.LocalPref);
        else if (k == "is_loc_rib") readField(k, f.value, u.IsLocRIB);
        break;
      case 11:
        if (k == "as_path_len") readField(k, f.value, u.ASPathLen);
        else if (k == "communities") readField(k, f.value, u.Communities);
        break;
      case 12:
        if (k == "is_withdrawn") readField(k, f.value, u.IsWithdrawn);
        break;
      case 14:
        if (k == "address_family") readField(k, f.value, u.AddressFamily);
        else if (k == "local_pref_set") readField(k, f.value, u.LocalPrefSet);
        break;
      case 15:
        if (k == "ext_communities") readField(k, f.value, u.ExtCommunities);
        break;
      case 17:
        if (k == "large_communities") readField(k, f.value, u.LargeCommunities);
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
  std::vector<bus::BGPRIBUpdate> updates;
  updates.reserve(list.size());
  size_t i = 0;
  for (dom::element e : list) {
    try {
      readUpdate(e, updates.emplace_back());
    } catch (const FieldError& err) {
      throw err.Under("[" + std::to_string(i) + "]");
    }
    ++i;
  }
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
