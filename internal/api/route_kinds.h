// What kind of work each route of the table is, for the listener's lanes: a route
// that must answer while everything else waits (health, version, sign-in), one that
// streams its body to the client, one whose work grows with a whole network (exports,
// what-if, whole-network reports and graphs, imports), and everything else, which
// waits on the store at most for the size of one page.
#pragma once

#include "internal/api/httpd/http.h"
#include "internal/api/routes.h"

namespace lantix::api {

httpd::WorkKind RouteKind(const Route& r);

// Heavy routes whose work grows with the scope they read, and stays that of an
// ordinary page for one area: a browser draws one area far more often than a network.
bool HeavyBeyondOneArea(const Route& r);
// Whether a scope query names exactly one area: `area_id`, or `area_ids` with one ID,
// and no wider scope (`pi_id`, `rd_id`, `network_id`) beside it.
bool ScopeIsOneArea(std::string_view query);

}  // namespace lantix::api
