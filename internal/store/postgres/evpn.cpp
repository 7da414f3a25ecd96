// EVPN observations: what each BMP target saw of EVPN instances, their member PEs and
// the Ethernet-segment attachments. Each write is one insert-or-update on the row's
// unique key, so the route workers and the MAC-count flush may write the same rows at
// once without a lock of their own.
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

// Records one target's sighting of an instance and returns the row's ID, whether the row was
// inserted or updated. Seeing an instance again also clears its stale mark. If route targets are
// given, the stored set is then made equal to them.
Result<std::string> Store::UpsertEVPNInstance(const Context& ctx, const store::EVPNInstance& inst,
                                              const std::vector<std::string>& rts) {
  // An observation once seen as E-LAN stays E-LAN; empty encapsulations and names
  // never erase known ones; first_seen is written once.
  auto rows = QueryRow(
      ctx,
      "INSERT INTO evpn_instance (as_id, target_id, rd, service_kind, encap, name)\n"
      "VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6)\n"
      "ON CONFLICT (target_id, rd) DO UPDATE SET\n"
      "  as_id = EXCLUDED.as_id,\n"
      "  service_kind = CASE WHEN evpn_instance.service_kind = 'elan' THEN 'elan'\n"
      "                      ELSE EXCLUDED.service_kind END,\n"
      "  encap = CASE WHEN EXCLUDED.encap = '' THEN evpn_instance.encap ELSE EXCLUDED.encap END,\n"
      "  name = CASE WHEN EXCLUDED.name = '' THEN evpn_instance.name ELSE EXCLUDED.name END,\n"
      "  stale = FALSE, last_seen = NOW(), updated_at = NOW()\n"
      "RETURNING id::text",
      Args(inst.ASID, inst.TargetID, inst.RD, inst.ServiceKind, inst.Encap, inst.Name));
  if (!rows) return FailWrap(rows.error(), "upsert evpn instance");
  // DO UPDATE makes RETURNING yield a row on conflict as well, so there is an ID to read in both
  // cases.
  std::string id;
  if (auto st = rows->Scan(id); !st) return FailWrap(st.error(), "upsert evpn instance");
  // An empty list means that no route targets were learned, not that there are none, so the stored
  // ones stay.
  if (rts.empty()) return id;
  // Removes the ones no longer listed and leaves the rest in place. With A and C stored and A and
  // B given, C is deleted here and B is added below.
  if (auto tag = Exec(ctx,
                      "DELETE FROM evpn_instance_rt WHERE instance_id = $1::uuid AND "
                      "NOT (rt = ANY($2::text[]))",
                      Args(id, rts));
      !tag)
    return FailWrap(tag.error(), "prune evpn instance rts");
  // Route targets already stored, or repeated in the list, run into the conflict clause and change
  // nothing.
  for (const auto& rt : rts) {
    if (auto tag = Exec(ctx,
                        "INSERT INTO evpn_instance_rt (instance_id, rt) VALUES ($1::uuid, $2) "
                        "ON CONFLICT DO NOTHING",
                        Args(id, rt));
        !tag)
      return FailWrap(tag.error(), "insert evpn instance rt");
  }
  return id;
}

// Records a PE as member of an instance and marks it up again if it was down. An unknown device
// keeps the known one. On update a VNI of 0 keeps the stored one: 100 stays 100, a new 200
// replaces it, and a non-empty SRv6 list sets it to 0. The service list is replaced as it comes,
// so a write without services clears the stored list.
Status Store::UpsertEVPNMember(const Context& ctx, const store::EVPNMember& m) {
  // An empty string is not valid JSON and would fail the jsonb cast, so no services are sent as
  // NULL. In the CASE a NULL list fails the array test and falls through to the VNI rules.
  std::optional<std::string> srv6;
  if (!m.SRv6Services.empty()) srv6 = m.SRv6Services;
  // A non-empty SRv6 service list means the label field carries no VNI.
  auto tag = Exec(
      ctx,
      "INSERT INTO evpn_member (instance_id, pe_addr, pe_device_id, vni_or_label, srv6_services)\n"
      "VALUES ($1::uuid, $2::inet, $3::uuid, $4, $5::jsonb)\n"
      "ON CONFLICT (instance_id, pe_addr) DO UPDATE SET\n"
      "  srv6_services = EXCLUDED.srv6_services,\n"
      "  pe_device_id = COALESCE(EXCLUDED.pe_device_id, evpn_member.pe_device_id),\n"
      "  vni_or_label = CASE\n"
      "    WHEN jsonb_typeof(EXCLUDED.srv6_services) = 'array'\n"
      "         AND jsonb_array_length(EXCLUDED.srv6_services) > 0 THEN 0\n"
      "    WHEN EXCLUDED.vni_or_label > 0 THEN EXCLUDED.vni_or_label\n"
      "    ELSE evpn_member.vni_or_label END,\n"
      "  oper = TRUE, last_seen = NOW()",
      Args(m.InstanceID, m.PEAddr, m.PEDeviceID, m.VNIOrLabel, srv6));
  if (!tag) return FailWrap(tag.error(), "upsert evpn member");
  return Ok();
}

// Writes a member's MAC and IP counts, creating the member if needed. Counts are overwritten even
// by zero, while a VNI of 0 keeps the stored one. An existing member's oper flag, device and SRv6
// services are not touched, so counts alone do not bring back a member that was marked down.
Status Store::UpsertEVPNMemberCounts(const Context& ctx, const std::string& instance_id,
                                     const std::string& pe_addr, int64_t vni_or_label,
                                     int64_t mac_count, int64_t ip_count) {
  auto tag = Exec(
      ctx,
      "INSERT INTO evpn_member (instance_id, pe_addr, vni_or_label, mac_count, ip_count)\n"
      "VALUES ($1::uuid, $2::inet, $3, $4, $5)\n"
      "ON CONFLICT (instance_id, pe_addr) DO UPDATE SET\n"
      "  mac_count = EXCLUDED.mac_count, ip_count = EXCLUDED.ip_count,\n"
      "  vni_or_label = CASE WHEN EXCLUDED.vni_or_label > 0 THEN EXCLUDED.vni_or_label\n"
      "                      ELSE evpn_member.vni_or_label END,\n"
      "  last_seen = NOW()",
      Args(instance_id, pe_addr, vni_or_label, mac_count, ip_count));
  if (!tag) return FailWrap(tag.error(), "upsert evpn member counts");
  return Ok();
}

// Writes many member counts in one statement, creating missing instances on the way. Unlike
// UpsertEVPNMemberCounts it takes target and RD instead of an instance ID, and it marks the
// instance as E-LAN and no longer stale.
Status Store::UpsertEVPNMemberCountsBatch(const Context& ctx,
                                          const std::vector<store::EVPNMemberCountsWrite>& batch) {
  if (batch.empty()) return Ok();
  // One array per column, with entry i of each describing the same observation. They must stay
  // equally long and be passed in the order of $1 to $7, since unnest pairs them by position.
  std::vector<std::string> as_ids, targets, rds, pes;
  std::vector<int64_t> vnis, macs, ips;
  for (auto* v : {&as_ids, &targets, &rds, &pes}) v->reserve(batch.size());
  for (auto* v : {&vnis, &macs, &ips}) v->reserve(batch.size());
  // The position in the batch becomes ord, and the highest ord wins. If one target and RD list pe1
  // with 5 MACs, pe2 with 3, then pe1 with 7, the result is one instance and two members, pe1 with
  // 7 MACs. The member insert takes its IDs from RETURNING because a statement does not see rows
  // that its own WITH part has just written.
  for (const auto& w : batch) {
    as_ids.push_back(w.ASID);
    targets.push_back(w.TargetID);
    rds.push_back(w.RD);
    pes.push_back(w.PEAddr);
    vnis.push_back(w.VNIOrLabel);
    macs.push_back(w.MACCount);
    ips.push_back(w.IPCount);
  }
  // One upsert per observation (an insert may touch a row only once, and several PEs
  // may share one RD: the last entry's AS wins, as it would written one by one), then
  // one per member, joined to the observation rows the first part returned. The update
  // rules are those of UpsertEVPNInstance and UpsertEVPNMemberCounts.
  auto tag = Exec(
      ctx,
      "WITH input AS (\n"
      "  SELECT * FROM unnest($1::uuid[], $2::uuid[], $3::text[], $4::inet[], $5::bigint[], $6::bigint[],\n"
      "                       $7::bigint[]) WITH ORDINALITY AS u(as_id, target_id, rd, pe_addr, vni, macs, ips, ord)\n"
      "), inst AS (\n"
      "  INSERT INTO evpn_instance (as_id, target_id, rd, service_kind, encap, name)\n"
      "  SELECT DISTINCT ON (target_id, rd) as_id, target_id, rd, 'elan', '', ''\n"
      "  FROM input ORDER BY target_id, rd, ord DESC\n"
      "  ON CONFLICT (target_id, rd) DO UPDATE SET\n"
      "    as_id = EXCLUDED.as_id,\n"
      "    service_kind = 'elan',\n"
      "    stale = FALSE, last_seen = NOW(), updated_at = NOW()\n"
      "  RETURNING id, target_id, rd\n"
      ")\n"
      "INSERT INTO evpn_member (instance_id, pe_addr, vni_or_label, mac_count, ip_count)\n"
      "SELECT DISTINCT ON (inst.id, input.pe_addr) inst.id, input.pe_addr, input.vni, input.macs, input.ips\n"
      "FROM input JOIN inst ON inst.target_id = input.target_id AND inst.rd = input.rd\n"
      "ORDER BY inst.id, input.pe_addr, input.ord DESC\n"
      "ON CONFLICT (instance_id, pe_addr) DO UPDATE SET\n"
      "  mac_count = EXCLUDED.mac_count, ip_count = EXCLUDED.ip_count,\n"
      "  vni_or_label = CASE WHEN EXCLUDED.vni_or_label > 0 THEN EXCLUDED.vni_or_label\n"
      "                      ELSE evpn_member.vni_or_label END,\n"
      "  last_seen = NOW()",
      Args(as_ids, targets, rds, pes, vnis, macs, ips));
  if (!tag) return FailWrap(tag.error(), "upsert evpn member counts batch");
  return Ok();
}

// An unknown pair gives an empty string and no error, so callers must test for empty before using
// the ID.
Result<std::string> Store::GetEVPNInstanceIDByTargetRD(const Context& ctx,
                                                       const std::string& target_id,
                                                       const std::string& rd) {
  auto rows = Query(ctx,
                    "SELECT id::text FROM evpn_instance WHERE target_id = $1::uuid AND rd = $2",
                    Args(target_id, rd));
  if (!rows) return FailWrap(rows.error(), "get evpn instance by target/rd");
  std::string id;
  // Query is used rather than QueryRow so that finding no row can be told from a failure. Target
  // and RD are the table's conflict key, so there is at most one row.
  if (rows->size() == 0) return id;
  if (auto st = (*rows)[0].Scan(id); !st) return FailWrap(st.error(), "get evpn instance by target/rd");
  return id;
}

// Keeps the row with its counts and clears the oper flag; the next UpsertEVPNMember sets it again.
// If there is no such member, nothing is updated and the call still succeeds.
Status Store::MarkEVPNMemberDown(const Context& ctx, const std::string& instance_id,
                                 const std::string& pe_addr) {
  auto tag = Exec(ctx,
                  "UPDATE evpn_member SET oper = FALSE, last_seen = NOW() "
                  "WHERE instance_id = $1::uuid AND pe_addr = $2::inet",
                  Args(instance_id, pe_addr));
  if (!tag) return FailWrap(tag.error(), "mark evpn member down");
  return Ok();
}

// Attachments are keyed by AS, segment and PE, not by target, so several targets seeing the same
// attachment share one row. A write without a device keeps the known one.
Status Store::UpsertEVPNSegment(const Context& ctx, const store::EVPNEthernetSegment& seg) {
  auto tag = Exec(ctx,
                  "INSERT INTO evpn_ethernet_segment (as_id, esi, pe_addr, pe_device_id)\n"
                  "VALUES ($1::uuid, $2, $3::inet, $4::uuid)\n"
                  "ON CONFLICT (as_id, esi, pe_addr) DO UPDATE SET\n"
                  "  pe_device_id = COALESCE(EXCLUDED.pe_device_id, evpn_ethernet_segment.pe_device_id),\n"
                  "  last_seen = NOW()",
                  Args(seg.ASID, seg.ESI, seg.PEAddr, seg.PEDeviceID));
  if (!tag) return FailWrap(tag.error(), "upsert evpn segment");
  return Ok();
}

// Returns live and total observations of one PE under one RD, across all targets in the AS. An
// observation is live if the member is up and its instance is not stale: of three targets, with
// the member down at one and the instance stale at another, the result is {1, 3}.
Result<std::pair<int64_t, int64_t>> Store::CountEVPNMemberObservations(const Context& ctx,
                                                                       const std::string& as_id,
                                                                       const std::string& rd,
                                                                       const std::string& pe_addr) {
  auto rows = QueryRow(ctx,
                       "SELECT COUNT(*) FILTER (WHERE m.oper AND NOT i.stale), COUNT(*)\n"
                       "FROM evpn_member m JOIN evpn_instance i ON i.id = m.instance_id\n"
                       "WHERE i.as_id = $1::uuid AND i.rd = $2 AND m.pe_addr = $3::inet",
                       Args(as_id, rd, pe_addr));
  if (!rows) return FailWrap(rows.error(), "count evpn member observations");
  // An aggregate without GROUP BY returns a row even when nothing matches, so an unknown member
  // gives {0, 0} and not an error.
  int64_t live = 0, total = 0;
  if (auto st = rows->Scan(live, total); !st)
    return FailWrap(st.error(), "count evpn member observations");
  return std::make_pair(live, total);
}

// Sets or clears the stale mark on all instances seen by one target. Member rows are not changed,
// but CountEVPNMemberObservations stops counting them as live. last_seen is left alone, as this is
// no new sighting, and a later upsert clears the mark for its own instance.
Status Store::MarkEVPNStaleByTarget(const Context& ctx, const std::string& target_id, bool stale) {
  auto tag = Exec(ctx,
                  "UPDATE evpn_instance SET stale = $2, updated_at = NOW() WHERE target_id = $1::uuid",
                  Args(target_id, stale));
  if (!tag) return FailWrap(tag.error(), "mark evpn stale by target");
  return Ok();
}

}  // namespace lantix::store::postgres
