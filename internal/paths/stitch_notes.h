// Single explanation steps that paths built across routing domains carry: a scope
// learned over BGP-LS, a source border refused for lack of EIGRP history, missing
// IPv6 evidence, and no recorded eBGP session at a past instant; and the IPv6
// address a stitched path aims at.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/paths/eigrp_history.h"
#include "internal/paths/model.h"
#include "internal/paths/result.h"
#include "internal/store/store.h"

namespace lantix::paths {

std::vector<std::string> routerExportedAreaLabels(const PerAreaData* m, const PathInfo* path);
void appendRouterExportedScopeNote(PathInfo* path, const PerAreaData* m);
void appendEigrpStitchRefusal(PathInfo* path, const std::optional<EigrpHistory>& history);
void appendIPv6StitchNote(PathInfo* path, const std::string& device_name, const std::string& target);
void appendTimeTravelNoSessionNote(PathInfo* path);
bool loopbackIfName(const std::string& name);
std::string ipv6StitchTarget(const Context& ctx, store::Store& st, const std::string& device,
                             const std::string& address);

}  // namespace lantix::paths
