#include "internal/engine/snapshot_intake.h"
#include "internal/engine/snapshot_scalars.h"

#include <simdjson.h>

#include <cstdint>
#include <limits>
#include <string>

namespace lantix::engine {

namespace {

namespace od = simdjson::ondemand;

using snapshot_scalars::isNull;

// Text as the full decoder reads it: a string, or null (which leaves the field).
bool readText(od::value v, std::string& out) {
  if (isNull(v)) return true;
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out.assign(s);
  return true;
}

// Whether a list field holds an entry; null holds none.
bool readNonEmpty(od::value v, bool& out) {
  if (isNull(v)) {
    out = false;
    return true;
  }
  od::array a;
  if (v.get_array().get(a)) return false;
  bool empty = true;
  if (a.is_empty().get(empty)) return false;
  out = !empty;
  return true;
}

// A list field whose entries are not needed: its type is still checked.
bool checkList(od::value v) {
  if (isNull(v)) return true;
  od::array a;
  return !v.get_array().get(a);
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

using snapshot_scalars::readProcessID;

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
    else if (key == "devices") ok = readNonEmpty(v, h.hasDevices);
    else if (key == "links") ok = checkList(v);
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

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Past the string whose opening quote is at `at`: the position behind its closing
// quote, or npos when the text ends first.
size_t pastString(std::string_view s, size_t at) {
  for (size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// A literal (number, true, false, null) ends where one of these starts.
bool endsLiteral(char c) { return c == ',' || c == '}' || c == ']' || c == ':' || c == '"' || isSpace(c); }

// Where the scalar members ahead of the first list end, read from the front: `end` is
// the position behind the last of them (behind the opening brace when there is none)
// and `list` that of the first list's opening bracket. False when the text is not an
// object whose first list is "devices".
bool findHead(std::string_view s, size_t& end, size_t& list) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  if (i == s.size() || s[i] != '{') return false;
  end = ++i;
  for (;;) {
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i == s.size() || s[i] != '"') return false;
    const size_t keyAt = i;
    i = pastString(s, i);
    if (i == std::string_view::npos) return false;
    const std::string_view key = s.substr(keyAt + 1, i - keyAt - 2);
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i == s.size() || s[i] != ':') return false;
    ++i;
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i == s.size()) return false;
    if (s[i] == '[' || s[i] == '{') {
      if (key != "devices" || s[i] != '[') return false;
      list = i;
      return true;
    }
    if (s[i] == '"') {
      i = pastString(s, i);
      if (i == std::string_view::npos) return false;
    } else {
      while (i < s.size() && !endsLiteral(s[i])) ++i;
    }
    end = i;
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i == s.size() || s[i] != ',') return false;  // an object without lists is read by the walk
    ++i;
  }
}

// Where the scalar members behind the last list start, read from the back: the
// position of the first one's key. Only members whose key is plain text and whose
// value is a literal are taken, and each must follow a comma, so every one taken is
// a member of the outermost object. False when there is none or the text does not
// end with the object.
bool findTail(std::string_view s, size_t& start) {
  size_t i = s.size();
  while (i > 0 && isSpace(s[i - 1])) --i;
  if (i == 0 || s[i - 1] != '}') return false;
  --i;
  bool any = false;
  for (;;) {
    size_t j = i;
    while (j > 0 && isSpace(s[j - 1])) --j;
    size_t lit = j;
    while (lit > 0 && !endsLiteral(s[lit - 1]) && s[lit - 1] != '[' && s[lit - 1] != '{') --lit;
    if (lit == j || lit == 0) return any;
    j = lit;
    while (j > 0 && isSpace(s[j - 1])) --j;
    if (j == 0 || s[j - 1] != ':') return any;
    --j;
    while (j > 0 && isSpace(s[j - 1])) --j;
    if (j == 0 || s[j - 1] != '"') return any;
    --j;
    size_t k = j;
    while (k > 0 && ((s[k - 1] >= 'a' && s[k - 1] <= 'z') || (s[k - 1] >= '0' && s[k - 1] <= '9') || s[k - 1] == '_')) --k;
    if (k == j || k == 0 || s[k - 1] != '"') return any;
    const size_t keyAt = k - 1;
    j = keyAt;
    while (j > 0 && isSpace(s[j - 1])) --j;
    if (j == 0 || s[j - 1] != ',') return any;
    start = keyAt;
    any = true;
    i = j - 1;  // the comma; the member before it is looked at next
  }
}

}  // namespace

std::optional<snapshotHeader> readSnapshotHeaderEnds(std::string_view payload) {
  size_t headEnd = 0, list = 0, tailStart = 0;
  if (!findHead(payload, headEnd, list) || !findTail(payload, tailStart) || tailStart <= list) return std::nullopt;
  // The members of both ends joined into one small object, read by the walk.
  const std::string_view head = payload.substr(0, headEnd);
  const std::string_view tail = payload.substr(tailStart);
  // A list member repeated behind the lists would override the one the reader looks at.
  if (tail.find("\"devices\"") != std::string_view::npos) return std::nullopt;
  std::string joined;
  joined.reserve(head.size() + tail.size() + 1 + simdjson::SIMDJSON_PADDING);
  joined.append(head);
  if (head.back() != '{') joined.push_back(',');
  joined.append(tail);
  auto h = readHeader(simdjson::padded_string_view(joined));
  if (!h) return std::nullopt;
  size_t i = list + 1;
  while (i < payload.size() && isSpace(payload[i])) ++i;
  h->hasDevices = i < payload.size() && payload[i] != ']';
  return h;
}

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
