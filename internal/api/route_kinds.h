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

}  // namespace lantix::api
