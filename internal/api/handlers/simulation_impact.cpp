// GET /bgp/peers/{peerID}/impact-summary: what losing one BGP session would do to the
// best paths it carries, live or at a past instant.
#include <fmt/format.h>

#include "internal/api/handlers/scope.h"
#include "internal/api/handlers/simulation_handler.h"
#include "internal/store/store.h"
#include "internal/whatif/bgp_shift.h"

namespace lantix::api::handlers {

namespace {

// Builds the body of every 200 answer of this handler, so the three counts are present even when a
// notice is the real message. The notice key is left out when its text is empty, which is why the
// schema does not require it.
json summary(int64_t prefixes, int64_t surviving, int64_t unreachable, const std::string& notice) {
  json j = {{"prefix_count", prefixes}, {"surviving_peer_count", surviving}, {"unreachable_count", unreachable}};
  if (!notice.empty()) j["notice"] = notice;
  return j;
}

}  // namespace

const Endpoint SimulationHandler::kBGPPeerImpactSummary = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
    .summary = "What losing one BGP peer would cost",
    .params = Params({{httpd::PathParam("peerID", "The BGP peer's ID.")}, kAtParams()}),
    .answers = {{.status = 200,
                 .description = "The prefixes the peer carries and how many would have no other way.",
                 .schema = httpd::Object(R"("prefix_count":{"type":"integer"},"surviving_peer_count":{"type":"integer"},
                    "unreachable_count":{"type":"integer"},"notice":{"type":"string"})",
                                         {"prefix_count", "surviving_peer_count", "unreachable_count"})}},
    .errors = {400, 404, 500},
};

void SimulationHandler::BGPPeerImpactSummary(Request& req, Response& res) {
  const Input in(req, kBGPPeerImpactSummary);
  const std::string id = in.Path("peerID");
  // On a refusal the handler returns without writing, since parseAtParam was handed res to answer
  // with.
  auto at = parseAtParam(res, in, opts_.clock());
  if (!at) return;
  const Context& ctx = req.ctx;
  // A default Time stands for the live view; the same value goes on to the simulation.
  const bool live = *at == Time{};
  const std::string not_found = "bgp peer not found: " + id;
  store::BGPPeer peer;
  if (live) {
    auto p = store_.GetBGPPeer(ctx, id);
    if (!p && store::NamesNothing(p.error())) return writeError(res, 404, not_found);
    if (!p) return writeInternalError(res, p.error(), "get bgp peer for impact summary");
    peer = std::move(*p);
  } else {
    auto p = store_.GetBGPPeerAt(ctx, id, *at);
    // A failed read is a 500, but a peer absent at that instant is a 200 with zeros and a notice,
    // where the live branch answers 404.
    if (!p && !store::NamesNothing(p.error()))
      return writeInternalError(res, p.error(), "get bgp peer for impact summary");
    if (!p || !*p) return writeJSON(res, 200, summary(0, 0, 0, "BGP peer had no recorded session at this time."));
    peer = std::move(**p);
    // Checked before simulating, because zeros from an AS without full-RIB history would look like
    // a harmless loss.
    auto full = store_.BGPHasFullRIBHistoryAt(ctx, {peer.ASID}, *at);
    if (!full) return writeInternalError(res, full.error(), "check full-rib history for impact summary");
    if (!*full)
      return writeJSON(res, 200,
                       summary(0, 0, 0,
                               "Historical peer-failure impact is unavailable — no full-RIB history "
                               "(history_mode='full') recorded for this AS at the requested time."));
  }
  // Only the summary is answered: the shifts are counted, never built.
  auto sim = whatif::SimulatePeerFailure(ctx, store_, {peer}, *at, whatif::kCountShiftsOnly);
  if (!sim) return writeInternalError(res, sim.error(), "simulate peer failure for impact summary");
  // A session without RIB visibility (found by SNMP) says so instead of answering
  // zeros that look like "no impact".
  const std::string notice = fmt::format("{}", fmt::join(sim->Summary.Notes, " "));
  // The surviving count is the number of entries in Transitions, not of prefixes: 100 affected
  // prefixes, two transitions and 5 unreachable give prefix_count 100, surviving_peer_count 2 and
  // unreachable_count 5.
  writeJSON(res, 200,
            summary(sim->Summary.AffectedPrefixes, static_cast<int64_t>(sim->Summary.Transitions.size()),
                    sim->Summary.UnreachableCount, notice));
}

}  // namespace lantix::api::handlers
