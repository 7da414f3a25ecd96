// The walks of the layer-2 tables over a connected client, and the device's own
// chassis ID; the decoding they feed lives in l2.cpp.
#include <fmt/format.h>

#include "internal/snmp/abbreviate.h"
#include "internal/snmp/bulkwalk.h"
#include "internal/snmp/l2.h"
#include "internal/snmp/oid.h"

namespace lantix::snmp {

namespace {

// The roots without a leading dot serve twice: Dotted completes them for the walk, and the index
// parsers take them as they are to match row names.
constexpr std::string_view kIfStackStatus = "1.3.6.1.2.1.31.1.2.1.3";
constexpr std::string_view kLocPortIDSubtype = "1.0.8802.1.1.2.1.3.7.1.2";
constexpr std::string_view kLocPortID = "1.0.8802.1.1.2.1.3.7.1.3";
constexpr std::string_view kLocPortDesc = "1.0.8802.1.1.2.1.3.7.1.4";
constexpr std::string_view kRemTable = "1.0.8802.1.1.2.1.4.1.1";
constexpr std::string_view kManAddrTable = "1.0.8802.1.1.2.1.4.2";
constexpr std::string_view kCDPCache = ".1.3.6.1.4.1.9.9.23.1.2.1.1";
// Goes into the GET without passing through Dotted, so the leading dot has to be part of the
// constant.
constexpr std::string_view kLocChassisSubtype0 = ".1.0.8802.1.1.2.1.3.1.0";
constexpr std::string_view kLocChassisID0 = ".1.0.8802.1.1.2.1.3.2.0";

std::string Dotted(std::string_view oid) {
  if (!oid.empty() && oid.front() == '.') return std::string(oid);
  return "." + std::string(oid);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which a
  // name with non-ASCII bytes could produce.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A plain walk: the client's own GETBULK walk; a failure keeps the rows delivered.
void PlainWalk(const Context& ctx, client::SNMPClient& c, std::string_view root,
               const std::function<void(const client::Varbind&)>& fn) {
  (void)c.BulkWalk(ctx, Dotted(root), [&](const client::Varbind& vb) -> Status {
    // The row handler returns nothing and Ok always follows, so a row that does not parse cannot
    // stop the walk.
    fn(vb);
    return Ok();
  });
}

// Has the same contract as PlainWalk, with errors dropped and delivered rows kept, but goes
// through resumableBulkWalk. WalkLLDP uses it for the remote tables.
void ResumableWalk(const Context& ctx, client::SNMPClient& c, std::string_view root,
                   const std::function<void(const client::Varbind&)>& fn) {
  (void)resumableBulkWalk(
      ctx, c, Dotted(root), kDefaultWalkRepetitions,
      [&](const client::Varbind& vb) -> Status {
        fn(vb);
        return Ok();
      },
      DiscardLogger());
}

}  // namespace

// ---- interface stack ----

std::map<int64_t, std::string> WalkIfStack(const Context& ctx, client::SNMPClient& c, const IfNameMap& if_names) {
  std::vector<std::pair<int64_t, int64_t>> pairs;
  PlainWalk(ctx, c, kIfStackStatus, [&](const client::Varbind& vb) {
    if (auto p = extractIfStackIndex(vb.Name, kIfStackStatus)) pairs.push_back(*p);
  });
  std::map<int64_t, std::string> out;
  // A member listed under two aggregates gets the later row's name: with rows 10.2 and 30.2, both
  // aggregates, interface 2 ends up with the name of 30.
  for (auto [higher, lower] : pairs) {
    auto it = if_names.find(higher);
    if (it == if_names.end() || it->second.empty()) continue;
    const std::string l = Lower(it->second);
    // Only the beginning of the lowered name counts, so "Port-channel1" matches while
    // "Bundle-Ether1" does not.
    for (std::string_view p : {"port-channel", "po", "ae", "bond", "lag"}) {
      if (l.starts_with(p)) {
        out[lower] = AbbreviateInterfaceName(it->second);
        break;
      }
    }
  }
  return out;
}

std::vector<L2NeighborResult> WalkLLDP(const Context& ctx, client::SNMPClient& c, const IfNameMap& if_names,
                                       const IfNameMap* if_descrs) {
  LLDPDecoder d;
  PlainWalk(ctx, c, kLocPortDesc, [&](const client::Varbind& vb) { d.LocalPortDesc(vb); });
  PlainWalk(ctx, c, kLocPortIDSubtype, [&](const client::Varbind& vb) { d.LocalPortIDSubtype(vb); });
  PlainWalk(ctx, c, kLocPortID, [&](const client::Varbind& vb) { d.LocalPortID(vb); });
  // Stops before eight column walks and the address walk on an agent that reported no local ports.
  if (!d.HasLocalPorts()) return {};
  // Each column is a walk of its own, and a failed one leaves its fields at their defaults. If the
  // agent stops answering partway, the later columns are lost: the chassis ID comes early, the
  // system description (10) last.
  for (int column : {4, 5, 6, 7, 8, 9, 12, 10}) {
    ResumableWalk(ctx, c, fmt::format("{}.{}", kRemTable, column),
                  [&](const client::Varbind& vb) { d.Remote(column, vb); });
  }
  // Management addresses only add to remote records, so without any there is nothing to attach
  // them to.
  if (!d.HasRemotes()) return {};
  ResumableWalk(ctx, c, kManAddrTable, [&](const client::Varbind& vb) { d.ManAddr(vb); });
  return d.Finish(if_names, if_descrs);
}

std::vector<L2NeighborResult> WalkCDP(const Context& ctx, client::SNMPClient& c, const IfNameMap* if_names) {
  CDPDecoder d;
  // There is no local table to check first; a device without a CDP cache simply delivers no rows
  // in these seven walks. The device ID (6) is read well before the version text (5).
  for (int column : {4, 6, 7, 8, 9, 5, 11}) {
    PlainWalk(ctx, c, fmt::format("{}.{}", kCDPCache, column), [&](const client::Varbind& vb) { d.Row(column, vb); });
  }
  if (d.Empty()) return {};
  return d.Finish(if_names);
}

// ---- own chassis ID ----

void collectLocalChassisID(const Context& ctx, client::SNMPClient& c, store::L2Store& st,
                           const store::SNMPTarget& target, const logging::Logger& log) {
  auto pkt = c.Get(ctx, {std::string(kLocChassisSubtype0), std::string(kLocChassisID0)});
  // The size check guards the fixed positions 0 and 1 used below, which follow the order of the
  // request.
  if (!pkt || pkt->Variables.size() < 2) return;
  for (int i = 0; i < 2; ++i) {
    auto t = pkt->Variables[i].Type;
    // A missing object arrives as a variable type inside a successful reply, so the status alone
    // does not reveal it. Either one missing ends the call.
    if (t == client::ber::kNoSuchObject || t == client::ber::kNoSuchInstance) return;
  }
  // A subtype that is not an integer becomes 0, and the ID is then normalised as plain text, or as
  // hex when trimming leaves nothing.
  const int64_t subtype = LLDPDecoder::Integer(pkt->Variables[0].Val).value_or(0);
  // Points into pkt, which must stay alive and unchanged until the ID has been normalised.
  const auto* raw = std::get_if<std::string>(&pkt->Variables[1].Val);
  if (!raw || raw->empty()) return;
  auto chassis = normalizeLLDPChassisID(subtype, *raw);
  if (chassis.empty()) return;
  if (auto s = st.UpdateDeviceChassisID(ctx, target.DeviceID, chassis); !s)
    log.Debug("failed to update device chassis_id",
              {logging::Err(s.error()), logging::String("chassis_id", chassis)});
}

}  // namespace lantix::snmp
