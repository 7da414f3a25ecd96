// The checks a path request makes on its own parameters before any model is loaded:
// the protocol against the address family of the ends, and the destination prefix
// against the requested family and the ends' addresses.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/store/store.h"

namespace lantix::paths {

// A refusal text when the protocol cannot carry the family of the ends (a text is
// IPv6 when it holds a colon; only non-empty texts count), else empty.
std::string protocolFamilyConflict(const std::string& protocol, const std::string& source_addr,
                                   const std::string& dest_addr, const std::string& prefix, const std::string& af);

// The destination prefix of a request, as the rest of the request uses it.
struct RequestPrefix {
  std::string text;    // canonical when it parsed (host bits kept), else as given
  std::string family;  // "ipv4", "ipv6", or empty when the text is no prefix
};

// The prefix in canonical form with its family; a refusal text in `refusal` when `af`
// ("ipv4"/"ipv6") or an end's address is of the other family.
RequestPrefix checkRequestPrefix(const std::string& prefix, const std::string& af, const std::string& source_addr,
                                 const std::string& dest_addr, std::string* refusal);

// The areas of a scope of several address families that both ends can use.
struct SharedAFScope {
  std::vector<std::string> areas;
  // 0: `areas` holds the areas of the shared family (or "multi"), in list order;
  // 1: the source is in none of the listed areas; 2: the destination is in none;
  // 3: a membership read failed, or the two share no family.
  int outcome = 0;
};

// Reads both ends' current memberships (live, whatever the request's instant) and
// keeps the areas of the family they share: "ipv4" when both have it, else "ipv6"; an
// area of family "multi" counts as both and is always kept.
SharedAFScope filterAreasBySharedAF(const Context& ctx, store::Store& st, const std::vector<std::string>& areas,
                                    const std::unordered_map<std::string, std::string>& families,
                                    const std::string& source, const std::string& dest);

}  // namespace lantix::paths
