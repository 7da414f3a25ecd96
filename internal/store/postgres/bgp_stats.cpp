// Peer statistics samples (the counters of BMP Statistics Reports) and the episodes in
// which the engine stopped recording history for a target.
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

// The first sample for a peer and time wins. A second one with the same key is dropped by the
// conflict clause and still returns Ok, so a repeated call does not overwrite the stored counters.
Status Store::InsertBGPPeerStatSample(const Context& ctx, const store::BGPPeerStatSample& s) {
  auto tag = Exec(ctx,
                  "INSERT INTO bgp_peer_stat_history (peer_id, recorded_at, prefixes_rejected, as_path_loops, "
                  "adj_rib_in, loc_rib) VALUES ($1::uuid, $2, $3, $4, $5, $6) "
                  "ON CONFLICT (peer_id, recorded_at) DO NOTHING",
                  Args(s.PeerID, s.RecordedAt, s.PrefixesRejected, s.ASPathLoops, s.AdjRIBIn, s.LocRIB));
  if (!tag) return FailWrap(tag.error(), "insert bgp peer stat sample");
  return Ok();
}

// The comparison is strict: a sample recorded exactly at the cutoff stays. The result is the
// number of rows deleted.
Result<int64_t> Store::DeleteExpiredBGPPeerStatSamples(const Context& ctx, Time cutoff) {
  auto tag = Exec(ctx, "DELETE FROM bgp_peer_stat_history WHERE recorded_at < $1", Args(cutoff));
  if (!tag) return FailWrap(tag.error(), "delete expired bgp peer stat samples");
  return tag->RowsAffected();
}

// A target has at most one open episode of a kind. Opening again while one is open changes
// nothing, so the first start time stands; once it is closed, a new episode can open. The conflict
// clause needs a partial unique index with the same predicate.
Status Store::OpenBGPHistorySuppression(const Context& ctx, const std::string& target_id, const std::string& as_id,
                                        const std::string& kind, Time start) {
  auto tag = Exec(ctx,
                  "INSERT INTO bgp_history_suppression (bmp_target_id, as_id, kind, started_at) "
                  "VALUES ($1::uuid, $2::uuid, $3, $4) "
                  "ON CONFLICT (bmp_target_id, kind) WHERE ended_at IS NULL DO NOTHING",
                  Args(target_id, as_id, kind, start));
  if (!tag) return FailWrap(tag.error(), "open bgp history suppression");
  return Ok();
}

// An empty target id closes the open episodes of this kind for all targets, and the same end time
// and row count go into each of them. The result is the number closed; zero is not an error.
Result<int64_t> Store::CloseBGPHistorySuppression(const Context& ctx, const std::string& target_id,
                                                  const std::string& kind, Time end, int64_t suppressed) {
  Result<CommandTag> tag;
  if (target_id.empty()) {
    tag = Exec(ctx,
               "UPDATE bgp_history_suppression SET ended_at = $2, suppressed_rows = $3 "
               "WHERE kind = $1 AND ended_at IS NULL",
               Args(kind, end, suppressed));
  } else {
    // The target takes $1 here, which moves the other placeholders up by one against the statement
    // above.
    tag = Exec(ctx,
               "UPDATE bgp_history_suppression SET ended_at = $3, suppressed_rows = $4 "
               "WHERE bmp_target_id = $1::uuid AND kind = $2 AND ended_at IS NULL",
               Args(target_id, kind, end, suppressed));
  }
  if (!tag) return FailWrap(tag.error(), "close bgp history suppression");
  return tag->RowsAffected();
}

}  // namespace lantix::store::postgres
