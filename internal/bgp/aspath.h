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

std::vector<std::string> tokenizeASPath(std::string_view text);
std::optional<uint32_t> FirstExternalAS(std::string_view text);
std::vector<uint32_t> ExternalASSequence(std::string_view text);
std::vector<uint32_t> ASPathTokens(std::string_view text);

}  // namespace lantix::bgp
