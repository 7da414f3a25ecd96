// One attempt at a receive-only BGP-LS session: OPEN and KEEPALIVE exchange, hold
// timer, the read loop that hands UPDATEs to the session's intake, and the ending
// sequence that drains the intake before the final state writes.
#include <algorithm>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "internal/bgp/open.h"
#include "internal/bmpserver/server_impl.h"
#include "internal/bmpserver/speaker.h"
#include "internal/bus/payloads_bgpls.h"

namespace lantix::bmpserver {

namespace L = logging;

namespace {

// Runs one session from dial to close on the calling thread and returns how long it stayed
// established. Each handshake step either moves the stored peer state forward or leaves through a
// single failure path that records the stage, closes the connection and returns zero. Once
// established, a publisher, a dump watcher and, for a nonzero hold time, a keepalive sender run
// beside the read loop. They reach the connection and the intake by reference, so they are all
// joined before the function returns.
constexpr size_t kBGPLSLaneCapacity = 1000;

std::string notificationText(std::span<const uint8_t> body) {
  auto n = bgp::ParseNotification(body);
  if (!n) return "peer sent NOTIFICATION";
  return fmt::format("peer sent NOTIFICATION {}/{}", n->Code, n->Subcode);
}

}  // namespace

// Each lookup that fails keeps what was found so far: no AS gives {"default", 0}, while an AS
// without a readable network still gives its number with "default". A missing hierarchy therefore
// never stops a session.
std::pair<std::string, uint32_t> serverImpl::bgplsPeerHierarchy(const Context& ctx, const store::BGPLSPeer& peer) {
  std::pair<std::string, uint32_t> out{"default", 0};
  if (peer.ASID.empty()) return out;
  auto as = st_.GetAS(ctx, peer.ASID);
  if (!as) return out;
  out.second = static_cast<uint32_t>(as->ASN);
  if (as->NetworkID.empty()) return out;
  if (auto net = st_.GetNetwork(ctx, as->NetworkID)) out.first = net->Name;
  return out;
}

std::chrono::nanoseconds serverImpl::bgplsSession(const Context& ctx, const store::BGPLSPeer& peer) {
  const auto& timing = opt_.speaker;
  // Declared before the stop callback, which holds a raw pointer to it; reverse destruction order
  // removes the callback before the connection is freed.
  std::unique_ptr<speakerConn> conn;
  // The context is a parameter because the closing writes must still work after ctx is cancelled.
  // A failed state write is ignored and does not end the session.
  auto state = [&](const Context& c, const std::string& s, const std::string& err) {
    (void)st_.UpdateBGPLSPeerState(c, peer.ID, s, err);
  };
  // Only for exits before Established: it joins no threads and drains no intake. conn is still
  // null when the dial itself failed.
  auto fail = [&](std::string_view stage, const std::string& err) {
    log_.Debug("BGP-LS session attempt failed",
               {L::String("error", err), L::String("peer", peer.Name), L::String("stage", stage)});
    state(ctx, "error", fmt::format("{}: {}", stage, err));
    if (conn) conn->Close();
    return std::chrono::nanoseconds{0};
  };

  state(ctx, "connect", "");
  auto fd = dialBGPPeer(ctx, peer.PeerAddress, peer.PeerPort, peer.SourceAddress, std::chrono::seconds(10));
  if (!fd) return fail("connect", fd.error().message());
  conn = std::make_unique<speakerConn>(*fd);
  // Cancelling the runner wakes any read in progress.
  std::stop_callback wake(ctx.StopToken(), [c = conn.get()] { c->WakeNow(); });
  auto notify = [&](uint8_t code, uint8_t sub) { (void)conn->write(bgpNotification(code, sub)); };

  // OpenSent.
  bgp::OpenParams params;
  params.LocalAS = static_cast<uint32_t>(peer.LocalAS);
  params.HoldTime = static_cast<uint16_t>(peer.HoldTime);
  params.BGPID = bgplsBGPID(conn->fd(), peer.ID);
  params.Families = {{kLinkStateAFI, kLinkStateSAFI}};
  if (auto s = conn->write(bgp::SerializeOpen(params)); !s) return fail("open-send", s.error().message());
  state(ctx, "opensent", "");
  conn->SetReadDeadline(SteadyClock::now() + timing.handshake);
  auto m = readBGPMessage(*conn);
  if (!m) return fail("open-recv", m.error().message());
  if (m->Type == 3) return fail("open-recv", notificationText(m->Body));
  if (m->Type != 1) {
    notify(5, 0);
    return fail("open-recv", fmt::format("expected OPEN, got message type {}", m->Type));
  }
  auto open = bgp::ParseOpen(m->Body);
  if (!open) {
    notify(2, 0);
    return fail("open-parse", open.error().message());
  }
  // An AS above 65535 does not fit the two-octet field, so the four-octet capability wins when
  // present. A peer in AS 4200000001 sends 23456 in MyAS, and comparing that would reject a
  // correct peer.
  int64_t peer_as = open->FourByteASN != 0 ? open->FourByteASN : open->MyAS;
  if (peer_as != peer.RemoteAS) {
    notify(2, 2);
    return fail("open-validate", fmt::format("peer reports AS {}, configured remote AS {}", peer_as, peer.RemoteAS));
  }
  // Zero is allowed and turns the hold timer off; otherwise BGP requires at least three seconds.
  if (open->HoldTime == 1 || open->HoldTime == 2) {
    notify(2, 6);
    return fail("open-validate", fmt::format("peer hold time {} unacceptable", open->HoldTime));
  }
  int64_t configured = std::clamp<int64_t>(peer.HoldTime, 0, 65535);
  // The smaller offer wins, so 90 from the peer and 60 configured give 60, and a zero on either
  // side disables both the timer and the keepalives.
  const int64_t hold = std::min<int64_t>(open->HoldTime, configured);
  const bool four_octet = open->FourByteASN != 0;
  bool link_state = std::any_of(open->MPCaps.begin(), open->MPCaps.end(), [](const auto& c) {
    return c.AFI == kLinkStateAFI && c.SAFI == kLinkStateSAFI;
  });
  if (!link_state) {
    log_.Warn("BGP-LS peer did not advertise AFI 16388/SAFI 71 — activate the link-state address family on the "
              "router or this session will carry no topology",
              {L::String("peer", peer.Name)});
  }

  // OpenConfirm.
  if (auto s = conn->write(bgpKeepalive()); !s) return fail("keepalive-send", s.error().message());
  state(ctx, "openconfirm", "");
  // The KEEPALIVE gets a full handshake period of its own, not what the OPEN left over.
  conn->SetReadDeadline(SteadyClock::now() + timing.handshake);
  m = readBGPMessage(*conn);
  if (!m) return fail("confirm-recv", m.error().message());
  if (m->Type == 3) return fail("confirm-recv", notificationText(m->Body));
  if (m->Type != 4) {
    notify(5, 0);
    return fail("confirm-recv", fmt::format("expected KEEPALIVE, got message type {}", m->Type));
  }

  // Established.
  const auto established_at = SteadyClock::now();
  // Wall-clock time, used as the session's identity in the reporter, the intake and the final
  // stale marking. The duration comes from the steady clock instead, so clock adjustments cannot
  // distort it.
  const int64_t session_start = Now().time_since_epoch().count();
  state(ctx, "established", "");
  const Context bg = Context::Background();
  store::BGPLSReporter reporter;
  reporter.PeerID = peer.ID;
  reporter.SessionStart = session_start;
  // Clears the refusal kept from an earlier session before any UPDATE is read; the intake is told
  // whether that write succeeded.
  bool reset_ok = static_cast<bool>(st_.SetBGPLSRefusal(ctx, reporter, false, ""));
  log_.Info("BGP-LS session established",
            {L::String("peer", peer.Name), L::Int("remote_as", peer_as),
             L::Duration("hold", std::chrono::seconds(hold)), L::Bool("link_state_activated", link_state)});
  // The helpers need their own context because a session can also end through a peer or protocol
  // error, when ctx is still live.
  auto [child, cancel_child] = Context::WithCancel(ctx);

  std::thread keepalive;
  if (hold > 0) {
    keepalive = std::thread([&conn, child = child, hold] {
      // A third of the hold time: 90 seconds gives a KEEPALIVE every 30. A failed write ends only
      // this thread; the read loop decides when the session is over.
      auto period = std::chrono::nanoseconds(std::chrono::seconds(hold)) / 3;
      while (child.SleepFor(period)) {
        if (!conn->write(bgpKeepalive())) return;
      }
    });
  }
  auto [network, asn] = bgplsPeerHierarchy(ctx, peer);
  auto intake =
      std::make_unique<bgplsPeerSession>(*this, peer, network, asn, session_start, kBGPLSLaneCapacity, reset_ok);
  std::thread publisher([&intake, ctx, child = child] { intake->publisher(ctx, child); });
  std::thread watcher([&intake, child = child] { intake->watchDumpQuiesce(child); });

  std::string session_err;
  for (;;) {
    if (ctx.Done()) {
      auto e = ctx.Err();
      session_err = e ? "context canceled" : e.error().message();
      break;
    }
    if (hold > 0) {
      // Set again before every read, so an UPDATE restarts the hold timer just as a KEEPALIVE
      // does.
      conn->SetReadDeadline(SteadyClock::now() + std::chrono::seconds(hold));
    } else {
      // Without this the OpenConfirm deadline would stay armed and end a session that has no hold
      // timer.
      conn->SetReadDeadline(std::nullopt);
    }
    if (ctx.Done()) continue;  // a wake-up that came before the deadline was set
    m = readBGPMessage(*conn);
    if (!m) {
      // A read cut short by cancellation must not be reported as hold timer expiry, hence the
      // check of ctx first.
      if (!ctx.Done() && m.error().code() == Code::kDeadlineExceeded) {
        notify(4, 0);
        session_err = "hold timer expired";
      } else {
        session_err = m.error().message();
      }
      break;
    }
    if (m->Type == 4) continue;
    if (m->Type == 2) {
      if (auto s = intake->handleUpdate(ctx, m->Body, four_octet); !s) {
        notify(3, 0);
        session_err = s.error().message();
        break;
      }
      continue;
    }
    if (m->Type == 3) {
      session_err = notificationText(m->Body);
      break;
    }
    if (m->Type == 1) {
      notify(5, 0);
      session_err = "unexpected OPEN in Established";
      break;
    }
    notify(1, 3);
    session_err = fmt::format("unknown BGP message type {}", m->Type);
    break;
  }

  // Ending, in order: side tasks stop, the session-end marker goes behind everything
  // queued, the lane drains, then the last completion retry and the final writes.
  cancel_child();
  // Joined before the end marker is built, so the watcher can no longer add anything behind it.
  watcher.join();
  auto end_marker = intake->newBatch();
  end_marker->SessionEnded = true;
  intake->enqueueMarker(ctx, end_marker);
  intake->lane().Close();
  publisher.join();
  // Runs after the publisher has been joined, so the two cannot publish at the same time. This
  // retry may follow the session-end marker.
  intake->retryCompletionFinal();
  // Joined before the Cease below, so no KEEPALIVE can follow it, and before the connection it
  // writes to is closed.
  if (keepalive.joinable()) keepalive.join();
  if (ctx.Done()) {
    notify(6, 2);
    // Uses the background context, since ctx is already cancelled here and the idle state must
    // still be stored.
    state(bg, "idle", "");
  } else {
    state(bg, "error", "session ended: " + session_err);
  }
  store::BGPLSReporter mine;
  mine.PeerID = peer.ID;
  auto marked = st_.MarkBGPLSObservationsStale(bg, mine, true, session_start);
  if (marked && *marked > 0) {
    log_.Info("marked BGP-LS observations stale after session loss (monitoring gap, not withdrawal)",
              {L::Int("count", *marked), L::String("peer", peer.Name)});
  }
  auto duration = SteadyClock::now() - established_at;
  log_.Info("BGP-LS session ended", {L::String("error", session_err), L::String("peer", peer.Name),
                                     L::Duration("duration", duration)});
  conn->Close();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(duration);
}

}  // namespace lantix::bmpserver
