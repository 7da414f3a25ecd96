// Which rows of a request's scope cover a destination prefix, and which is the most
// specific one containing the destination address: routers forward by longest match,
// so a prefix that no router advertises exactly can still be reached through the
// route that covers it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/ipaddr.h"
#include "internal/paths/model.h"
#include "internal/paths/result.h"
#include "internal/store/store.h"

namespace lantix::paths {

// The network of an IPv4 address and a dotted mask ("192.0.2.0/24"), or empty when
// either does not parse or the mask's one-bits are not contiguous from the top.
std::string networkOfIPMask(const std::string& ip, const std::string& mask);

struct prefixCoverage {
  bool exact = false;           // some row's prefix equals the requested one
  std::string network;          // the most specific row prefix strictly covering it
  std::string kind;             // that row's kind
  std::optional<IPAddr> address;  // the destination address the request is about
  bool addressMode = false;     // an address is known and the source is no EIGRP device
  std::string longest;          // the most specific row prefix containing `address`
  std::string longestKind;
};

// Some EIGRP graph of the model lists the device.
bool deviceInEigrpScope(const PerAreaData& m, const std::string& device);

// Row kinds: "stub network", "interface subnet", "inter-area summary", "external route".
prefixCoverage prefixCoverageFor(const PerAreaData& m, const std::string& source, const std::string& prefix,
                                 const std::string& chain_address, const std::vector<store::Interface>& interfaces,
                                 const std::vector<store::InterAreaRoute>& summaries,
                                 const std::vector<store::ExternalRoute>& externals);

// With a longest-match note on the path, its "Longest match" step goes first and the
// steps are renumbered; otherwise nothing changes.
void prependLongestMatchStep(PathInfo* forward);

}  // namespace lantix::paths
