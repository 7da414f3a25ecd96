// The checks a path request makes on its own parameters before any model is loaded:
// the protocol against the address family of the ends, and the destination prefix
// against the requested family and the ends' addresses.
#pragma once

#include <optional>
#include <string>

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

}  // namespace lantix::paths
