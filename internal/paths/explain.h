// Numbered, human-readable steps that say which route a path uses, why, and how its
// metric was formed. Pure functions of the path they are given.
#pragma once

#include <string>
#include <vector>

#include "internal/paths/result.h"

namespace lantix::paths {

std::vector<RouteStep> explainPathAF(const PathInfo* path, const std::string& source, const std::string& dest,
                                     const std::string& protocol, const std::string& af);

// The text after the first ":" of an area label, or empty.
std::string isisAreaAddress(const std::string& label);

}  // namespace lantix::paths
