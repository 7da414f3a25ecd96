#include "internal/engine/snapshot_decode.h"

#include <simdjson.h>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/json_depth.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_topology_fields.h"
#include "internal/engine/snapshot_scalars.h"

namespace lantix::engine {

namespace {

namespace od = simdjson::ondemand;

// What a record's member reader made of one member.
enum memberResult { kBad, kRead, kUnknown };

using snapshot_scalars::isNull;

// Every reader starts from the zero value, so that a repeated member leaves what its
// last occurrence says (as the bus decoder keeps only the last one), and null keeps it.
bool read(od::value v, std::string& out) {
  out.clear();
  if (isNull(v)) return true;
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out.assign(s);
  return true;
}

bool read(od::value v, bool& out) {
  out = false;
  if (isNull(v)) return true;
  return !v.get_bool().get(out);
}

template <std::integral T>
  requires(!std::same_as<T, bool>)
bool read(od::value v, T& out) {
  out = 0;
  if (isNull(v)) return true;
  if constexpr (std::is_signed_v<T>) {
    int64_t i = 0;
    if (v.get_int64().get(i) || !std::in_range<T>(i)) return false;
    out = static_cast<T>(i);
  } else {
    uint64_t u = 0;
    if (v.get_uint64().get(u) || !std::in_range<T>(u)) return false;
    out = static_cast<T>(u);
  }
  return true;
}

bool read(od::value v, Time& out) {
  out = Time{};
  if (isNull(v)) return true;
  std::string_view s;
  if (v.get_string().get(s)) return false;
  auto t = ParseRFC3339(s);
  if (!t) return false;
  out = *t;
  return true;
}

bool read(od::value v, FlexProcessID& out) { return snapshot_scalars::readProcessID(v, out); }

// A member this reader does not know: passed over when it is well formed JSON by the
// bus decoder's rules. The on-demand parser would skip it without looking at its
// atoms, so its text is checked on its own.
bool passOver(od::value v) {
  // The level this value opens at, were it an array or object (the event is level 1):
  // what nests inside it may reach the bound the bus decoder applies, no further.
  const int level = v.current_depth();
  od::json_type type;
  if (v.type().get(type)) return false;
  std::string_view text;
  if (type == od::json_type::array) {
    od::array a;
    if (v.get_array().get(a) || a.raw_json().get(text)) return false;
  } else if (type == od::json_type::object) {
    od::object o;
    if (v.get_object().get(o) || o.raw_json().get(text)) return false;
  } else {
    text = v.raw_json_token();
    // The scalar is consumed as well: one left unread would be skipped by the parser's
    // bracket count, which does not look at what lies behind it.
    bool ok = false;
    if (type == od::json_type::string) {
      std::string_view s;
      ok = !v.get_string().get(s);
    } else if (type == od::json_type::number) {
      od::number n;
      ok = !v.get_number().get(n);
    } else if (type == od::json_type::boolean) {
      bool b = false;
      ok = !v.get_bool().get(b);
    } else if (type == od::json_type::null) {
      ok = isNull(v);
    }
    if (!ok) return false;
  }
  // The bus decoder ends the text at a NUL byte, so a NUL would hide the rest of the
  // value from the check; JSON has no place for one outside a string's escapes anyway.
  if (text.find('\0') != std::string_view::npos) return false;
  if (!JSONDepthWithin(text, kMaxJSONDepth + 1 - level)) return false;
  return nlohmann::json::accept(text);
}

template <typename T>
bool read(od::value v, std::optional<T>& out);
template <typename T>
bool read(od::value v, std::vector<T>& out);
template <typename T>
bool read(od::value v, std::map<std::string, T>& out);
template <bus::fields::IsDescribed T>
bool read(od::value v, T& o);

// ---- records, driven by their field descriptions (bus/payloads_topology_fields.h) ----

// The member `key` when it is the I-th described field of T: read into `r`, true.
// The field is a constant here, so the key comparison is one of a known length
// against known bytes, as a hand-written chain of comparisons would be.
template <typename T, std::size_t I>
bool readField(std::string_view key, od::value& x, T& o, memberResult& r) {
  constexpr const auto& f = std::get<I>(bus::fields::Described<T>::kFields);
  constexpr std::size_t n = f.key.size();
  if (key.size() != n || std::memcmp(key.data(), f.key.data(), n) != 0) return false;
  r = read(x, o.*(f.member)) ? kRead : kBad;
  return true;
}

template <typename T, std::size_t... I>
memberResult readMember(std::string_view key, od::value& x, T& o, std::index_sequence<I...>) {
  memberResult r = kUnknown;
  (void)(readField<T, I>(key, x, o, r) || ...);
  return r;
}

// One member of a record: the described field with this key reads it.
template <bus::fields::IsDescribed T>
memberResult readMember(std::string_view key, od::value& x, T& o) {
  static_assert(bus::fields::KeysUnique<T>(), "a key is described twice");
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(bus::fields::Described<T>::kFields)>>;
  return readMember(key, x, o, std::make_index_sequence<n>{});
}

// The members of a record's object; a member no field describes is passed over.
template <bus::fields::IsDescribed T>
bool readMembers(od::object obj, T& o) {
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    od::value value;
    if (field.value().get(value)) return false;
    const memberResult r = readMember(key, value, o);
    if (r == kBad) return false;
    if (r == kUnknown && !passOver(value)) return false;
  }
  return true;
}

// A nested record: null leaves it at its zero value; anything but an object is refused.
template <bus::fields::IsDescribed T>
bool read(od::value v, T& o) {
  o = {};
  if (isNull(v)) return true;
  od::object obj;
  if (v.get_object().get(obj)) return false;
  return readMembers(obj, o);
}

// ---- containers ----

template <typename T>
bool read(od::value v, std::optional<T>& out) {
  out.reset();
  if (isNull(v)) return true;
  T value{};
  if (!read(v, value)) return false;
  out = std::move(value);
  return true;
}

// Null clears the list; a null entry is the entry's zero value.
template <typename T>
bool read(od::value v, std::vector<T>& out) {
  out.clear();
  if (isNull(v)) return true;
  od::array a;
  if (v.get_array().get(a)) return false;
  for (auto entry : a) {
    od::value e;
    if (entry.get(e)) return false;
    if (!read(e, out.emplace_back())) return false;
  }
  return true;
}

template <typename T>
bool read(od::value v, std::map<std::string, T>& out) {
  out.clear();
  if (isNull(v)) return true;
  od::object obj;
  if (v.get_object().get(obj)) return false;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    T& slot = out[std::string(key)];
    od::value value;
    if (field.value().get(value) || !read(value, slot)) return false;
  }
  return true;
}

bool decodeInPlace(simdjson::padded_string_view text, bus::TopologySnapshotEvent& out) {
  // One parser per thread; its buffers are kept between messages.
  thread_local od::parser parser;
  out = {};
  od::document doc;
  if (parser.iterate(text).get(doc)) return false;
  od::object obj;
  if (doc.get_object().get(obj)) return false;
  if (!readMembers(obj, out)) return false;
  // Nothing may follow the object: a location still inside the document is trailing text.
  const char* rest = nullptr;
  return doc.current_location().get(rest) != simdjson::SUCCESS;
}

}  // namespace

bool decodeSnapshotOnDemand(const std::string& buffer, bus::TopologySnapshotEvent& out) {
  if (buffer.capacity() - buffer.size() >= simdjson::SIMDJSON_PADDING)
    return decodeInPlace(simdjson::padded_string_view(buffer), out);
  const simdjson::padded_string padded(buffer);
  return decodeInPlace(padded, out);
}

Result<bus::TopologySnapshotEvent> decodeSnapshot(const std::string& buffer) {
  bus::TopologySnapshotEvent evt;
  if (decodeSnapshotOnDemand(buffer, evt)) return evt;
  return bus::DecodeJSON<bus::TopologySnapshotEvent>(buffer);
}

Result<bus::TopologySnapshotEvent> decodeSnapshot(std::string_view payload) {
  const simdjson::padded_string padded(payload);
  bus::TopologySnapshotEvent evt;
  if (decodeInPlace(padded, evt)) return evt;
  return bus::DecodeJSON<bus::TopologySnapshotEvent>(payload);
}

}  // namespace lantix::engine
