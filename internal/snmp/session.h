// Building the SNMP client of one polling target.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/snmp/client/client.h"
#include "internal/store/hierarchy.h"
#include "internal/store/snmp.h"

namespace lantix::snmp {

using client::AuthProtocol;
using client::PrivProtocol;
using client::SNMPClient;

// Protocol names are case-insensitive. An empty name keeps the default (MD5, DES);
// any other name not in the table is an Invalid error naming it, never a silent fallback
// to a weaker protocol.
Result<AuthProtocol> mapAuthProto(std::string_view text);
Result<PrivProtocol> mapPrivProto(std::string_view text);

// The client settings of a target. `network` is the device's network, absent when the
// device has none.
Result<client::Settings> SNMPClientSettings(const store::SNMPTarget& target, const store::Network* network);

// A configured, unconnected client for the target.
Result<std::unique_ptr<client::Session>> createSNMPClient(const store::SNMPTarget& target,
                                                          const store::Network* network);

}  // namespace lantix::snmp
