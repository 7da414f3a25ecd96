// Single link-state changes reported between snapshots: the LSA and LSP header mirrors,
// and the MaxAge flushes, purges and adjacency changes an operator sees on the timeline.
#include <algorithm>
#include <cctype>
#include <optional>

#include "internal/bus/json.h"
#include "internal/bus/payloads_topology.h"
#include "internal/bus/subjects.h"
#include "internal/engine/engine.h"
#include "internal/store/errors.h"

namespace lantix::engine {

namespace {

// These labels name the source in the received and inserted event counters. LSA and LSP messages
// both count under "lsdb", so the metrics don't tell the two apart.
constexpr std::string_view kSourceLSDB = "lsdb";
constexpr std::string_view kSourceAdjacency = "adjacency";

// A signed base-16 number of the whole text (a leading sign is accepted).
std::optional<int> parseHexInt(std::string_view s) {
  // The sign is taken off first, so the loop below sees digits only. A sign with nothing after it
  // is refused in the same way as empty text.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    // One character that is not a hex digit rejects the whole text, so a partly read number is
    // never returned. The casts to unsigned char are needed because the ctype functions are
    // undefined for negative char values.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    // Each digit shifts the earlier ones up by one hex place: "1f" gives 1, then 1 * 16 + 15 = 31.
    v = v * 16 + d;
  }
  return negative ? -v : v;
}

// The system-ID part of an LSP ID: its first 14 characters when they look like the
// dotted system ID, else the whole ID.
std::string lspSystemIDPart(const std::string& lsp_id) {
  // The length test comes first, so that reading positions 4 and 9 stays inside the string.
  if (lsp_id.size() >= 14 && lsp_id[4] == '.' && lsp_id[9] == '.') return lsp_id.substr(0, 14);
  return lsp_id;
}

// The comparison is exact and case-sensitive. OSPF's "Full" and IS-IS's "Up" both count as up; a
// state not listed here, such as "2-Way", becomes the neutral "adjacency_change".
std::string adjacencyEventType(const std::string& new_state) {
  if (new_state == "Up" || new_state == "Full") return "adjacency_up";
  if (new_state == "Down" || new_state == "Init") return "adjacency_down";
  return "adjacency_change";
}

}  // namespace

// Splits an LSP ID by fixed positions: 14 characters of system ID, a dot, two hex digits of
// pseudonode, a dash and two hex digits of fragment. "0000.0000.0001.0a-02" gives system ID
// "0000.0000.0001", pseudonode 10 and fragment 2. The parts are filled in only once both numbers
// have parsed, so callers must check ok before using them.
Engine::lspIDParts Engine::parseLSPID(std::string_view lsp_id) {
  lspIDParts out;
  if (lsp_id.size() != 20 || lsp_id[14] != '.' || lsp_id[17] != '-') return out;
  auto pn = parseHexInt(lsp_id.substr(15, 2));
  auto frag = parseHexInt(lsp_id.substr(18, 2));
  if (!pn || !frag) return out;
  out.systemID = std::string(lsp_id.substr(0, 14));
  out.pseudonode = *pn;
  out.fragment = *frag;
  out.ok = true;
  return out;
}

// Shared exit for payloads that can't be decoded: it counts and logs them, and the handlers return
// straight after. They call it before countReceived, so a malformed message does not count as
// received in its feed.
void Engine::dropFeedPayload(std::string_view message, const std::string& subject, const Error& err) {
  malformed_.fetch_add(1);
  log_.Warn(std::string(message), {logging::Err(err), logging::String("subject", subject)});
}

// Call this only once the event is stored, since it tells subscribers and the alerting about it. A
// failed publish is logged and nothing more: the row stays and the alert is still enqueued.
// Metrics and the alert enqueuer are both optional.
void Engine::announceFeedEvent(const store::TopologyEvent& event, std::string_view source,
                               std::string_view publish_warning) {
  if (metrics_) metrics_->IncEventsInserted(source, 1);
  if (auto s = bus::PublishJSON(mb_, bus::kEventSubject, event); !s) {
    log_.Warn(std::string(publish_warning), {logging::Err(s.error())});
  }
  if (alertEnqueuer_) alertEnqueuer_->Enqueue({event});
}

void Engine::handleLSDBEvent(const Context& ctx, const std::string& subject, std::string_view payload) {
  // Only the type is read first: LSP updates share the subjects of the LSAs.
  std::string type;
  {
    // A missing or null type is no error. It leaves the type empty, and the payload is then
    // decoded as an LSA update.
    auto peek = bus::DecodeJSON<bus::Json>(payload);
    Status st = Ok();
    if (!peek) {
      st = Fail(peek.error());
    } else if (!peek->is_object()) {
      st = Fail(Code::kInvalid, "LSDB event is not a JSON object");
    } else if (auto it = peek->find("type"); it != peek->end() && !it->is_null()) {
      if (!it->is_string()) {
        st = Fail(Code::kInvalid, "LSDB event type is not text");
      } else {
        type = it->get<std::string>();
      }
    }
    if (!st) return dropFeedPayload("failed to peek LSDB event type", subject, st.error());
  }
  // Handed over before anything is counted, because handleLSPEvent does its own counting; counting
  // here too would record each LSP twice.
  if (type == bus::kLSPUpdateType) return handleLSPEvent(ctx, subject, payload);

  auto evt = bus::DecodeJSON<bus::LSAUpdateEvent>(payload);
  if (!evt) return dropFeedPayload("failed to unmarshal LSDB event", subject, evt.error());
  countReceived(Feed::kLSA);
  if (metrics_) metrics_->IncEventsReceived(kSourceLSDB);

  const std::string area_uuid = resolveAreaID(subject, evt->AreaID);
  // Without a known area there is no key to store the row under, so the message ends here,
  // although it has already been counted as received.
  if (area_uuid.empty()) return;

  if (evt->Action == "maxage") {
    store::TopologyEvent event;
    event.EventTime = evt->Timestamp;
    event.AreaID = area_uuid;
    event.CollectorID = evt->CollectorID;
    event.EventType = "lsa_maxage";
    event.EntityType = "lsa";
    event.RouterID = evt->AdvRouter;
    event.Detail = nlohmann::json{{"action", evt->Action},         {"lsa_type", evt->LSAType},
                                  {"lsid", evt->LSID},             {"adv_router", evt->AdvRouter},
                                  {"seq_number", evt->SeqNumber},  {"ls_age", evt->LSAge}};
    // The previous sequence number is added only when it is nonzero, so readers of the detail must
    // expect the key to be absent.
    if (evt->OldSeqNumber != 0) (*event.Detail)["old_seq_number"] = evt->OldSeqNumber;
    // The header goes together with the event that records its flush.
    Status st = store_.WithTx(ctx, [&](store::Store& tx) -> Status {
      if (auto s = tx.DeleteLSDBHeader(ctx, area_uuid, evt->LSAType, evt->LSID, evt->AdvRouter); !s) return s;
      return tx.InsertTopologyEvents(ctx, {event});
    });
    // Nothing is announced when the transaction fails, so subscribers don't hear of a flush that
    // was not stored.
    if (!st) {
      log_.Error("failed to persist LSDB maxage event", {logging::Err(st.error())});
      return;
    }
    announceFeedEvent(event, kSourceLSDB, "failed to publish LSDB event for streaming");
    return;
  }
  // Other actions are ignored without a log line. The two accepted ones need no telling apart,
  // because the write below is an upsert.
  if (evt->Action != "install" && evt->Action != "update") return;

  store::LSDBHeader h;
  h.AreaID = area_uuid;
  h.LSAType = evt->LSAType;
  h.LSID = evt->LSID;
  h.AdvRouter = evt->AdvRouter;
  h.SeqNumber = static_cast<int64_t>(evt->SeqNumber);
  // The top bit of the age is the DoNotAge flag; the age itself never exceeds MaxAge.
  h.LSAge = std::min<int>(evt->LSAge & 0x7FFF, 3600);
  h.Checksum = evt->Checksum;
  h.Options = static_cast<int>(evt->Options & 0x7FFF);  // a 16-bit signed column
  h.CollectorID = evt->CollectorID;
  if (auto st = store_.UpsertLSDBHeader(ctx, h); !st) {
    // This case is told apart from other store failures because the cached area ID caused it. With
    // the entry evicted, a later message for the area has to resolve it afresh; the header in this
    // message is not retried.
    if (store::IsForeignKeyViolation(st.error())) {
      // The area was deleted while it was still cached: forget it until it is learnt again.
      evictAreaUUID(subject, evt->AreaID);
      log_.Debug("LSDB header for deleted area; evicted stale area-UUID cache entry",
                 {logging::Err(st.error()), logging::String("area", evt->AreaID)});
      return;
    }
    log_.Error("failed to upsert LSDB header", {logging::Err(st.error())});
  }
}

void Engine::handleLSPEvent(const Context& ctx, const std::string& subject, std::string_view payload) {
  auto evt = bus::DecodeJSON<bus::LSPUpdateEvent>(payload);
  if (!evt) return dropFeedPayload("failed to unmarshal LSP event", subject, evt.error());
  countReceived(Feed::kLSP);
  if (metrics_) metrics_->IncEventsReceived(kSourceLSDB);

  const std::string area_uuid = resolveAreaID(subject, evt->AreaID);
  if (area_uuid.empty()) return;

  // Parsed before the action is looked at, because the purge's delete and the upsert are both
  // keyed by these parts.
  const lspIDParts id = parseLSPID(evt->LSPID);
  if (!id.ok) {
    log_.Warn("malformed LSP-ID, cannot decompose", {logging::String("lsp_id", evt->LSPID)});
    return;
  }

  if (evt->Action == "purge") {
    store::TopologyEvent event;
    event.EventTime = evt->Timestamp;
    event.AreaID = area_uuid;
    event.CollectorID = evt->CollectorID;
    event.EventType = "lsp_purge";
    event.EntityType = "lsp";
    // Falls back to the whole LSP ID when the dots are not at positions 4 and 9, while system_id
    // in the detail is always the first 14 characters.
    event.RouterID = lspSystemIDPart(evt->LSPID);
    event.Detail = nlohmann::json{{"action", evt->Action},        {"level", evt->Level},
                                  {"lsp_id", evt->LSPID},         {"system_id", id.systemID},
                                  {"seq_number", evt->SeqNumber}, {"hostname", evt->Hostname}};
    if (evt->OldSeqNumber != 0) (*event.Detail)["old_seq_number"] = evt->OldSeqNumber;
    // As with an LSA flush, the header's removal and the event are written in one transaction, and
    // an error from the delete skips the insert.
    Status st = store_.WithTx(ctx, [&](store::Store& tx) -> Status {
      if (auto s = tx.DeleteISISLSPHeader(ctx, area_uuid, id.systemID, id.pseudonode, id.fragment); !s) return s;
      return tx.InsertTopologyEvents(ctx, {event});
    });
    if (!st) {
      log_.Error("failed to persist LSP purge event", {logging::Err(st.error())});
      return;
    }
    announceFeedEvent(event, kSourceLSDB, "failed to publish LSP event for streaming");
    return;
  }
  if (evt->Action != "install" && evt->Action != "update") return;

  store::ISISLSPHeader h;
  h.AreaID = area_uuid;
  h.SystemID = id.systemID;
  h.PseudonodeID = id.pseudonode;
  h.Fragment = id.fragment;
  h.SeqNumber = static_cast<int64_t>(evt->SeqNumber);
  h.RemainingLifetime = evt->Lifetime;
  h.Checksum = evt->Checksum;
  h.OverloadBit = evt->Overload;
  // The ATT bit means something only in a level-1 router's fragment 0.
  h.AttachedBit = evt->Level == 1 && id.fragment == 0 && (evt->ATTBits & 1) != 0;
  // A nonzero ISType is stored as it came. Zero falls back on the level: level 1 gives 1 and any
  // other level gives 3.
  h.IsTypeBits = evt->ISType != 0 ? evt->ISType : (evt->Level == 1 ? 1 : 3);
  if (auto st = store_.UpsertISISLSPHeader(ctx, h); !st) {
    log_.Error("failed to upsert IS-IS LSP header", {logging::Err(st.error())});
  }
}

// An adjacency change has no mirrored header to keep in step, so it is stored as a single timeline
// event without an explicit transaction. Every state that decodes is recorded, with the old and
// new state kept in the detail.
void Engine::handleAdjacencyEvent(const Context& ctx, const std::string& subject, std::string_view payload) {
  auto evt = bus::DecodeJSON<bus::AdjacencyStateEvent>(payload);
  if (!evt) return dropFeedPayload("failed to unmarshal adjacency event", subject, evt.error());
  countReceived(Feed::kAdjacency);
  if (metrics_) metrics_->IncEventsReceived(kSourceAdjacency);

  const std::string area_uuid = resolveAreaID(subject, evt->AreaID);
  if (area_uuid.empty()) return;

  store::TopologyEvent event;
  event.EventTime = evt->Timestamp;
  event.AreaID = area_uuid;
  event.CollectorID = evt->CollectorID;
  event.EventType = adjacencyEventType(evt->NewState);
  event.EntityType = "adjacency";
  // The event is filed under the neighbour's router ID; the reporting side appears only as
  // local_router_id in the detail.
  event.RouterID = evt->NeighborRID;
  event.Detail = nlohmann::json{{"neighbor_router_id", evt->NeighborRID},
                                {"local_router_id", evt->LocalRID},
                                {"old_state", evt->OldState},
                                {"new_state", evt->NewState}};
  if (auto st = store_.InsertTopologyEvents(ctx, {event}); !st) {
    log_.Error("failed to persist adjacency event", {logging::Err(st.error())});
    return;
  }
  announceFeedEvent(event, kSourceAdjacency, "failed to publish adjacency event for streaming");
}

}  // namespace lantix::engine
