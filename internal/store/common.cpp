/*
 * Turns the settings table into administrative distances: GetADConfig starts from the ADConfig
 * defaults, and ApplyDistance overwrites a field only when its setting parses completely and lies
 * in range.
 */
#include "internal/store/common.h"

#include <charconv>
#include <string_view>

namespace lantix::store {
namespace {

// A decimal integer with an optional sign and nothing else around it.
bool ParseDecimal(std::string_view text, long long& out) {
  // std::from_chars accepts a minus but no plus, so "+100" needs its sign removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // Requiring ptr == end refuses "12x"; a number too large for long long sets ec.
  return ec == std::errc() && ptr == end;
}

void ApplyDistance(const std::map<std::string, std::string>& settings, const char* key, int& field) {
  auto it = settings.find(key);
  if (it == settings.end()) return;
  long long v = 0;
  // The range is checked before the cast, so a large value cannot wrap into a valid distance.
  if (ParseDecimal(it->second, v) && v >= 1 && v <= 255) field = static_cast<int>(v);
}

}  // namespace

ADConfig GetADConfig(const std::map<std::string, std::string>& settings) {
  ADConfig cfg;
  ApplyDistance(settings, kSettingADOSPFv2, cfg.OSPFv2);
  ApplyDistance(settings, kSettingADOSPFv3, cfg.OSPFv3);
  ApplyDistance(settings, kSettingADISIS, cfg.ISIS);
  ApplyDistance(settings, kSettingADEBGP, cfg.EBGP);
  ApplyDistance(settings, kSettingADIBGP, cfg.IBGP);
  ApplyDistance(settings, kSettingADEIGRP, cfg.EIGRP);
  ApplyDistance(settings, kSettingADEIGRPExternal, cfg.EIGRPExternal);
  return cfg;
}

}  // namespace lantix::store
