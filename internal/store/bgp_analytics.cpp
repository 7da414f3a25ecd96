/*
 * Turns the analytics result structs into the JSON objects that callers send on, copying values
 * without computing or checking them. The to_json overloads are found by nlohmann's
 * argument-dependent lookup, so assigning or converting such a struct to Json runs the matching
 * one; the nested types that have no overload go through the file-local helpers instead. Each
 * to_json first replaces whatever j held and then adds keys in the order of its statements, which
 * is also their output order because the JSON type is ordered. Keys assigned directly are present
 * even at zero or empty, while those passed to PutOmitEmpty are ones a reader must expect to be
 * missing. The functions share no state and can be called in any order.
 */
#include "internal/store/bgp_analytics.h"

#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Json;
using detail::PutOmitEmpty;

namespace {

// ASFlowNode has no to_json of its own, so the graph must call this helper; pushing a node
// straight into a Json array would not compile. Only asn, role and count are unconditional, as the
// remaining fields apply to some roles and not others.
Json nodeJSON(const ASFlowNode& v) {
  Json j = Json::object();
  j["asn"] = v.ASN;
  j["role"] = v.Role;
  j["count"] = v.Count;
  PutOmitEmpty(j, "sessions_down", v.SessionsDown);
  PutOmitEmpty(j, "parent", v.Parent);
  PutOmitEmpty(j, "hop", v.Hop);
  PutOmitEmpty(j, "originated", v.Originated);
  PutOmitEmpty(j, "space", v.Space);
  PutOmitEmpty(j, "deagg", v.Deagg);
  PutOmitEmpty(j, "reach", v.Reach);
  PutOmitEmpty(j, "reach_space", v.ReachSpace);
  PutOmitEmpty(j, "offering_peers", v.OfferingPeers);
  return j;
}

Json edgeJSON(const ASFlowEdge& v) {
  Json j = Json::object();
  // Both ends are written even at 0, because a to of 0 has a meaning: the edge leads into the
  // bucket of folded origins. Omitting zeros here would lose that target.
  j["from"] = v.From;
  j["to"] = v.To;
  j["count"] = v.Count;
  PutOmitEmpty(j, "presence", v.Presence);
  return j;
}

Json spineJSON(const ASFlowSpineMember& v) {
  Json j = Json::object();
  j["asn"] = v.ASN;
  j["reach"] = v.Reach;
  PutOmitEmpty(j, "reach_space", v.ReachSpace);
  // Written directly, so a member with 0 percent coverage still shows the figure, unlike the
  // folded_* values below, which may be left out.
  j["coverage_pct"] = v.CoveragePct;
  PutOmitEmpty(j, "folded_origins", v.FoldedOrigins);
  PutOmitEmpty(j, "folded_count", v.FoldedCount);
  PutOmitEmpty(j, "folded_space", v.FoldedSpace);
  return j;
}

Json foldJSON(const ASFlowFold& v) {
  Json j = Json::object();
  j["anchor_asn"] = v.AnchorASN;
  j["origins"] = v.Origins;
  j["count"] = v.Count;
  PutOmitEmpty(j, "space", v.Space);
  return j;
}

}  // namespace

void to_json(Json& j, const ASFlowGraph& v) {
  j = Json::object();
  j["at"] = v.At;
  j["self_asn"] = v.SelfASN;
  // Starting from Json::array() matters for an empty graph: it yields "nodes": [], whereas a
  // default-constructed Json would yield null. Edges follow the same pattern.
  Json nodes = Json::array();
  for (const auto& n : v.Nodes) nodes.push_back(nodeJSON(n));
  // Moving hands the finished array over instead of deep-copying it; the local is not read again.
  j["nodes"] = std::move(nodes);
  Json edges = Json::array();
  for (const auto& e : v.Edges) edges.push_back(edgeJSON(e));
  j["edges"] = std::move(edges);
  // The key depends on the optional being set, not on its numbers: a bucket holding 0 origins is
  // still written, while an unset one leaves no key.
  if (v.Other) j["other"] = Json{{"origins", v.Other->Origins}, {"count", v.Other->Count}};
  j["unit"] = v.Unit;
  j["truncated"] = v.Truncated;
  j["source"] = v.Source;
  PutOmitEmpty(j, "data_source", v.DataSource);
  j["available"] = v.Available;
  PutOmitEmpty(j, "rib_modes", v.RIBModes);
  PutOmitEmpty(j, "scope_warning", v.ScopeWarning);
  PutOmitEmpty(j, "presence_buckets", v.PresenceBuckets);
  PutOmitEmpty(j, "presence_from", v.PresenceFrom);
  PutOmitEmpty(j, "presence_to", v.PresenceTo);
  PutOmitEmpty(j, "off_tree_pct", v.OffTreePct);
  PutOmitEmpty(j, "deep_pct", v.DeepPct);
  PutOmitEmpty(j, "origins_total", v.OriginsTotal);
  PutOmitEmpty(j, "origin_mass", v.OriginMass);
  // Unlike nodes and edges, an empty spine or folds list gives no key at all, so readers must
  // handle its absence rather than look for [].
  if (!v.Spine.empty()) {
    Json spine = Json::array();
    for (const auto& m : v.Spine) spine.push_back(spineJSON(m));
    j["spine"] = std::move(spine);
  }
  if (!v.Folds.empty()) {
    Json folds = Json::array();
    for (const auto& f : v.Folds) folds.push_back(foldJSON(f));
    j["folds"] = std::move(folds);
  }
  // Tests the optional only; once it is set, all three numbers are written, zeros included.
  if (v.ViaTransit)
    j["via_transit"] = Json{{"candidates", v.ViaTransit->Candidates},
                            {"space_total", v.ViaTransit->SpaceTotal},
                            {"named_space", v.ViaTransit->NamedSpace}};
  PutOmitEmpty(j, "rank_by", v.RankBy);
  PutOmitEmpty(j, "rank_note", v.RankNote);
  PutOmitEmpty(j, "rank_at", v.RankAt);
  PutOmitEmpty(j, "center_asn", v.CenterASN);
}

void to_json(Json& j, const BGPROAImportResult& v) {
  // A braced list whose elements are all pairs starting with a string becomes a JSON object;
  // adding an element of another shape would silently turn the whole value into an array.
  j = Json{{"added", v.Added}, {"removed", v.Removed}, {"unchanged", v.Unchanged}, {"open_total", v.OpenTotal}};
}

void to_json(Json& j, const BGPROASummary& v) {
  j = Json::object();
  j["open_roas"] = v.OpenROAs;
  // Sources and session_invalids are written even when empty, as [], so a summary without imports
  // keeps the same shape.
  Json sources = Json::array();
  for (const auto& s : v.Sources)
    sources.push_back(Json{{"source", s.Source}, {"count", s.Count}, {"last_import", s.LastImport}});
  j["sources"] = std::move(sources);
  j["live_valid"] = v.LiveValid;
  j["live_invalid"] = v.LiveInvalid;
  j["live_unknown"] = v.LiveUnknown;
  Json sessions = Json::array();
  for (const auto& s : v.SessionInvalids)
    sessions.push_back(Json{{"device_id", s.DeviceID},
                            {"peer_ip", s.PeerIP},
                            {"address_family", s.AddressFamily},
                            {"peer_as", s.PeerAS},
                            {"invalids", s.Invalids}});
  j["session_invalids"] = std::move(sessions);
}

namespace {

// The fields a change's previous values carry.
Json oldPathJSON(const BGPBestPath& v) {
  Json j = Json::object();
  j["prefix"] = v.Prefix;
  j["device_id"] = v.DeviceID;
  PutOmitEmpty(j, "next_hop", v.NextHop);
  PutOmitEmpty(j, "as_path", v.ASPath);
  PutOmitEmpty(j, "local_pref", v.LocalPref);
  // The MED is an ordinary integer with 0 as a valid value, so it is written directly; the local
  // preference is left to PutOmitEmpty.
  j["med"] = v.MED;
  return j;
}

}  // namespace

void to_json(Json& j, const BGPHistoryScenario& v) {
  j = Json::object();
  // The vector converts element by element through the to_json of BGPBestPath, and an empty one
  // becomes [].
  j["initial_state"] = v.InitialState;
  Json events = Json::array();
  for (const auto& e : v.Events) {
    Json ej = Json::object();
    ej["type"] = e.Type;
    ej["event_time"] = e.EventTime;
    ej["prefix"] = e.Prefix;
    ej["device_id"] = e.DeviceID;
    ej["origin"] = e.Origin;
    // The optional must be tested before it is dereferenced, since reading an empty one is
    // undefined behaviour. An event may therefore carry new, old, both or neither.
    if (e.New) ej["new"] = *e.New;
    // Only the exact type "change" gets the reduced old path. A change with both values set has a
    // full new object and an old one limited to prefix, device_id, next_hop, as_path, local_pref
    // and med; a "withdraw" with Old set writes the complete best path instead. Both branches must
    // be Json for the conditional to have one type, and the parentheses convert the struct, where
    // braces could wrap it in an array.
    if (e.Old) ej["old"] = e.Type == "change" ? oldPathJSON(*e.Old) : Json(*e.Old);
    events.push_back(std::move(ej));
  }
  j["events"] = std::move(events);
  Json peers = Json::array();
  for (const auto& p : v.PeerEvents)
    peers.push_back(Json{{"event_time", p.EventTime},
                         {"device_id", p.DeviceID},
                         {"peer_ip", p.PeerIP},
                         {"address_family", p.AddressFamily},
                         {"peer_as", p.PeerAS},
                         {"peer_type", p.PeerType},
                         {"state", p.State},
                         {"origin", p.Origin}});
  j["peer_events"] = std::move(peers);
  j["truncated"] = v.Truncated;
}

void to_json(Json& j, const BGPHistoryBin& v) {
  // The four counters are written at 0 too, so a bin with only 3 announces still shows changes,
  // withdrawals and peer_changes as 0.
  j = Json{{"t", v.T},
           {"announces", v.Announces},
           {"changes", v.Changes},
           {"withdrawals", v.Withdrawals},
           {"peer_changes", v.PeerChanges}};
}

// Covers one interval only; the Truncated flag belongs to the enclosing BGPRIBCandidateList and
// has to be passed on by whoever serialises the list.
void to_json(Json& j, const BGPRIBCandidateInterval& v) {
  j = Json::object();
  j["peer_ip"] = v.PeerIP;
  j["peer_as"] = v.PeerAS;
  j["peer_type"] = v.PeerType;
  j["path_id"] = v.PathID;
  j["next_hop"] = v.NextHop;
  j["as_path"] = v.ASPath;
  PutOmitEmpty(j, "local_pref", v.LocalPref);
  j["med"] = v.MED;
  j["origin"] = v.Origin;
  PutOmitEmpty(j, "communities", v.Communities);
  j["is_best"] = v.IsBest;
  j["valid_from"] = v.ValidFrom;
  // ValidTo is unset for an interval without an end, so this key is left to PutOmitEmpty while
  // valid_from is always there.
  PutOmitEmpty(j, "valid_to", v.ValidTo);
  PutOmitEmpty(j, "roa_status", v.ROAStatus);
}

}  // namespace lantix::store

namespace lantix::store {

namespace {

// Shared by the three kinds of finding, so a key changed here changes in all of them.
Json sessionJSON(const BGPFindingSession& s) {
  return Json{{"device_id", s.DeviceID}, {"peer_ip", s.PeerIP}, {"address_family", s.AddressFamily},
              {"peer_as", s.PeerAS}};
}

Json sessionsJSON(const std::vector<BGPFindingSession>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(sessionJSON(s));
  return a;
}

}  // namespace

void to_json(Json& j, const BGPSecurityReport& v) {
  j = Json::object();
  j["at"] = v.At;
  j["own_as"] = v.OwnAS;
  j["scope"] = v.Scope;
  PutOmitEmpty(j, "data_source", v.DataSource);
  j["available"] = v.Available;
  Json moas = Json::array();
  for (const auto& m : v.MOAS) {
    // Declared inside the loop so that each prefix starts with a fresh array; it is moved into the
    // finding below and must not be reused afterwards.
    Json origins = Json::array();
    for (const auto& o : m.Origins)
      origins.push_back(
          Json{{"origin_as", o.OriginAS}, {"session_count", o.SessionCount}, {"sessions", sessionsJSON(o.Sessions)}});
    moas.push_back(Json{{"prefix", m.Prefix}, {"origins", std::move(origins)}});
  }
  j["moas"] = std::move(moas);
  Json more = Json::array();
  for (const auto& m : v.MoreSpecifics)
    more.push_back(Json{{"prefix", m.Prefix},
                        {"origin_as", m.OriginAS},
                        {"covering_prefix", m.CoveringPrefix},
                        {"covering_origin", m.CoveringOrigin},
                        {"session_count", m.SessionCount},
                        {"sessions", sessionsJSON(m.Sessions)}});
  j["more_specifics"] = std::move(more);
  Json own = Json::array();
  for (const auto& o : v.OwnASOffers)
    own.push_back(Json{{"prefix", o.Prefix}, {"session", sessionJSON(o.Session)}, {"as_path", o.ASPath}});
  j["own_as_offers"] = std::move(own);
  j["truncated"] = v.Truncated;
}

void to_json(Json& j, const BGPBlindSpotLedger& v) {
  j = Json::object();
  j["peer_count"] = v.PeerCount;
  Json peers = Json::array();
  for (const auto& p : v.Peers) {
    Json pj = Json::object();
    pj["device_id"] = p.DeviceID;
    pj["peer_ip"] = p.PeerIP;
    pj["address_family"] = p.AddressFamily;
    pj["peer_as"] = p.PeerAS;
    pj["down_seconds"] = p.DownSeconds;
    // A peer that was never down has down_seconds 0 and no down_intervals key; the total is copied
    // from the struct, not added up from the intervals.
    if (!p.DownIntervals.empty()) {
      Json iv = Json::array();
      for (const auto& i : p.DownIntervals) iv.push_back(Json{{"from", i.From}, {"to", i.To}});
      pj["down_intervals"] = std::move(iv);
    }
    pj["seed_count"] = p.SeedCount;
    PutOmitEmpty(pj, "last_seed", p.LastSeed);
    peers.push_back(std::move(pj));
  }
  j["peers"] = std::move(peers);
  Json sup = Json::array();
  // Parentheses call the suppression type's own conversion; Json{s} could be read as a one-element
  // array holding it.
  for (const auto& s : v.Suppressions) sup.push_back(Json(s));
  j["suppressions"] = std::move(sup);
}

void to_json(Json& j, const BGPPeerScorecard& v) {
  j = Json::object();
  PutOmitEmpty(j, "peer_id", v.PeerID);
  j["device_id"] = v.DeviceID;
  PutOmitEmpty(j, "hostname", v.Hostname);
  j["peer_ip"] = v.PeerIP;
  j["address_family"] = v.AddressFamily;
  j["peer_as"] = v.PeerAS;
  PutOmitEmpty(j, "peer_type", v.PeerType);
  PutOmitEmpty(j, "state", v.State);
  j["flaps"] = v.Flaps;
  j["uptime_seconds"] = v.UptimeSeconds;
  j["window_seconds"] = v.WindowSeconds;
  // This field and the two last_dump_* fields start at -1 in the struct and are written
  // unconditionally, so a card where they were not filled sends -1, which stays distinct from a
  // real 0. Leaving them out or clamping them would erase that difference.
  j["churn_opens"] = v.ChurnOpens;
  j["last_dump_seconds"] = v.LastDumpSeconds;
  j["last_dump_routes"] = v.LastDumpRoutes;
}

}  // namespace lantix::store

namespace lantix::store {

void to_json(Json& j, const BGPSelectionFunnel& v) {
  j = Json::object();
  j["from_asn"] = v.FromASN;
  j["to_asn"] = v.ToASN;
  j["prefixes"] = v.Prefixes;
  Json steps = Json::array();
  for (const auto& s : v.Steps) {
    // Brace initialisation builds the object with its two fixed keys, after which the margin can
    // still be appended.
    Json sj{{"step", s.Step}, {"count", s.Count}};
    PutOmitEmpty(sj, "median_margin", s.MedianMargin);
    steps.push_back(std::move(sj));
  }
  j["steps"] = std::move(steps);
  j["undetermined"] = v.Undetermined;
  j["truncated"] = v.Truncated;
}

}  // namespace lantix::store

namespace lantix::store {

void to_json(Json& j, const BGPASFlowMovers& v) {
  j = Json::object();
  Json movers = Json::array();
  for (const auto& m : v.Movers) {
    Json mj{{"category", m.Category}, {"from_as", m.FromAS}, {"to_as", m.ToAS}, {"count", m.Count}};
    PutOmitEmpty(mj, "sample_prefixes", m.SamplePrefixes);
    movers.push_back(std::move(mj));
  }
  j["movers"] = std::move(movers);
  // Created as an object so that an empty map gives {} and not null. The map iterates in key
  // order, which makes the output order of the categories stable. Totals include "unchanged"
  // lanes, so they need not equal the sum of the mover counts.
  Json totals = Json::object();
  for (const auto& [k, n] : v.Totals) totals[k] = n;
  j["totals"] = std::move(totals);
  j["truncated"] = v.Truncated;
}

void to_json(Json& j, const BGPPathHalfLifeRow& v) {
  j = Json::object();
  // The identifying keys all go through PutOmitEmpty because a row fills only those of its
  // grouping: a "peer_as" row has a peer_as but no session or origin. The four figures after them
  // are always written.
  PutOmitEmpty(j, "peer_id", v.PeerID);
  PutOmitEmpty(j, "device_id", v.DeviceID);
  PutOmitEmpty(j, "peer_ip", v.PeerIP);
  PutOmitEmpty(j, "address_family", v.AddressFamily);
  PutOmitEmpty(j, "origin_as", v.OriginAS);
  PutOmitEmpty(j, "peer_as", v.PeerAS);
  j["closed_count"] = v.ClosedCount;
  j["open_count"] = v.OpenCount;
  j["median_seconds"] = v.MedianSeconds;
  j["p90_seconds"] = v.P90Seconds;
}

void to_json(Json& j, const BGPASDetail& v) {
  j = Json::object();
  j["asn"] = v.ASN;
  j["role"] = v.Role;
  j["count_at_start"] = v.CountAtStart;
  j["count_at_end"] = v.CountAtEnd;
  Json share = Json::array();
  for (const auto& p : v.Share) share.push_back(Json{{"t", p.T}, {"count", p.Count}});
  j["share"] = std::move(share);
  j["churn"] = Json{{"gained", v.Churn.Gained}, {"lost", v.Churn.Lost}, {"rerouted", v.Churn.Rerouted}};
  Json top = Json::array();
  for (const auto& p : v.TopPrefixes) top.push_back(Json{{"prefix", p.Prefix}, {"device_id", p.DeviceID}});
  j["top_prefixes"] = std::move(top);
  Json exits = Json::array();
  for (const auto& e : v.Exits) exits.push_back(Json{{"device_id", e.DeviceID}, {"count", e.Count}});
  j["exits"] = std::move(exits);
  Json sessions = Json::array();
  for (const auto& s : v.Sessions)
    sessions.push_back(Json{{"device_id", s.DeviceID},
                            {"peer_ip", s.PeerIP},
                            {"address_family", s.AddressFamily},
                            {"state_at_end", s.StateAtEnd},
                            {"flaps", s.Flaps}});
  j["sessions"] = std::move(sessions);
  // The numbers are written whether or not the data was available: a default shadow gives 0, 0 and
  // available false. Readers must check available before taking a 0 as a result; half_life below
  // follows the same rule.
  j["shadow"] = Json{{"backup_for", v.Shadow.BackupFor},
                     {"sole_path_for", v.Shadow.SolePathFor},
                     {"available", v.Shadow.Available}};
  j["half_life"] = Json{{"closed_count", v.HalfLife.ClosedCount},
                        {"open_count", v.HalfLife.OpenCount},
                        {"median_seconds", v.HalfLife.MedianSeconds},
                        {"p90_seconds", v.HalfLife.P90Seconds},
                        {"available", v.HalfLife.Available}};
  j["transit_space"] = v.TransitSpace;
  j["transit_prefixes"] = v.TransitPrefixes;
}

void to_json(Json& j, const PeerASSummary& v) {
  j = Json{{"peer_as", v.PeerAS},
           {"peer_count", v.PeerCount},
           {"total_prefixes", v.TotalPrefixes},
           {"ipv4_space", v.IPv4Space},
           {"no_alternative_ratio", v.NoAlternativeRatio}};
}

void to_json(Json& j, const PeerASDependency& v) {
  j = Json::object();
  j["total_prefixes"] = v.TotalPrefixes;
  j["no_alternative"] = v.NoAlternative;
  j["with_alternative"] = v.WithAlternative;
  j["ipv4_space_lost"] = v.IPv4SpaceLost;
  j["transit_prefixes"] = v.TransitPrefixes;
  Json prefixes = Json::array();
  for (const auto& p : v.Prefixes) {
    Json pj{{"prefix", p.Prefix}, {"has_alternative", p.HasAlternative}, {"ipv4_space", p.IPv4Space}};
    // OriginAS is optional, so a prefix with no known origin is distinct from one whose origin is
    // set.
    PutOmitEmpty(pj, "origin_as", p.OriginAS);
    prefixes.push_back(std::move(pj));
  }
  j["prefixes"] = std::move(prefixes);
  // Copied from its own field rather than from the size of prefixes, since the query behind it
  // takes a limit and an offset and the array may be only one page.
  j["prefix_total"] = v.PrefixTotal;
}

void to_json(Json& j, const BGPChurnShape& v) {
  j = Json::object();
  PutOmitEmpty(j, "peer_id", v.PeerID);
  j["device_id"] = v.DeviceID;
  j["peer_ip"] = v.PeerIP;
  j["address_family"] = v.AddressFamily;
  j["peer_as"] = v.PeerAS;
  j["selection_flips"] = v.SelectionFlips;
  j["next_hop_only"] = v.NextHopOnly;
  j["path_hunting"] = v.PathHunting;
  j["cosmetic"] = v.Cosmetic;
  j["attribute_changes"] = v.AttributeChanges;
  j["announces"] = v.Announces;
  j["withdrawals"] = v.Withdrawals;
  // The total is passed through as stored, not summed from the counters above, so whoever fills
  // the struct must keep them consistent.
  j["total"] = v.Total;
  // An empty list leaves the key out; when present it holds at most ten prefixes, so its
  // transitions do not have to add up to the session's total.
  if (!v.HotPrefixes.empty()) {
    Json hot = Json::array();
    for (const auto& h : v.HotPrefixes) hot.push_back(Json{{"prefix", h.Prefix}, {"transitions", h.Transitions}});
    j["hot_prefixes"] = std::move(hot);
  }
  j["truncated"] = v.Truncated;
}

}  // namespace lantix::store
