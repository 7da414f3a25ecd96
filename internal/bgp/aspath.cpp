/*
 * Writes AS path segments as text, reads AS numbers back out of such text, and computes on the
 * segments themselves: origin, length, AS4_PATH merging and removal of an exporter's own AS. The
 * readers differ in what they take from brackets: FirstExternalAS and ExternalASSequence work on
 * whole tokens from tokenizeASPath and leave groups out, while ASPathTokens looks through the
 * brackets and returns the members too.
 */
#include "internal/bgp/aspath.h"

#include <cctype>

namespace lantix::bgp {

namespace {

void AppendList(std::string& out, const std::vector<uint32_t>& asns) {
  for (size_t i = 0; i < asns.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(asns[i]);
  }
}

// Digits only, at most 4294967295.
std::optional<uint32_t> ParseASN(std::string_view s) {
  // Ten digits are enough for 4294967295 and keep v far from overflowing 64 bits; the range check
  // below then refuses values such as 4294967296.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

std::string FormatASPath(const std::vector<ASPathSegment>& segments) {
  std::string out;
  // The space goes in front of a token, and only when something is already written, so an empty
  // AS_SEQUENCE leaves no stray space.
  auto sep = [&] {
    if (!out.empty()) out += ' ';
  };
  for (const auto& seg : segments) {
    switch (seg.Type) {
      case kASSequence:
        for (uint32_t asn : seg.ASNs) {
          sep();
          out += std::to_string(asn);
        }
        break;
      case kASSet:
        sep();
        out += '{';
        AppendList(out, seg.ASNs);
        out += '}';
        break;
      case kASConfedSequence:
        sep();
        out += '(';
        AppendList(out, seg.ASNs);
        out += ')';
        break;
      case kASConfedSet:
        sep();
        out += "({";
        AppendList(out, seg.ASNs);
        out += "})";
        break;
      default:
        break;
    }
  }
  return out;
}

uint32_t OriginAS(const std::vector<ASPathSegment>& segments) {
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    // For an AS_SET this returns the number listed last, with no attempt to choose among the
    // members.
    if (it->Type == kASConfedSequence || it->Type == kASConfedSet || it->ASNs.empty()) continue;
    return it->ASNs.back();
  }
  return 0;
}

int ASPathLength(const std::vector<ASPathSegment>& segments) {
  int n = 0;
  for (const auto& seg : segments) {
    if (seg.Type == kASSet) {
      n += seg.ASNs.empty() ? 0 : 1;
    } else if (seg.Type == kASSequence) {
      n += static_cast<int>(seg.ASNs.size());
    }
  }
  return n;
}

// Keeps the leading hops of as_path that as4_path lacks, then appends as4_path without its
// confederation segments. With as_path "10 20 30" and as4_path "70000 70001" the lengths are 3 and
// 2, so d is 1 and the result is "10 70000 70001".
std::vector<ASPathSegment> MergeAS4Path(const std::vector<ASPathSegment>& as_path,
                                        const std::vector<ASPathSegment>& as4_path) {
  if (as4_path.empty()) return as_path;
  std::vector<ASPathSegment> as4;
  for (const auto& seg : as4_path) {
    if (seg.Type != kASConfedSequence && seg.Type != kASConfedSet) as4.push_back(seg);
  }
  if (as4.empty()) return as_path;
  const int len = ASPathLength(as_path);
  const int len4 = ASPathLength(as4);
  // An AS4_PATH longer than the AS_PATH cannot be lined up with it, so it is ignored.
  if (len < len4) return as_path;
  int d = len - len4;
  std::vector<ASPathSegment> out;
  bool stop = false;
  for (const auto& seg : as_path) {
    switch (seg.Type) {
      case kASSet:
        if (d < 1) {
          stop = true;
          break;
        }
        out.push_back(seg);
        d -= 1;
        break;
      case kASSequence: {
        if (d < 1) {
          stop = true;
          break;
        }
        const size_t take = std::min(seg.ASNs.size(), static_cast<size_t>(d));
        ASPathSegment& copy = out.emplace_back();
        copy.Type = kASSequence;
        copy.ASNs.assign(seg.ASNs.begin(), seg.ASNs.begin() + static_cast<std::ptrdiff_t>(take));
        // A sequence only partly taken means the d hops are used up; what follows in as_path is
        // covered by as4.
        if (take < seg.ASNs.size()) {
          stop = true;
          break;
        }
        d -= static_cast<int>(seg.ASNs.size());
        break;
      }
      // Confederation segments add nothing to the path length, so they are copied without lowering
      // d, even when it is already 0.
      case kASConfedSequence:
      case kASConfedSet:
        out.push_back(seg);
        break;
      default:
        stop = true;
        break;
    }
    if (stop) break;
  }
  out.insert(out.end(), as4.begin(), as4.end());
  return out;
}

// Splits at spaces outside brackets, so a group stays one token: "1 ({2 3}) 4" gives "1", "({2
// 3})" and "4". Empty tokens are not stored, which lets callers read tok[0].
std::vector<std::string> tokenizeASPath(std::string_view text) {
  std::vector<std::string> tokens;
  std::string cur;
  int depth = 0;
  for (char c : text) {
    if (c == '(' || c == '{') {
      ++depth;
    } else if (c == ')' || c == '}') {
      // An unmatched closing bracket leaves the depth at 0; a negative depth would stop later
      // spaces from splitting.
      if (depth > 0) --depth;
    }
    if (c == ' ' && depth == 0) {
      if (!cur.empty()) tokens.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied explicitly before reuse.
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (!cur.empty()) tokens.push_back(std::move(cur));
  return tokens;
}

std::optional<uint32_t> FirstExternalAS(std::string_view text) {
  for (const auto& tok : tokenizeASPath(text)) {
    if (tok[0] == '(') continue;
    // A leading set names no single neighbour, so there is no answer; the search does not go on to
    // later tokens.
    if (tok[0] == '{') return std::nullopt;
    return ParseASN(tok);
  }
  return std::nullopt;
}

std::vector<uint32_t> ExternalASSequence(std::string_view text) {
  std::vector<uint32_t> out;
  for (const auto& tok : tokenizeASPath(text)) {
    if (tok[0] == '(' || tok[0] == '{') continue;
    if (auto asn = ParseASN(tok)) out.push_back(*asn);
  }
  return out;
}

// Members of sets and confederation groups are returned along with the rest: "1 {2 3}" gives 1, 2,
// 3. Fields that are not valid AS numbers are dropped.
std::vector<uint32_t> ASPathTokens(std::string_view text) {
  std::vector<uint32_t> out;
  std::string field;
  auto flush = [&] {
    if (auto asn = ParseASN(field)) out.push_back(*asn);
    field.clear();
  };
  // Fields end at any white space; the texts written by FormatASPath are ASCII, and a
  // multi-byte character is never part of a number, so it simply spoils its field.
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Brackets vanish without ending the field, so "{2" reads as 2; separating the numbers is left
    // to white space.
    if (c == '(' || c == ')' || c == '{' || c == '}') continue;
    bool space = std::isspace(c) != 0;
    // U+0085 and U+00A0 (C2 85, C2 A0) and the U+2000 block spaces (E2 80 80-8A, A8, A9,
    // AF; E2 81 9F; E3 80 80; E1 9A 80) are white space as well.
    size_t skip = 0;
    if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      if (d == 0x85 || d == 0xA0) skip = 1;
    } else if ((c == 0xE2 || c == 0xE3 || c == 0xE1) && i + 2 < text.size()) {
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      unsigned char e = static_cast<unsigned char>(text[i + 2]);
      if ((c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) ||
          (c == 0xE2 && d == 0x81 && e == 0x9F) || (c == 0xE3 && d == 0x80 && e == 0x80) ||
          (c == 0xE1 && d == 0x9A && e == 0x80)) {
        skip = 2;
      }
    }
    if (space || skip) {
      flush();
      // Passes over the remaining bytes of a multi-byte space; the loop's own ++i accounts for the
      // first.
      i += skip;
      continue;
    }
    field += static_cast<char>(c);
  }
  // The last number usually has no white space after it, so it is still waiting in field.
  flush();
  return out;
}

bool StripExporterLocalAS(std::vector<ASPathSegment>& segments, uint32_t local_as, uint32_t peer_as) {
  if (local_as == 0 || peer_as == 0 || local_as == peer_as) return false;
  if (segments.empty() || segments[0].Type != kASSequence || segments[0].ASNs.empty()) return false;
  const auto& first = segments[0].ASNs;
  if (first[0] != local_as) return false;
  // Stays 0 when no second hop is found; peer_as is known to be nonzero here, so such a path does
  // not match.
  uint32_t next = 0;
  if (first.size() > 1) {
    // The second hop may stand in the same segment or open the next one: "[10 20]" and "[10] [20]"
    // both give 20.
    next = first[1];
  } else if (segments.size() > 1 && segments[1].Type == kASSequence && !segments[1].ASNs.empty()) {
    next = segments[1].ASNs[0];
  }
  if (next != peer_as) return false;
  segments[0].ASNs.erase(segments[0].ASNs.begin());
  // Removes the segment if that hop was all it held, so no empty AS_SEQUENCE is left at the front.
  if (segments[0].ASNs.empty()) segments.erase(segments.begin());
  return true;
}

}  // namespace lantix::bgp
