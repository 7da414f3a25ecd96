// GET /topology/path: the path between two devices, or from a device towards a prefix,
// inside the request's area scope, live or at a past instant.
#include "internal/api/handlers/paths_handler.h"
#include "internal/paths/eigrp_history.h"
#include "internal/paths/eigrp_path.h"
#include "internal/paths/fwdchain.h"
#include "internal/paths/path_request.h"
#include "internal/paths/request.h"
#include "internal/store/store.h"

namespace lantix::api::handlers {

void PathsHandler::ComputePath(Request& req, Response& res) {
  auto areas = resolveAreaIDs(res, req);
  if (!areas) return;
  if (areas->empty()) {
    writeError(res, 400, "no areas in scope");
    return;
  }
  paths::PathRequest pr;
  pr.areas = std::move(*areas);
  pr.source = req.Query("source").value_or("");
  pr.destination = req.Query("destination").value_or("");
  const std::string prefix = req.Query("prefix").value_or("");
  pr.sourceAddr = req.Query("source_addr").value_or("");
  pr.destAddr = req.Query("dest_addr").value_or("");
  if (pr.source.empty()) {
    writeError(res, 400, "source query parameter is required");
    return;
  }
  if (pr.destination.empty() && prefix.empty()) {
    writeError(res, 400, "destination or prefix query parameter is required");
    return;
  }
  if (!pr.destination.empty() && !prefix.empty()) {
    writeError(res, 400, "destination and prefix are mutually exclusive");
    return;
  }
  pr.af = req.Query("af").value_or("");
  pr.protocol = req.Query("protocol").value_or("");
  if (!prefix.empty()) {
    std::string refusal;
    auto checked = paths::checkRequestPrefix(prefix, pr.af, pr.sourceAddr, pr.destAddr, &refusal);
    if (!refusal.empty()) {
      writeError(res, 400, refusal);
      return;
    }
    pr.prefix = checked.text;
    pr.prefixFamily = checked.family;
  }
  auto at = parseAtParam(res, req, opts_.clock());
  if (!at) return;
  pr.at = *at;
  pr.explain = req.Query("explain").value_or("") == "true";
  const Context ctx = paths::withEigrpResolver(req.ctx, store_, pr.at);

  paths::PathRequestOptions o;
  o.cache = opts_.topology_cache;
  o.log = &log_;
  o.displayMode = displayNameMode(ctx);
  o.chains = paths::forwardingChainModel();
  auto out = paths::computePathRequest(ctx, store_, std::move(pr), o);
  if (out) {
    writeJSON(res, 200, json(*out));
    return;
  }
  if (out.error().status == 500 && out.error().cause) {
    writeInternalError(res, *out.error().cause, out.error().message);
    return;
  }
  writeError(res, out.error().status, out.error().message);
}

void PathsHandler::GetEigrpObservedPath(Request& req, Response& res) {
  auto source_id = queryUUID(req, res, "source_device_id");
  if (!source_id) return;
  const std::string source = *source_id;
  const std::string dest = req.Query("dest_ip").value_or("");
  if (source.empty() || dest.empty()) {
    writeError(res, 400, "source_device_id and dest_ip are required");
    return;
  }
  const std::string vrf = req.Query("vrf").value_or("");
  auto at = parseAtParam(res, req, opts_.clock());
  if (!at) return;
  const Context ctx = paths::withEigrpResolver(req.ctx, store_, *at);
  auto path = topology::ChainEigrpPathCtxEvidenceProvider(vrf, source, dest,
                                                          paths::eigrpRouteProviderWithRole(ctx, store_),
                                                          topology::kEigrpDefaultMaxHops);
  paths::noteEigrpPathEvidence(ctx, path);
  if (auto err = paths::eigrpResolverReadError(ctx)) {
    writeInternalError(res, *err, "read EIGRP route history");
    return;
  }
  if (*at != Time{}) {
    auto body = paths::historicalEigrpPathResponse(path, paths::eigrpHistoryFromContext(ctx));
    if (!body) {
      writeInternalError(res, body.error(), "encode historical EIGRP path");
      return;
    }
    writeJSON(res, 200, json(*body));
    return;
  }
  writeJSON(res, 200, json(paths::liveEigrpPathResponse(path)));
}

}  // namespace lantix::api::handlers
