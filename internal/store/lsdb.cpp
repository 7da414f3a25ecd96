/*
 * Turns link-state headers into JSON and back, and builds the text ID of an IS-IS LSP. For each
 * header type, to_json and from_json name the same keys in the same order, so a field written by
 * one is read by the other. A new field needs a line in both.
 */
#include "internal/store/lsdb.h"

#include <fmt/format.h>

#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Get;
using detail::Json;
using detail::PutOmitEmpty;

// Two hex digits are a minimum width: pseudonode 10 and fragment 255 end the text in ".0a-ff",
// while 256 would print as "100".
std::string ISISLSPHeader::LSPID() const {
  return fmt::format("{}.{:02x}-{:02x}", SystemID, PseudonodeID, Fragment);
}

void to_json(Json& j, const LSDBHeader& v) {
  // ordered_json keeps insertion order, so the lines below also set the key order of the output.
  j = Json::object();
  j["area_id"] = v.AreaID;
  j["lsa_type"] = v.LSAType;
  j["ls_id"] = v.LSID;
  j["adv_router"] = v.AdvRouter;
  j["seq_number"] = v.SeqNumber;
  j["ls_age"] = v.LSAge;
  j["checksum"] = v.Checksum;
  j["options"] = v.Options;
  PutOmitEmpty(j, "collector_id", v.CollectorID);
  j["first_seen"] = v.FirstSeen;
  j["updated_at"] = v.UpdatedAt;
}

void from_json(const Json& j, LSDBHeader& v) {
  Get(j, "area_id", v.AreaID);
  Get(j, "lsa_type", v.LSAType);
  Get(j, "ls_id", v.LSID);
  Get(j, "adv_router", v.AdvRouter);
  Get(j, "seq_number", v.SeqNumber);
  Get(j, "ls_age", v.LSAge);
  Get(j, "checksum", v.Checksum);
  Get(j, "options", v.Options);
  Get(j, "collector_id", v.CollectorID);
  Get(j, "first_seen", v.FirstSeen);
  Get(j, "updated_at", v.UpdatedAt);
}

void to_json(Json& j, const ISISLSPHeader& v) {
  j = Json::object();
  j["area_id"] = v.AreaID;
  j["system_id"] = v.SystemID;
  j["pseudonode_id"] = v.PseudonodeID;
  j["fragment"] = v.Fragment;
  j["seq_number"] = v.SeqNumber;
  j["remaining_lifetime"] = v.RemainingLifetime;
  j["checksum"] = v.Checksum;
  j["overload_bit"] = v.OverloadBit;
  j["attached_bit"] = v.AttachedBit;
  j["is_type_bits"] = v.IsTypeBits;
  // PDULength is the one optional member, so it is not assigned directly like the rest: an absent
  // length has no number to write.
  PutOmitEmpty(j, "pdu_length", v.PDULength);
  j["first_seen"] = v.FirstSeen;
  j["updated_at"] = v.UpdatedAt;
}

void from_json(const Json& j, ISISLSPHeader& v) {
  Get(j, "area_id", v.AreaID);
  Get(j, "system_id", v.SystemID);
  Get(j, "pseudonode_id", v.PseudonodeID);
  Get(j, "fragment", v.Fragment);
  Get(j, "seq_number", v.SeqNumber);
  Get(j, "remaining_lifetime", v.RemainingLifetime);
  Get(j, "checksum", v.Checksum);
  Get(j, "overload_bit", v.OverloadBit);
  Get(j, "attached_bit", v.AttachedBit);
  Get(j, "is_type_bits", v.IsTypeBits);
  Get(j, "pdu_length", v.PDULength);
  Get(j, "first_seen", v.FirstSeen);
  Get(j, "updated_at", v.UpdatedAt);
}

}  // namespace lantix::store
