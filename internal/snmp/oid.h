// Numeric OID text helpers and the typed column callbacks of table walks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/snmp/client/client.h"

namespace lantix::snmp {

// Status of nextOIDComponent.
inline constexpr int kOIDEnd = 0;
inline constexpr int kOIDComponent = 1;
inline constexpr int kOIDMalformed = 2;

// Reads one component at `pos` (one leading "." is skipped): (value, next position,
// status). No digit, or a value above 4294967295, is malformed.
std::tuple<uint32_t, size_t, int> nextOIDComponent(std::string_view text, size_t pos);

// -1, 0 or 1 in numeric component order; texts with a malformed component compare as
// plain byte strings.
int oidNumericCompare(std::string_view a, std::string_view b);

// The index after "column." read as one decimal integer; 0 when the name is not under
// the column or the rest is not a plain integer (a multi-part index such as "5.1").
int64_t extractIfIndex(std::string_view name, std::string_view column);

// Row callbacks filling index → value maps. Rows with an index of 0 or below, or
// without a value of the right form, are skipped; a later row overwrites an earlier one.
client::WalkFunc walkIntTableFunc(std::string column, std::map<int64_t, int64_t>* out);
client::WalkFunc walkStringTableFunc(std::string column, std::map<int64_t, std::string>* out);

// Text of an SNMP value: bytes as they are, an OBJECT IDENTIFIER as its dotted text,
// anything else empty. NUL characters and invalid UTF-8 sequences are dropped.
std::string snmpString(const client::Value& v);

}  // namespace lantix::snmp
