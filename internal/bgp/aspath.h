// AS paths as text: the form written into RIB updates and best paths, and the rules
// by which AS numbers are read back out of it. Also the AS4_PATH reconstruction for
// peers that send 2-byte AS numbers.
//
// Text form: an AS_SEQUENCE gives one token per AS number; an AS_SET "{a b}"; an
// AS_CONFED_SEQUENCE "(a b)"; an AS_CONFED_SET "({a b})"; tokens joined by single
// spaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bgp/update.h"

namespace lantix::bgp {

std::string FormatASPath(const std::vector<ASPathSegment>& segments);
// The last AS number of the last non-empty segment that is not a confederation
// segment; 0 when none qualifies.
uint32_t OriginAS(const std::vector<ASPathSegment>& segments);
// Decision length: a non-empty AS_SET counts 1, an AS_SEQUENCE its numbers, the rest 0.
int ASPathLength(const std::vector<ASPathSegment>& segments);
std::vector<ASPathSegment> MergeAS4Path(const std::vector<ASPathSegment>& as_path,
                                        const std::vector<ASPathSegment>& as4_path);

// Some BMP exporters (frr 8.4) write the monitored router's own AS in front of the
// path of every route it learned over eBGP, as if it had sent the route on. When
// `segments` begins with `local_as` directly followed by `peer_as` (both in AS_SEQUENCE
// segments, local_as != peer_as), that first hop is taken off and true returned;
// any other path is left as it is (a real loop keeps its loop).
bool StripExporterLocalAS(std::vector<ASPathSegment>& segments, uint32_t local_as, uint32_t peer_as);

std::vector<std::string> tokenizeASPath(std::string_view text);
std::optional<uint32_t> FirstExternalAS(std::string_view text);
std::vector<uint32_t> ExternalASSequence(std::string_view text);
std::vector<uint32_t> ASPathTokens(std::string_view text);

}  // namespace lantix::bgp
