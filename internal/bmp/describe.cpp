/*
 * Turns a recorded BMP stream into text: a numbered line per message, with indented lines below it
 * for OPEN messages and routes. DescribeStream cuts the stream with a Reader, hands each body to
 * the parser for its type and formats the result with the helpers above it. A message that fails
 * to parse becomes an error line, while a framing fault ends the call with an error. The ADD-PATH
 * sets from each Peer Up are kept per peer address, because later route messages can only be read
 * correctly with them; the order of the stream therefore matters.
 */
#include "internal/bmp/describe.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "internal/base/ipaddr.h"
#include "internal/bgp/aspath.h"
#include "internal/bmp/bmp.h"

namespace lantix::bmp {

namespace {

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// The lists are joined with commas and printed in brackets, so an empty list shows as []. `caps`
// has the code of each capability, including those spelled out again in `mp` and `addpath`.
std::string OpenText(const bgp::OpenMessage& o) {
  std::string caps;
  for (const auto& c : o.Capabilities) caps += fmt::format("{}{}", caps.empty() ? "" : ",", c.Code);
  std::string mp;
  for (const auto& m : o.MPCaps) mp += fmt::format("{}{}/{}", mp.empty() ? "" : ",", m.AFI, m.SAFI);
  std::string ap;
  for (const auto& a : o.AddPathCaps) ap += fmt::format("{}{}/{}:{}", ap.empty() ? "" : ",", a.AFI, a.SAFI, a.Mode);
  return fmt::format("as={} hold={} id={} as4={} ext_msg={} caps=[{}] mp=[{}] addpath=[{}]", o.MyAS, o.HoldTime,
                     FormatIPv4(o.BGPID.data()), o.FourByteASN, o.ExtendedMsg, caps, mp, ap);
}

std::string SetText(const std::optional<bgp::AddPathSet>& s) {
  if (!s) return "none";
  // Copying into an ordered map makes the text independent of the set's own order, so equal sets
  // print alike. The keys are printed as numbers, for example 257 for AFI 1, SAFI 1.
  std::map<uint32_t, bool> sorted(s->begin(), s->end());
  std::string out;
  for (const auto& [k, v] : sorted) out += fmt::format("{}{}", out.empty() ? "" : ",", k);
  return out;
}

std::string HeaderText(const PerPeerHeader& h) {
  // Microseconds are padded to six digits, because 5 us must read as .000005 and not as .5.
  return fmt::format("peer={} peer_as={} peer_id={} type={} flags=0x{:02x} rd={} ts={}.{:06d}", h.PeerAddress.String(),
                     h.PeerAS, FormatIPv4(h.PeerBGPID.data()), h.PeerType, h.PeerFlags, Hex(h.PeerDistinguisher),
                     h.TimestampSec, h.TimestampMicro);
}

// The length alone decides the form. 32 bytes are two IPv6 addresses, split at 16; a length that
// fits no known form is shown as hex instead of being dropped.
std::string NextHopText(std::span<const uint8_t> nh) {
  if (nh.size() == 4) return FormatIPv4(nh.data());
  if (nh.size() == 16) return FormatIPv6(nh.data());
  if (nh.size() == 32) return FormatIPv6(nh.data()) + "," + FormatIPv6(nh.data() + 16);
  return Hex(nh);
}

// Optional attributes appear only when the UPDATE had them, so med=0 means a MED of zero and not a
// missing one. Origin has a fixed place and shows "-" when absent.
std::string AttrsText(const bgp::Update& u) {
  std::string s = fmt::format("origin={} as_path=\"{}\" origin_as={}", u.OriginSet ? std::to_string(u.Origin) : "-",
                              bgp::FormatASPath(u.ASPath), bgp::OriginAS(u.ASPath));
  if (!u.AS4Path.empty()) s += fmt::format(" as4_path=\"{}\"", bgp::FormatASPath(u.AS4Path));
  if (u.NextHopSet) s += " next_hop=" + FormatIPv4(u.NextHop.data());
  if (u.MEDSet) s += fmt::format(" med={}", u.MED);
  if (u.LocalPrefSet) s += fmt::format(" local_pref={}", u.LocalPref);
  if (u.AtomicAgg) s += " atomic_aggregate";
  if (u.Aggregator) s += fmt::format(" aggregator={}:{}", u.Aggregator->ASN, FormatIPv4(u.Aggregator->IP.data()));
  if (!u.Communities.empty()) {
    s += " communities=";
    for (size_t i = 0; i < u.Communities.size(); ++i) {
      // The upper 16 bits come first: 0xFDEA0064 prints as 65002:100.
      s += fmt::format("{}{}:{}", i ? "," : "", u.Communities[i] >> 16, u.Communities[i] & 0xFFFF);
    }
  }
  if (!u.ExtCommunities.empty()) {
    s += " ext_communities=";
    for (size_t i = 0; i < u.ExtCommunities.size(); ++i) s += fmt::format("{}{:016x}", i ? "," : "", u.ExtCommunities[i]);
  }
  if (!u.LargeCommunities.empty()) {
    s += " large_communities=";
    for (size_t i = 0; i < u.LargeCommunities.size(); ++i) {
      const auto& l = u.LargeCommunities[i];
      s += fmt::format("{}{}:{}:{}", i ? "," : "", l.GlobalAdmin, l.LocalData1, l.LocalData2);
    }
  }
  for (const auto& r : u.UnknownAttrs) s += fmt::format(" attr{}[flags=0x{:02x}]={}", r.Type, r.Flags, Hex(r.Value));
  if (!u.LinkStateAttr.empty()) s += " bgp_ls_attr=" + Hex(u.LinkStateAttr);
  if (u.LinkStateAttrDiscarded) s += " bgp_ls_attr=discarded";
  return s;
}

std::string EVPNText(const bgp::EVPNRoute& r) {
  std::string s = fmt::format("evpn type={} rd={} esi={} etag={}", r.RouteType, Hex(r.RD), Hex(r.ESI), r.EthernetTag);
  if (r.RouteType == 2) s += fmt::format(" mac={}", Hex(r.MAC));
  // A length of 0 means the route has no IP address, so the field is left out rather than printed
  // as zeros.
  if (r.IPLen) {
    s += fmt::format(" ip={}/{}", r.IsIPv6 ? FormatIPv6(r.IP.data()) : FormatIPv4(r.IP.data()), r.IPLen);
  }
  s += fmt::format(" label={}", r.Labels[0]);
  if (r.Label2Present) s += fmt::format(" label2={}", r.Labels[1]);
  return s;
}

std::string LinkStateText(const bgp::LinkStateNLRI& n) {
  // The hash is held in a local because the span below only views it. Its first 8 bytes, 16 hex
  // digits, are enough to match an announcement with its withdrawal by eye.
  auto h = n.KeyHash();
  return fmt::format("link-state type={} protocol={} id={} path_id={} descriptors={} malformed={} undecoded={} key={}",
                     n.Type, n.ProtocolID, n.Identifier, n.PathID, n.Descriptors.size(), n.Malformed, n.Undecoded,
                     Hex(std::span<const uint8_t>(h).first(8)));
}

// Writes the withdrawals, then the attributes, then the announcements they apply to, with the
// multiprotocol parts last.
void Routes(std::string& out, const bgp::Update& u) {
  for (const auto& p : u.WithdrawnRoutes) out += fmt::format("  withdraw ipv4 {} path_id={}\n", p.String(), p.PathID);
  // Attributes are printed only if some route was announced with them; an UPDATE that just
  // withdraws gets no attrs line.
  bool any_reach = !u.NLRI.empty() || (u.MPReach && (!u.MPReach->NLRI.empty() || !u.MPReach->EVPNRoutes.empty() ||
                                                     !u.MPReach->LinkState.empty()));
  if (any_reach) out += "  attrs " + AttrsText(u) + "\n";
  for (const auto& p : u.NLRI) out += fmt::format("  announce ipv4 {} path_id={}\n", p.String(), p.PathID);
  if (u.MPReach) {
    const auto& m = *u.MPReach;
    out += fmt::format("  mp_reach afi={} safi={} next_hop={}{}\n", m.AFI, m.SAFI, NextHopText(m.NextHop),
                       m.NLRIUnparsed ? " unparsed" : "");
    for (const auto& p : m.NLRI) {
      out += fmt::format("  announce {} {} path_id={}\n", p.IsIPv6 ? "ipv6" : "ipv4", p.String(), p.PathID);
    }
    for (const auto& r : m.EVPNRoutes) out += "  announce " + EVPNText(r) + "\n";
    for (const auto& n : m.LinkState) out += "  announce " + LinkStateText(n) + "\n";
  }
  if (u.MPUnreach) {
    const auto& m = *u.MPUnreach;
    // This line is written even when nothing is listed under it, which is how an End-of-RIB for
    // families other than IPv4 unicast looks.
    out += fmt::format("  mp_unreach afi={} safi={}{}\n", m.AFI, m.SAFI, m.NLRIUnparsed ? " unparsed" : "");
    for (const auto& p : m.Withdrawn) {
      out += fmt::format("  withdraw {} {} path_id={}\n", p.IsIPv6 ? "ipv6" : "ipv4", p.String(), p.PathID);
    }
    for (const auto& r : m.EVPNWithdrawn) out += "  withdraw " + EVPNText(r) + "\n";
    for (const auto& n : m.LinkStateWithdrawn) out += "  withdraw " + LinkStateText(n) + "\n";
  }
  if (!any_reach && u.WithdrawnRoutes.empty() && !u.MPUnreach) out += "  end-of-rib or attributes only\n";
}

// `rx` is for routes the monitored router received from the peer, `tx` for those it sent. An empty
// optional means that ADD-PATH was not negotiated in that direction.
struct PeerCaps {
  std::optional<bgp::AddPathSet> rx, tx;
};

}  // namespace

// A `max_message` of 0 selects the Reader's default limit. The reader and the message views refer
// to `stream`, which must stay unchanged during the call.
Result<std::string> DescribeStream(std::span<const uint8_t> stream, uint32_t max_message) {
  MemoryStream s(stream);
  Reader reader(s, max_message);
  std::map<std::string, PeerCaps> peers;
  std::string out;
  for (int n = 1;; ++n) {
    auto msg = reader.ReadMessage();
    if (!msg) {
      // Only an end between two messages is a normal finish. With any other error the text
      // gathered so far is dropped and the error carries the message number.
      if (IsEndOfStream(msg.error())) break;
      return Fail(msg.error().Wrapped(fmt::format("message {}", n)));
    }
    // `body` views the reader's buffer and is valid until the next ReadMessage, so each message is
    // fully formatted within its own pass.
    auto body = msg->Body();
    auto line_error = [&](const Error& e) { out += fmt::format("#{} error: {}\n", n, e.message()); };
    // These two types have no per-peer header and must be handled before one is parsed.
    if (msg->Type == kInitiation || msg->Type == kTermination) {
      if (msg->Type == kInitiation) {
        auto m = ParseInitiation(body);
        if (!m) {
          line_error(m.error());
          continue;
        }
        out += fmt::format("#{} initiation sys_name=\"{}\" sys_descr=\"{}\" strings={}\n", n, m->SysName, m->SysDescr,
                           m->Strings.size());
      } else {
        auto m = ParseTermination(body);
        if (!m) {
          line_error(m.error());
          continue;
        }
        out += fmt::format("#{} termination reason={}\n", n, m->ReasonSet ? ReasonString(m->Reason) : "-");
      }
      continue;
    }
    if (msg->Type == kRouteMirroring) {
      out += fmt::format("#{} route_mirroring length={}\n", n, msg->Length);
      continue;
    }
    auto hdr = ParsePerPeerHeader(body);
    if (!hdr) {
      line_error(hdr.error());
      continue;
    }
    // Cutting off 42 bytes cannot run past the end, because ParsePerPeerHeader has failed for a
    // shorter body.
    auto rest = body.subspan(kPerPeerHeaderLen);
    const std::string key = hdr->PeerAddress.String();
    switch (msg->Type) {
      case kPeerUp: {
        auto m = ParsePeerUp(rest, *hdr);
        if (!m) {
          line_error(m.error());
          break;
        }
        auto as4 = m->FourByteASN();
        // Each Peer Up that parses replaces the sets stored for the address, even with empty ones,
        // so capabilities of an earlier session do not carry over.
        peers[key] = {m->NegotiatedAddPathRx(), m->NegotiatedAddPathTx()};
        out += fmt::format("#{} peer_up {} local={} local_port={} remote_port={} addpath_rx={} addpath_tx={} as4={}\n",
                           n, HeaderText(*hdr), m->LocalAddress.String(), m->LocalPort, m->RemotePort,
                           SetText(peers[key].rx), SetText(peers[key].tx), as4 ? std::to_string(*as4) : "none");
        // A Peer Up may come without its OPEN messages (some exporters send none).
        out += "  sent_open " + (m->SentOpen ? OpenText(*m->SentOpen) : std::string("none")) + "\n";
        out += "  received_open " + (m->ReceivedOpen ? OpenText(*m->ReceivedOpen) : std::string("none")) + "\n";
        for (const auto& t : m->TLVs) out += fmt::format("  info type={} value=\"{}\"\n", t.Type, t.Value);
        break;
      }
      case kPeerDown: {
        auto m = ParsePeerDown(rest, *hdr);
        if (!m) {
          line_error(m.error());
          break;
        }
        out += fmt::format("#{} peer_down {} reason={}", n, HeaderText(*hdr), m->Reason);
        if (m->Notification) {
          out += fmt::format(" notification={}/{} data={}", m->Notification->Code, m->Notification->Subcode,
                             Hex(m->Notification->Data));
        }
        // FSMCode has no mark for "absent", so the reason decides whether it is shown.
        if (m->Reason == 2) out += fmt::format(" fsm={}", m->FSMCode);
        out += "\n";
        break;
      }
      case kStatisticsReport: {
        auto m = ParseStatsReport(rest, *hdr);
        if (!m) {
          line_error(m.error());
          break;
        }
        out += fmt::format("#{} stats {}", n, HeaderText(*hdr));
        for (const auto& [t, v] : m->Counters) out += fmt::format(" {}={}", t, v);
        if (m->PerAFISAFI) {
          for (const auto& [k, v] : *m->PerAFISAFI) out += fmt::format(" {}[{}/{}]={}", k.StatType, k.AFI, k.SAFI, v);
        }
        out += "\n";
        break;
      }
      case kRouteMonitoring: {
        const PeerCaps* caps = nullptr;
        // find is used so that a peer without an earlier Peer Up gets no entry; its routes are
        // read without path identifiers.
        if (auto it = peers.find(key); it != peers.end()) caps = &it->second;
        const bgp::AddPathSet* ap = nullptr;
        if (caps) {
          // Adj-RIB-Out routes were sent to the peer, so the send direction decides whether they
          // have path identifiers. `ap` points into `peers`, which does not change while it is in
          // use.
          const auto& set = hdr->IsAdjRIBOut() ? caps->tx : caps->rx;
          if (set) ap = &*set;
        }
        auto m = ParseRouteMonitoring(rest, !hdr->IsLegacyASPath(), ap, *hdr);
        std::string note;
        // The second try makes sense only if the first expected path identifiers; otherwise it
        // would repeat the same parse. If both fail, the error line shows the second error, and if
        // it succeeds, the note records the mismatch.
        if (!m && ap) {
          // A peer that negotiated ADD-PATH yet sends NLRI without path identifiers.
          m = ParseRouteMonitoring(rest, !hdr->IsLegacyASPath(), nullptr, *hdr);
          if (m) note = " note=\"no path ids despite negotiated ADD-PATH\"";
        }
        if (!m) {
          line_error(m.error());
          break;
        }
        out += fmt::format("#{} route_monitoring {}{}\n", n, HeaderText(*hdr), note);
        if (m->Update) {
          Routes(out, *m->Update);
        } else {
          out += "  not an UPDATE\n";
        }
        break;
      }
      default: break;
    }
  }
  return out;
}

}  // namespace lantix::bmp
