#include "internal/bus/payloads_bgp.h"

#include "internal/bus/json.h"
#include "internal/bus/payload_fields_json.h"
#include "internal/bus/payloads_bgp_fields.h"
#include "internal/bus/payloads_bgpls.h"
#include "internal/bus/payloads_events.h"

namespace lantix::bus {

namespace strict {

void ReadBase64Value(const Json& v, Bytes& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_string()) Mismatch(v, "base64 text");
  auto bytes = DecodeBase64(v.get_ref<const std::string&>());
  if (!bytes) throw FieldError("", bytes.error().message());
  out = std::move(*bytes);
}

void ReadBase64(const Json& j, const char* key, Bytes& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  try {
    ReadBase64Value(*it, out);
  } catch (const FieldError& e) {
    throw e.Under(key);
  }
}

void ReadBase64(const Json& j, const char* key, std::optional<Bytes>& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null()) {
    out.reset();
    return;
  }
  Bytes bytes;
  ReadBase64(j, key, bytes);
  out = std::move(bytes);
}

}  // namespace strict

// Every record's encoder and decoder walk its description (payloads_bgp_fields.h).
LANTIX_STRICT_FIELDS_JSON(BGPRIBUpdate)
LANTIX_STRICT_FIELDS_JSON(BGPRIBUpdateBatch)
LANTIX_STRICT_FIELDS_JSON(BGPPeerStateEvent)
LANTIX_STRICT_FIELDS_JSON(BGPRIBSyncEvent)
LANTIX_STRICT_FIELDS_JSON(BGPStatsEvent)
LANTIX_STRICT_FIELDS_JSON(SRv6ServiceEvent)
LANTIX_STRICT_FIELDS_JSON(EVPNRouteUpdate)
LANTIX_STRICT_FIELDS_JSON(EVPNRouteBatch)
LANTIX_STRICT_FIELDS_JSON(BGPLSSRCapabilityUpdate)
LANTIX_STRICT_FIELDS_JSON(BGPLSAdjSIDUpdate)
LANTIX_STRICT_FIELDS_JSON(BGPLSPrefixSIDUpdate)
LANTIX_STRICT_FIELDS_JSON(BGPLSObjectUpdate)
LANTIX_STRICT_FIELDS_JSON(BGPLSObjectBatch)
LANTIX_STRICT_FIELDS_JSON(BGPLSIngestReadyEvent)
LANTIX_STRICT_FIELDS_JSON(BGPPeerChange)
LANTIX_STRICT_FIELDS_JSON(BGPDiffEvent)

}  // namespace lantix::bus
