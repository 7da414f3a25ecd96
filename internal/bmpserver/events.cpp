/*
 * Turns session-level BMP messages and bus notices into changes of session and target state. An
 * Initiation stores the router's names, starts the dump clock and may bind the session to a
 * target; a Termination, an AS change or a BGP-LS readiness notice cancels sessions;
 * disconnectTarget records a loss in the store. The target of a session and the maps of targets
 * and connections are shared under mu_, so the methods copy the target out and call the store and
 * the bus after releasing the lock.
 */
#include <sys/socket.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/ipaddr.h"
#include "internal/base/json_depth.h"
#include "internal/bmpserver/server_impl.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_bgpls.h"
#include "internal/bus/subjects.h"

namespace lantix::bmpserver {

namespace L = lantix::logging;

// The set filled here is what the sysName matching in handleInitiation consults to skip a target
// that already has a session.
void serverImpl::markTargetConnected(const std::string& id) {
  std::lock_guard l(mu_);
  connectedTargets_.insert(id);
}

void serverImpl::markTargetDisconnected(const std::string& id) {
  std::lock_guard l(mu_);
  connectedTargets_.erase(id);
}

// A message that fails to parse is reported through parseError and changes nothing on the session.
void serverImpl::handleInitiation(bmpConn& c, std::span<const uint8_t> body) {
  auto m = bmp::ParseInitiation(body);
  if (!m) {
    log_.Warn("failed to parse BMP Initiation", {L::Err(m.error()), L::String("remote", c.remote)});
    parseError();
    return;
  }
  c.sysName = m->SysName;
  c.sysDescr = m->SysDescr;
  std::optional<store::BMPTarget> t;
  {
    std::lock_guard l(mu_);
    t = c.target;
  }
  {
    // From here on the session counts as dumping: handleEVPNRoutes marks its batches so for as
    // long as dumpStart holds a value.
    std::lock_guard l(c.syncMu);
    c.dumpStart = Now();
  }
  // Missing names are a warning only when they matter: with the NAT fallback on and no target
  // bound yet, an empty sysName rules out the matching below. Otherwise the omission is logged at
  // debug level.
  if (c.sysName.empty() || c.sysDescr.empty()) {
    auto lvl = cfg_.AllowNATFallback && !t ? L::Level::kWarn : L::Level::kDebug;
    L::Field f[] = {L::String("remote", c.remote), L::Bool("sys_name_empty", c.sysName.empty()),
                    L::Bool("sys_descr_empty", c.sysDescr.empty())};
    log_.Log(lvl, "BMP Initiation omits mandatory sysName/sysDescr TLVs (RFC 7854 §4.3)", f);
  }
  // Shortened for the log line only; c.sysDescr keeps the full text.
  std::string descr = c.sysDescr.size() > 120 ? c.sysDescr.substr(0, 120) + "..." : c.sysDescr;
  log_.Info("BMP Initiation received", {L::String("remote", c.remote), L::String("sys_name", c.sysName),
                                        L::String("sys_descr", descr), L::Int("info_strings", m->Strings.size())});
  // A limit below 1 counts as not set: 0 gives 300 seconds, 45 gives 45. The same 300 applies when
  // no target is bound at this point.
  int secs = t && t->MaxInitialDumpSeconds >= 1 ? t->MaxInitialDumpSeconds : 300;
  {
    std::lock_guard l(c.watchersMu);
    c.watchers.emplace_back(
        [this, &c, secs](std::stop_token stop) { eorTimeoutWatcher(c, stop, std::chrono::seconds(secs)); });
  }

  // A session that came through address translation is matched to its target by the
  // router's sysName, but only when the admitted sources are restricted, and never
  // onto a target that already has a session: otherwise any host that can reach the
  // listener could take over a router's identity by naming it.
  if (!t && !c.sysName.empty()) {
    std::optional<store::BMPTarget> found;
    bool blocked_connected = false;
    {
      // One lock spans the check of connectedTargets_ and the insert, so two sessions naming the
      // same sysName cannot both claim a target.
      std::lock_guard l(mu_);
      if (!allowedNets_.empty()) {
        for (const auto& [_, cand] : targets_) {
          if (cand.SysName.empty() || cand.SysName != c.sysName) continue;
          if (connectedTargets_.count(cand.ID)) {
            blocked_connected = true;
            // The scan goes on, since another target may carry the same sysName and be free.
            // blocked_connected therefore counts only when nothing was found.
            continue;
          }
          // A copy, because the store and log calls below run without mu_, when the entry in
          // targets_ may have changed.
          found = cand;
          c.target = cand;
          c.ribTargetID.reset();
          connectedTargets_.insert(cand.ID);
          break;
        }
      }
    }
    if (found) {
      log_.Info("correlated NAT connection to BMP target via sysName",
                {L::String("sys_name", c.sysName), L::String("target", found->Name)});
      (void)st_.UpdateBMPTargetState(c.ctx, found->ID, "connected", std::nullopt);
      if (found->BGPLSEnabled) rearmBGPLSRefusal(c, *found, "failed to re-arm the BGP-LS refusal latch at NAT-fallback correlation");
      t = found;
    } else if (blocked_connected) {
      log_.Warn("not correlating NAT connection by sysName: the target is already connected",
                {L::String("sys_name", c.sysName), L::String("remote", c.remote)});
    } else if (allowedNets_.empty()) {
      log_.Warn("not correlating NAT connection by sysName: allowed_cidrs is empty",
                {L::String("sys_name", c.sysName), L::String("remote", c.remote)});
    }
  }

  // First attempt to link the target to a device, by the address the session came from. When it
  // finds none, resolveTargetDeviceFromBGPID can still do so from an OPEN message.
  if (t && !t->DeviceID) {
    auto dev = st_.GetDeviceByRouterID(c.ctx, c.remoteIP);
    if (!dev) {
      log_.Debug("BMP target device_id not resolvable from router_ip — will retry from the BGP router-id on Peer Up",
                 {L::String("target", t->Name), L::String("router_ip", c.remoteIP)});
    } else {
      {
        std::lock_guard l(mu_);
        // Tested again because the lock was released during the store lookup; t is only a copy, so
        // the link has to be written to the shared target as well.
        if (c.target) c.target->DeviceID = dev->ID;
      }
      (void)st_.UpdateBMPTargetDeviceID(c.ctx, t->ID, dev->ID);
      log_.Info("BMP target device_id auto-resolved from router_ip match",
                {L::String("target", t->Name), L::String("device_id", dev->ID), L::String("hostname", dev->Hostname)});
    }
  }
}

void serverImpl::handleTermination(bmpConn& c, std::span<const uint8_t> body) {
  auto m = bmp::ParseTermination(body);
  if (!m) {
    log_.Warn("failed to parse BMP Termination", {L::Err(m.error()), L::String("remote", c.remote)});
    parseError();
    return;
  }
  std::string reason = m->ReasonSet ? bmp::ReasonString(m->Reason) : "unspecified";
  std::string strings;
  // The separator is added once there is text before it, so "a" and "b" give "a; b".
  for (const auto& s : m->Strings) strings += (strings.empty() ? "" : "; ") + s;
  log_.Info("BMP Termination received",
            {L::String("remote", c.remote), L::String("reason", reason), L::String("strings", strings)});
  c.cancel();
}

// Second attempt to link the target to a device, by the BGP identifier of the OPEN. It does
// nothing when there is no target, the link exists already or no OPEN was given, so repeated calls
// cost one lock once the link is made.
void serverImpl::resolveTargetDeviceFromBGPID(bmpConn& c, const std::optional<bgp::OpenMessage>& sent) {
  std::optional<store::BMPTarget> t;
  {
    std::lock_guard l(mu_);
    t = c.target;
  }
  if (!t || t->DeviceID || !sent) return;
  const auto& id = sent->BGPID;
  if (id[0] == 0 && id[1] == 0 && id[2] == 0 && id[3] == 0) return;
  std::string rid = FormatIPv4(id.data());
  auto dev = st_.GetDeviceByRouterID(c.ctx, rid);
  if (!dev) return;
  {
    std::lock_guard l(mu_);
    if (c.target) c.target->DeviceID = dev->ID;
  }
  // The notice goes out only after the link is stored, so a subscriber that reads the target on
  // receiving it finds the new device.
  if (auto s = st_.UpdateBMPTargetDeviceID(c.ctx, t->ID, dev->ID); !s) {
    log_.Warn("failed to persist auto-resolved BMP target device_id", {L::String("target", t->Name)});
    return;
  }
  std::string notice = "{\"id\":";
  // Dumping the identifier through the JSON library adds the quotes and escapes, giving for
  // example {"id":"t1"}.
  notice += nlohmann::json(t->ID).dump();
  notice += "}";
  if (auto s = mb_.Publish(bus::kBMPTargetUpdatedSubject, notice); !s) {
    log_.Debug("failed to publish BMP target update after device link", {L::String("target", t->Name)});
  }
  log_.Info("BMP target device_id auto-resolved from BGP router-id",
            {L::String("target", t->Name), L::String("device_id", dev->ID), L::String("hostname", dev->Hostname),
             L::String("bgp_router_id", rid)});
}

// The lookup runs once per session and its outcome is kept, a failed one included. A changed AS
// therefore reaches the subjects and batches only through a new session, which is why
// handleASUpdated closes the affected ones.
std::pair<std::string, uint32_t> serverImpl::resolveHierarchy(bmpConn& c) {
  std::call_once(c.hierarchyOnce, [&] {
    std::optional<store::BMPTarget> t;
    {
      std::lock_guard l(mu_);
      t = c.target;
    }
    if (!t || t->ASID.empty()) return;
    auto as = st_.GetAS(c.ctx, t->ASID);
    if (!as) return;
    // Set before the network is looked up, so the AS number is still returned when the network is
    // absent or cannot be read.
    c.hierASN = as->ASN;
    if (as->NetworkID.empty()) return;
    auto net = st_.GetNetwork(c.ctx, as->NetworkID);
    if (net) c.hierNetwork = net->Name;
  });
  return {c.hierNetwork, c.hierASN};
}

void serverImpl::disconnectTarget(bmpConn& c) {
  std::optional<store::BMPTarget> t;
  {
    std::lock_guard l(mu_);
    t = c.target;
  }
  if (!t) return;
  // The session's own context may already be cancelled when it ends, so these writes use one that
  // does not depend on it.
  Context bg = Context::Background();
  // Frees the target for the sysName matching before the slower store calls.
  markTargetDisconnected(t->ID);
  if (auto s = st_.UpdateBMPTargetState(bg, t->ID, "disconnected", std::nullopt); !s) {
    log_.Debug("failed to update target state on disconnect", {L::String("target", t->Name)});
  }
  if (t->BGPLSEnabled) markBGPLSStale(c, *t);
  // Peers' last_seen is the database's clock: so is the cut-off.
  auto db_now = st_.BGPDatabaseNow(bg);
  // A failed clock query is carried on as the error of this result, so both failures end in the
  // one branch below.
  auto ids = db_now ? st_.MarkBGPPeersStale(bg, t->ID, *db_now) : Result<std::vector<store::BGPPeerIdentity>>(Fail(db_now.error()));
  if (!ids) {
    log_.Debug("failed to mark peers stale on disconnect", {L::String("target", t->Name)});
    return;
  }
  if (ids->empty()) return;
  log_.Info("marked BGP peers down after BMP session loss", {L::Int("count", ids->size()), L::String("target", t->Name)});
  // Without a linked device the peers are marked stale but get no history entries.
  if (!t->DeviceID) return;
  for (const auto& p : *ids) {
    recordPeerHistory(c, p.PeerIP, p.AddressFamily, static_cast<uint32_t>(p.PeerAS), p.PeerType, "down", "", Now());
  }
}

void serverImpl::handleASUpdated(std::string_view payload) {
  std::string id;
  // Nesting depth is checked before the parser builds anything from the payload.
  if (!JSONDepthWithin(payload)) return;
  try {
    auto j = nlohmann::json::parse(payload);
    if (!j.is_object() || !j.contains("id") || !j["id"].is_string()) return;
    id = j["id"].get<std::string>();
  } catch (...) {
    return;
  }
  if (id.empty()) return;
  std::vector<std::pair<std::string, std::function<void()>>> hit;
  {
    std::lock_guard l(mu_);
    for (auto& [_, c] : conns_) {
      if (c->target && c->target->ASID == id) {
        // The name is copied under the lock so that logging can wait until mu_ is released.
        hit.emplace_back(c->target->Name, c->cancel);
        c->cancel();
      }
    }
  }
  for (auto& [name, cancel] : hit) {
    log_.Info("closing BMP session due to AS update (ASN renumber)", {L::String("target", name), L::String("as_id", id)});
  }
}

// A session that started at or before ReadyAt is closed so that the router connects again and
// repeats its dump. With ReadyAt 1000, sessions started at 900 and 1000 are closed and one started
// at 1001 stays. Both values must be in the same unit, as they are compared as plain counts.
void serverImpl::handleBGPLSIngestReady(std::string_view payload) {
  auto ev = bus::DecodeJSON<bus::BGPLSIngestReadyEvent>(payload);
  if (!ev || ev->ReadyAt < 1) {
    log_.Debug("ignoring malformed BGP-LS ingest readiness",
               {L::String("error", ev ? "ready_at below 1" : ev.error().message())});
    return;
  }
  // Shared ownership keeps each session object alive for the log loop, even if it leaves conns_
  // meanwhile.
  std::vector<std::shared_ptr<bmpConn>> hit;
  {
    std::lock_guard l(mu_);
    for (auto& [_, c] : conns_) {
      int64_t start = c->sessionStart.time_since_epoch().count();
      if (c->target && c->target->BGPLSEnabled && start <= ev->ReadyAt) {
        hit.push_back(c);
        // Under mu: the descriptor is closed only after the session left conns_.
        c->cancel();
      }
    }
  }
  for (auto& c : hit) {
    log_.Warn("refreshing BMP session: its BGP-LS dump may predate the engine subscription",
              {L::String("target", c->label), L::Int("ready_at", ev->ReadyAt)});
  }
  std::lock_guard l(refreshMu_);
  // Keeps the last eight values: a ninth pushes out the oldest. The value is recorded and waiters
  // are woken even when no session was closed.
  if (bgplsRefresh_.size() >= 8) bgplsRefresh_.pop_front();
  bgplsRefresh_.push_back(ev->ReadyAt);
  bgplsRefreshCv_.notify_all();
}

}  // namespace lantix::bmpserver
