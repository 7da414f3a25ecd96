/*
 * Converts topology payloads to and from JSON by walking their field descriptions. Encoding goes
 * through EncodeFields. Decoding goes from a record's from_json to ReadFields, Get and the Read
 * overload for each field's type, and nested records lead back into from_json. A failure is thrown
 * as a DecodeError without a path, and each enclosing Within adds its step while the exception
 * travels outwards. The rest sorts SRv6 lists into a reproducible order and registers the codecs
 * of the event types.
 */
#include "internal/bus/payloads_topology.h"

#include <fmt/format.h>

#include <algorithm>
#include <concepts>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "internal/bus/json.h"
#include "internal/bus/payload_fields_json.h"
#include "internal/bus/payload_registry.h"
#include "internal/bus/payload_registry_impl.h"
#include "internal/bus/payloads_topology_fields.h"

namespace lantix::bus {
namespace {

// ---- decoding ----

// A decoding failure that knows where it happened ("devices[2].link_count"), so the
// error a subscriber logs points at the offending value.
class DecodeError : public std::invalid_argument {
 public:
  // The base class is initialized first, so the full message is built from path and reason before
  // they are moved into the members. Both are also kept apart, because Within has to extend the
  // path without repeating it inside the reason.
  DecodeError(std::string path, std::string reason)
      : std::invalid_argument(path.empty() ? reason : path + ": " + reason),
        path_(std::move(path)),
        reason_(std::move(reason)) {}
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

// The path starts empty because a reader does not know where its value sits; the callers add that.
[[noreturn]] void Bad(std::string reason) { throw DecodeError("", std::move(reason)); }

// Puts a dot before a key but not before an index: "[2]" with "link_count" gives "[2].link_count",
// and "devices" with that gives "devices[2].link_count".
std::string JoinPath(std::string_view step, const std::string& inner) {
  if (inner.empty()) return std::string(step);
  if (inner.front() == '[') return std::string(step) + inner;
  return std::string(step) + "." + inner;
}

// Runs `read`, prefixing any failure's path with `step`.
template <typename F>
void Within(std::string_view step, F&& read) {
  // DecodeError must be caught first, since it is a std::exception too and the general handler
  // would bury its path in the reason. That handler gives a path to errors thrown by other code,
  // such as the JSON library.
  try {
    read();
  } catch (const DecodeError& e) {
    throw DecodeError(JoinPath(step, e.path()), e.reason());
  } catch (const std::exception& e) {
    throw DecodeError(std::string(step), e.what());
  }
}

void RequireObject(const Json& j) {
  if (!j.is_object()) Bad(fmt::format("want an object, got {}", j.type_name()));
}

template <typename T>
std::string WidthName() {
  return fmt::format("{} {}-bit", std::is_signed_v<T> ? "signed" : "unsigned", sizeof(T) * 8);
}

// Read(value, out): one overload per field type. A JSON null leaves a plain field
// unchanged and clears a list, a map or an optional.
void Read(const Json& v, std::string& out);
void Read(const Json& v, bool& out);
template <std::integral T>
  requires(!std::same_as<T, bool>)
void Read(const Json& v, T& out);
void Read(const Json& v, Time& out);
void Read(const Json& v, FlexProcessID& out);
template <typename T>
void Read(const Json& v, std::optional<T>& out);
template <typename T>
void Read(const Json& v, std::vector<T>& out);
template <typename T>
void Read(const Json& v, std::map<std::string, T>& out);
// Chosen only when no more specific overload fits. All overloads are declared before the first
// body because the templates call each other, for example for a list of optionals, and ordinary
// lookup sees only earlier declarations.
template <typename T>
void Read(const Json& v, T& out);  // a record: its from_json

void Read(const Json& v, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) Bad(fmt::format("want text, got {}", v.type_name()));
  out = v.get<std::string>();
}

void Read(const Json& v, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) Bad(fmt::format("want true or false, got {}", v.type_name()));
  out = v.get<bool>();
}

template <std::integral T>
  requires(!std::same_as<T, bool>)
void Read(const Json& v, T& out) {
  if (v.is_null()) return;
  // The unsigned test comes first because is_number_integer is true for unsigned values as well,
  // and those above 2^63 - 1 do not fit int64_t. The range check precedes the cast: 70000 for a
  // uint16_t is refused as "out of range for unsigned 16-bit" instead of wrapping to 4464.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (!std::in_range<T>(u)) Bad(fmt::format("{} is out of range for {}", u, WidthName<T>()));
    out = static_cast<T>(u);
  } else if (v.is_number_integer()) {
    auto s = v.get<int64_t>();
    if (!std::in_range<T>(s)) Bad(fmt::format("{} is out of range for {}", s, WidthName<T>()));
    out = static_cast<T>(s);
  } else if (v.is_number_float()) {
    // A number with a fraction or exponent is refused even if its value is whole, such as 7.0.
    Bad(fmt::format("want an integer, got {}", v.dump()));
  } else {
    Bad(fmt::format("want a number, got {}", v.type_name()));
  }
}

void Read(const Json& v, Time& out) {
  if (v.is_null()) return;
  if (!v.is_string()) Bad(fmt::format("want an RFC 3339 time, got {}", v.type_name()));
  auto t = ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) Bad(t.error().message());
  out = *t;
}

void Read(const Json& v, FlexProcessID& out) { v.get_to(out); }

template <typename T>
void Read(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  // Reading into a separate value leaves out untouched if this throws. A present 0 gives an
  // optional holding 0, unlike null, which empties it.
  T value{};
  Read(v, value);
  out = std::move(value);
}

template <typename T>
void Read(const Json& v, std::vector<T>& out) {
  out.clear();
  if (v.is_null()) return;
  if (!v.is_array()) Bad(fmt::format("want a list, got {}", v.type_name()));
  // Elements start at their defaults, so a null element keeps its place in the list as a default
  // value.
  out.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    Within(fmt::format("[{}]", i), [&] { Read(v[i], out[i]); });
  }
}

template <typename T>
void Read(const Json& v, std::map<std::string, T>& out) {
  out.clear();
  if (v.is_null()) return;
  if (!v.is_object()) Bad(fmt::format("want an object, got {}", v.type_name()));
  for (const auto& [key, value] : v.items()) {
    // out[key] creates the entry before it is read, so a null value still leaves the key in the
    // map with a default value.
    Within(key, [&] { Read(value, out[key]); });
  }
}

template <typename T>
void Read(const Json& v, T& out) {
  if (v.is_null()) return;
  from_json(v, out);
}

template <typename T>
void Get(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  // A missing key leaves the member as it was, and keys that no field names are never looked at.
  if (it == j.end()) return;
  Within(key, [&] { Read(*it, out); });
}

// Reads every described field of `v` from the object `j`.
template <typename T>
void ReadFields(const Json& j, T& v) {
  RequireObject(j);
  // The key is passed on as a C string, so it must be null-terminated. If a field throws, the ones
  // read before it stay set, so v is not usable after an exception.
  fields::ForEach<T>([&](const auto& f) { Get(j, f.key.data(), v.*(f.member)); });
}

}  // namespace

// Every record's encoder and decoder walk its description (payloads_topology_fields.h).
#define LANTIX_TOPOLOGY_FIELDS_JSON(T)                        \
  void to_json(Json& j, const T& v) { EncodeFields(j, v); } \
  void from_json(const Json& j, T& v) { ReadFields(j, v); }

// The converters are defined in the records' own namespace, where the JSON library finds them by
// argument-dependent lookup. A new record needs a line here as well as its description.
LANTIX_TOPOLOGY_FIELDS_JSON(SIDLabelRangeEvent)
LANTIX_TOPOLOGY_FIELDS_JSON(SRCapabilityEvent)
LANTIX_TOPOLOGY_FIELDS_JSON(SRPrefixSIDEvent)
LANTIX_TOPOLOGY_FIELDS_JSON(SRAdjSIDEvent)
LANTIX_TOPOLOGY_FIELDS_JSON(SRv6StructureEvent)
LANTIX_TOPOLOGY_FIELDS_JSON(SRv6SIDEvent)
LANTIX_TOPOLOGY_FIELDS_JSON(SRv6AdjacencyEvent)
LANTIX_TOPOLOGY_FIELDS_JSON(SRv6NodeSIDEvent)
LANTIX_TOPOLOGY_FIELDS_JSON(SRv6CapabilityEvent)
LANTIX_TOPOLOGY_FIELDS_JSON(SRv6LocatorEvent)
LANTIX_TOPOLOGY_FIELDS_JSON(SRv6DeviceEvent)
LANTIX_TOPOLOGY_FIELDS_JSON(SnapshotDevice)
LANTIX_TOPOLOGY_FIELDS_JSON(SnapshotLink)
LANTIX_TOPOLOGY_FIELDS_JSON(SnapshotStub)
LANTIX_TOPOLOGY_FIELDS_JSON(SnapshotInterAreaRoute)
LANTIX_TOPOLOGY_FIELDS_JSON(SnapshotASBREntry)
LANTIX_TOPOLOGY_FIELDS_JSON(SnapshotExternalRoute)
LANTIX_TOPOLOGY_FIELDS_JSON(SnapshotInterface)
LANTIX_TOPOLOGY_FIELDS_JSON(TopologySnapshotEvent)
LANTIX_TOPOLOGY_FIELDS_JSON(LSAUpdateEvent)
LANTIX_TOPOLOGY_FIELDS_JSON(LSPUpdateEvent)
LANTIX_TOPOLOGY_FIELDS_JSON(AdjacencyStateEvent)
LANTIX_TOPOLOGY_FIELDS_JSON(AreaHeartbeatEvent)
LANTIX_TOPOLOGY_FIELDS_JSON(AreaHealthEvent)

#undef LANTIX_TOPOLOGY_FIELDS_JSON

template <typename T>
void SortSRv6(std::vector<T>& list) {
  // Orders elements by their encoded JSON, so the result does not depend on the order of arrival.
  // Each element is encoded once rather than in every comparison, and indexes are sorted in place
  // of the elements: keys "b", "a" give the order 1, 0.
  if (list.size() < 2) return;
  std::vector<std::string> keys;
  keys.reserve(list.size());
  for (const auto& element : list) keys.push_back(EncodeJSON(element));
  std::vector<size_t> order(list.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // std::string compares bytes as unsigned char, which is the byte order wanted here.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<T> sorted;
  sorted.reserve(list.size());
  // Every index occurs exactly once in order, so no element is moved from twice.
  for (size_t i : order) sorted.push_back(std::move(list[i]));
  list = std::move(sorted);
}

// The template's body is only in this source file, so other files can link only against the types
// instantiated here. Sorting another type needs a line of its own.
template void SortSRv6<SRv6NodeSIDEvent>(std::vector<SRv6NodeSIDEvent>&);
template void SortSRv6<SRv6SIDEvent>(std::vector<SRv6SIDEvent>&);
template void SortSRv6<SRv6CapabilityEvent>(std::vector<SRv6CapabilityEvent>&);
template void SortSRv6<SRv6LocatorEvent>(std::vector<SRv6LocatorEvent>&);
template void SortSRv6<SRv6AdjacencyEvent>(std::vector<SRv6AdjacencyEvent>&);

// ---- registry ----

void RegisterTopologyPayloads(std::vector<PayloadCodec>& out) {
  // Codecs are appended and existing entries kept, so several families can fill one list. Records
  // such as SnapshotDevice have converters above but get no codec of their own.
  out.push_back(MakeCodec<TopologySnapshotEvent>("TopologySnapshotEvent"));
  out.push_back(MakeCodec<LSAUpdateEvent>("LSAUpdateEvent"));
  out.push_back(MakeCodec<LSPUpdateEvent>("LSPUpdateEvent"));
  out.push_back(MakeCodec<AdjacencyStateEvent>("AdjacencyStateEvent"));
  out.push_back(MakeCodec<AreaHeartbeatEvent>("AreaHeartbeatEvent"));
  out.push_back(MakeCodec<AreaHealthEvent>("AreaHealthEvent"));
}

}  // namespace lantix::bus
