/*
 * Maps a discovery configuration to SNMP client settings and builds an unconnected session from
 * them, passing on the first error.
 */
#include <fmt/format.h>

#include "internal/snmp/ospf_mib.h"
#include "internal/snmp/session.h"

namespace lantix::snmp {

Result<client::Settings> DiscoverySettings(std::string_view address, const DiscoveryConfig& cfg) {
  if (cfg.SNMPVersion != "v2c" && cfg.SNMPVersion != "v3") {
    return Fail(Code::kInvalid, fmt::format("unsupported SNMP version: {}", cfg.SNMPVersion));
  }
  store::SNMPTarget t;
  t.Hostname = std::string(address);
  t.Port = cfg.Port == 0 ? 161 : cfg.Port;
  t.Version = cfg.SNMPVersion;
  t.Community = cfg.Community;
  t.V3Config = cfg.V3Config;
  auto s = SNMPClientSettings(t, nullptr);
  if (!s) return std::unexpected(s.error());
  // Set after SNMPClientSettings, so these fixed discovery values replace whatever it chose; with
  // MaxOids 60, a Get of 130 OIDs takes three requests.
  s->Timeout = std::chrono::seconds(10);
  s->Retries = 2;
  s->MaxOids = 60;
  s->MaxRepetitions = 25;
  return s;
}

Result<std::unique_ptr<client::Session>> createDiscoveryClient(std::string_view address, const DiscoveryConfig& cfg) {
  auto s = DiscoverySettings(address, cfg);
  if (!s) return std::unexpected(s.error());
  return client::Session::New(std::move(*s));
}

}  // namespace lantix::snmp
