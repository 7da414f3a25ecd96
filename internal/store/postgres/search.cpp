// Global search: one free-text query matched as a literal substring against devices
// and interfaces, prefix matches first, with the field that matched named in each hit.
#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <string>

#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// The query as a literal inside a LIKE pattern: backslash (the database's default
// LIKE escape), "%" and "_" are escaped.
std::string EscapeLike(std::string_view q) {
  std::string out;
  // The eight spare bytes cover a few escapes without a new allocation; more of them just make the
  // string grow.
  out.reserve(q.size() + 8);
  for (char c : q) {
    // The backslash goes in front of the special character, so `50%_a` becomes `50\%\_a`. The
    // backslash itself must be in the set, or one typed by the user would escape whatever follows
    // it in the pattern.
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string FormatAddr(int family, const void* addr) {
  // INET6_ADDRSTRLEN is the longer of the two text sizes, so one buffer serves both families.
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, addr, buf, sizeof buf)) return {};
  return buf;
}

// An IPv4-mapped IPv6 address written as the IPv4 address it maps.
bool Unmap(const in6_addr& a6, in_addr& a4) {
  if (!IN6_IS_ADDR_V4MAPPED(&a6)) return false;
  // A mapped address has the form ::ffff:a.b.c.d, with the IPv4 part in the last 4 of its 16
  // bytes. Both sides are in network byte order, so a plain copy is enough.
  std::memcpy(&a4, a6.s6_addr + 12, 4);
  return true;
}

void ClearHostBits(unsigned char* bytes, size_t len, int prefix) {
  for (size_t i = 0; i < len; ++i) {
    // The number of prefix bits left for this byte: 8 or more means the byte stays whole, 0 or
    // less means it lies entirely in the host part.
    int keep = prefix - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    bytes[i] &= keep <= 0 ? 0 : static_cast<unsigned char>(0xFF << (8 - keep));
  }
}

std::optional<int> ParsePrefixLength(std::string_view s, int max) {
  // At most three digits keeps `v` at 999 or less, so the sum below cannot overflow. Signs and
  // spaces fail the digit test, while leading zeros pass: "024" is 24.
  if (s.empty() || s.size() > 3) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// The network a query names: a CIDR prefix with its host bits cleared, or one
// address as a host network (/32, /128); none for anything else.
std::optional<std::string> AddressForm(const std::string& q) {
  auto slash = q.find('/');
  // Without a slash `find` returns npos, and `substr` then takes the whole query.
  const std::string addr = q.substr(0, slash);
  in_addr a4{};
  in6_addr a6{};
  if (slash != std::string::npos) {
    const std::string_view len_text = std::string_view(q).substr(slash + 1);
    // inet_pton accepts only complete numeric addresses, so a host name or a partial address such
    // as "10.1" falls through both attempts and yields no network.
    if (inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
      auto len = ParsePrefixLength(len_text, 32);
      if (!len) return std::nullopt;
      ClearHostBits(reinterpret_cast<unsigned char*>(&a4), 4, *len);
      return FormatAddr(AF_INET, &a4) + "/" + std::to_string(*len);
    }
    if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
      auto len = ParsePrefixLength(len_text, 128);
      if (!len) return std::nullopt;
      ClearHostBits(a6.s6_addr, 16, *len);
      return FormatAddr(AF_INET6, &a6) + "/" + std::to_string(*len);
    }
    return std::nullopt;
  }
  if (inet_pton(AF_INET, addr.c_str(), &a4) == 1) return FormatAddr(AF_INET, &a4) + "/32";
  if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
    if (Unmap(a6, a4)) return FormatAddr(AF_INET, &a4) + "/32";
    return FormatAddr(AF_INET6, &a6) + "/128";
  }
  return std::nullopt;
}

// $1 = contains pattern, $2 = prefix pattern, $3 = limit.
constexpr std::string_view kDeviceSearchSQL =
    "SELECT d.id::text, host(d.router_id), COALESCE(d.system_id, ''), COALESCE(d.hostname, ''), "
    "COALESCE(d.dns_name, ''), COALESCE(d.vendor, ''), COALESCE(d.device_type, 'unknown'), "
    "COALESCE(d.model, ''), COALESCE(d.platform, ''), COALESCE(d.software_version, ''), "
    "CASE WHEN COALESCE(d.hostname, '') ILIKE $2 THEN 'hostname' "
    "WHEN COALESCE(d.dns_name, '') ILIKE $2 THEN 'dns_name' "
    "WHEN host(d.router_id) ILIKE $2 THEN 'router_id' "
    "WHEN COALESCE(d.system_id, '') ILIKE $2 THEN 'system_id' "
    "WHEN COALESCE(d.vendor, '') ILIKE $2 THEN 'vendor' "
    "WHEN COALESCE(d.model, '') ILIKE $2 THEN 'model' "
    "WHEN COALESCE(d.platform, '') ILIKE $2 THEN 'platform' "
    "WHEN COALESCE(d.software_version, '') ILIKE $2 THEN 'software_version' "
    "ELSE 'hostname' END "
    "FROM device d "
    "WHERE COALESCE(d.hostname, '') ILIKE $1 OR COALESCE(d.dns_name, '') ILIKE $1 "
    "OR host(d.router_id) ILIKE $1 OR COALESCE(d.system_id, '') ILIKE $1 "
    "OR COALESCE(d.vendor, '') ILIKE $1 OR COALESCE(d.model, '') ILIKE $1 "
    "OR COALESCE(d.platform, '') ILIKE $1 OR COALESCE(d.software_version, '') ILIKE $1 "
    "ORDER BY CASE WHEN COALESCE(d.hostname, '') ILIKE $2 OR COALESCE(d.dns_name, '') ILIKE $2 "
    "OR host(d.router_id) ILIKE $2 OR COALESCE(d.system_id, '') ILIKE $2 THEN 0 ELSE 1 END, "
    "COALESCE(d.hostname, host(d.router_id)) "
    "LIMIT $3::bigint";

// $1 = contains pattern, $2 = prefix pattern, $3 = limit, $4 = the query's network or NULL.
constexpr std::string_view kInterfaceSearchSQL =
    "SELECT i.id::text, i.device_id::text, COALESCE(i.area_id::text, ''), "
    "COALESCE(host(i.ip_address), ''), COALESCE(i.if_name, ''), COALESCE(i.if_descr, ''), "
    "COALESCE(i.if_alias, ''), i.speed_mbps, host(d.router_id), COALESCE(d.hostname, ''), "
    "CASE WHEN COALESCE(i.if_alias, '') ILIKE $2 THEN 'if_alias' "
    "WHEN COALESCE(i.if_name, '') ILIKE $2 THEN 'if_name' "
    "WHEN COALESCE(i.if_descr, '') ILIKE $2 THEN 'if_descr' "
    "WHEN COALESCE(host(i.ip_address), '') ILIKE $2 THEN 'ip_address' "
    "ELSE 'if_alias' END "
    "FROM interface i JOIN device d ON d.id = i.device_id "
    "WHERE COALESCE(i.if_alias, '') ILIKE $1 OR COALESCE(i.if_name, '') ILIKE $1 "
    "OR COALESCE(i.if_descr, '') ILIKE $1 OR COALESCE(host(i.ip_address), '') ILIKE $1 "
    "OR ($4::inet IS NOT NULL AND i.ip_address <<= $4::inet) "
    "ORDER BY CASE WHEN COALESCE(i.if_alias, '') ILIKE $2 OR COALESCE(i.if_name, '') ILIKE $2 "
    "THEN 0 ELSE 1 END, COALESCE(i.if_name, host(i.ip_address)) "
    "LIMIT $3::bigint";

}  // namespace

// Runs two independent statements, devices then interfaces. The limit applies to each, so a limit
// of 50 can return up to 100 hits. If either statement or a row scan fails, the whole call fails
// and hits already gathered are dropped.
Result<SearchResults> Store::GlobalSearch(const Context& ctx, const std::string& query,
                                          int64_t limit) {
  const std::string escaped = EscapeLike(query);
  // The wildcards are added after escaping, so they are the only active ones in the pattern. An
  // empty query gives "%%" and "%", which match every row because the searched columns are
  // coalesced to text.
  const std::string contains = "%" + escaped + "%";
  const std::string prefix = escaped + "%";
  SearchResults out;

  auto devices = Query(ctx, kDeviceSearchSQL, Args(contains, prefix, limit));
  if (!devices) return FailWrap(devices.error(), "global search devices");
  out.Devices.reserve(devices->size());
  for (Row row : *devices) {
    DeviceSearchResult d;
    // The targets follow the SELECT list of the device statement; a column added there needs its
    // target at the same place here. MatchField comes last and is computed by the database.
    if (auto st = row.Scan(d.ID, d.RouterID, d.SystemID, d.Hostname, d.DNSName, d.Vendor,
                           d.DeviceType, d.Model, d.Platform, d.SoftwareVersion, d.MatchField);
        !st)
      return FailWrap(st.error(), "scan device search result");
    out.Devices.push_back(std::move(d));
  }

  Args args(contains, prefix, limit);
  // Must be added fourth, as the statement reads it as $4. It is derived from the raw query, not
  // from the escaped pattern. For text that names no network the statement expects NULL, and its
  // `IS NOT NULL` test then leaves only the text conditions.
  args.Add(AddressForm(query));
  auto ifaces = Query(ctx, kInterfaceSearchSQL, args);
  if (!ifaces) return FailWrap(ifaces.error(), "global search interfaces");
  out.Interfaces.reserve(ifaces->size());
  for (Row row : *ifaces) {
    InterfaceSearchResult i;
    // A hit found by network alone, or by text inside a field only, matches no prefix branch of
    // the CASE and reports `if_alias`. MatchField is thus a default in that case, not proof that
    // the alias matched.
    if (auto st = row.Scan(i.ID, i.DeviceID, i.AreaID, i.IPAddress, i.IfName, i.IfDescr, i.IfAlias,
                           i.SpeedMbps, i.DeviceRouterID, i.DeviceHostname, i.MatchField);
        !st)
      return FailWrap(st.error(), "scan interface search result");
    out.Interfaces.push_back(std::move(i));
  }
  return out;
}

}  // namespace lantix::store::postgres
