#include "internal/engine/snapshot_intake.h"

#include <simdjson.h>

#include <cstdint>
#include <limits>
#include <string>

namespace lantix::engine {

namespace {

namespace od = simdjson::ondemand;

bool isNull(od::value& v) {
  bool null = false;
  return !v.is_null().get(null) && null;
}

// Text as the full decoder reads it: a string, or null (which leaves the field).
bool readText(od::value v, std::string& out) {
  if (isNull(v)) return true;
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out.assign(s);
  return true;
}

// Entries of a list field; null counts as none.
bool readCount(od::value v, size_t& out) {
  if (isNull(v)) {
    out = 0;
    return true;
  }
  od::array a;
  if (v.get_array().get(a)) return false;
  return !a.count_elements().get(out);
}

bool readUint32(od::value v, uint32_t& out) {
  if (isNull(v)) return true;
  uint64_t u = 0;
  if (v.get_uint64().get(u) || u > std::numeric_limits<uint32_t>::max()) return false;
  out = static_cast<uint32_t>(u);
  return true;
}

bool readInt(od::value v, int& out) {
  if (isNull(v)) return true;
  int64_t i = 0;
  if (v.get_int64().get(i) || i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
    return false;
  out = static_cast<int>(i);
  return true;
}

// Text as it stands, or a whole number written in decimal.
bool readProcessID(od::value v, FlexProcessID& out) {
  if (isNull(v)) {
    out.value.clear();
    return true;
  }
  od::json_type type;
  if (v.type().get(type)) return false;
  if (type == od::json_type::string) {
    std::string_view s;
    if (v.get_string().get(s)) return false;
    out.value.assign(s);
    return true;
  }
  if (type != od::json_type::number) return false;
  od::number_type kind;
  if (v.get_number_type().get(kind)) return false;
  if (kind == od::number_type::unsigned_integer) {
    uint64_t u = 0;
    if (v.get_uint64().get(u)) return false;
    out.value = std::to_string(u);
    return true;
  }
  if (kind == od::number_type::signed_integer) {
    int64_t i = 0;
    if (v.get_int64().get(i)) return false;
    out.value = std::to_string(i);
    return true;
  }
  return false;  // a fraction: the full decoder has the exact rule and message
}

// The header of a text whose buffer has simdjson's padding readable behind it. The
// structural index is built by the kernel the library picks for the running CPU (the
// parser takes the active implementation), so no CPU-specific build flags are needed
// for the fast path; the walk over the fields that follows is plain code.
std::optional<snapshotHeader> readHeader(simdjson::padded_string_view text) {
  // One parser per bus thread; its buffers are kept between messages.
  thread_local od::parser parser;
  od::document doc;
  if (parser.iterate(text).get(doc)) return std::nullopt;
  od::object obj;
  if (doc.get_object().get(obj)) return std::nullopt;

  snapshotHeader h;
  bus::TopologySnapshotEvent& e = h.evt;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return std::nullopt;
    od::value v;
    if (field.value().get(v)) return std::nullopt;
    bool ok = true;
    if (key == "type") ok = readText(v, e.Type);
    else if (key == "collector_id") ok = readText(v, e.CollectorID);
    else if (key == "collector_config_version") ok = readInt(v, e.CollectorConfigVersion);
    else if (key == "network") ok = readText(v, e.Network);
    else if (key == "asn") ok = readUint32(v, e.ASN);
    else if (key == "domain") ok = readText(v, e.Domain);
    else if (key == "protocol") ok = readText(v, e.Protocol);
    else if (key == "process_id") ok = readProcessID(v, e.ProcessID);
    else if (key == "address_family") ok = readText(v, e.AddressFamily);
    else if (key == "area_id") ok = readText(v, e.AreaID);
    else if (key == "devices") ok = readCount(v, h.devices);
    else if (key == "links") ok = readCount(v, h.links);
    else if (key == "lsdb_truncated") {
      if (isNull(v)) {
        e.LSDBTruncated.reset();
      } else {
        bool b = false;
        ok = !v.get_bool().get(b);
        e.LSDBTruncated = b;
      }
    } else if (key == "topo_hash") {
      if (!isNull(v)) ok = !v.get_uint64().get(e.TopoHash);
    }
    // Any other member is passed over; the structure is still checked.
    if (!ok) return std::nullopt;
  }
  // Nothing may follow the object: a location still inside the document is trailing text.
  const char* rest = nullptr;
  if (!doc.current_location().get(rest)) return std::nullopt;
  return h;
}

}  // namespace

std::optional<snapshotHeader> readSnapshotHeader(std::string_view payload) {
  const simdjson::padded_string padded(payload);
  return readHeader(padded);
}

std::optional<snapshotHeader> readSnapshotHeader(const std::string& buffer) {
  if (buffer.capacity() - buffer.size() < simdjson::SIMDJSON_PADDING) return readSnapshotHeader(std::string_view(buffer));
  return readHeader(simdjson::padded_string_view(buffer));
}

std::string paddedSnapshotCopy(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + simdjson::SIMDJSON_PADDING);
  out.assign(payload);
  return out;
}

}  // namespace lantix::engine
