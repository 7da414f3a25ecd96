// The global search box, the shared reading of free-text filters, and the binding of
// the administration endpoints.
#include <re2/re2.h>

#include <charconv>

#include "internal/api/handlers/admin_common.h"
#include "internal/iconrender/iconrender.h"

namespace lantix::api::handlers {

std::pair<std::string, std::string> Handler::parseSearchMode(const Request& req, std::string_view term) {
  std::string mode = "text";
  if (auto m = req.Query("search_mode"); m && *m == "regex") mode = "regex";
  bool negate = false;
  std::string t(term);
  if (!t.empty() && t.front() == '!') {
    negate = true;
    t.erase(0, 1);
  }
  if (mode == "regex" && !t.empty()) {
    // RE2 runs in linear time and has no recursion to exhaust: a pattern it cannot
    // compile is read as plain text.
    RE2::Options o;
    o.set_log_errors(false);
    RE2 re(t, o);
    if (!re.ok()) mode = "text";
  }
  if (negate) mode += "_negate";
  return {t, mode};
}

void Handler::GlobalSearch(Request& req, Response& res) {
  auto q = req.Query("q");
  if (!q || q->empty()) return writeError(res, 400, "q query parameter is required");
  if (admin::CharCount(*q) > 200) return writeError(res, 400, "q exceeds maximum length of 200 characters");
  int64_t limit = 10;
  if (auto l = req.Query("limit")) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(l->data(), l->data() + l->size(), v);
    if (ec == std::errc() && end == l->data() + l->size() && v >= 1 && v <= 50) limit = v;
  }
  auto r = store_.GlobalSearch(req.ctx, *q, limit);
  if (!r) return writeInternalError(res, r.error(), "global search");
  json j;
  to_json(j, *r);
  writeJSON(res, 200, j);
}

void Handler::BindAdministration(httpd::Bindings& b) {
  auto bind = [&](const char* name, void (Handler::*fn)(Request&, Response&)) {
    b[name] = [this, fn](Request& req, Response& res) { (this->*fn)(req, res); };
  };
  bind("UpdateNetwork", &Handler::UpdateNetwork);
  bind("DeleteNetwork", &Handler::DeleteNetwork);
  bind("CreateAS", &Handler::CreateAS);
  bind("UpdateAS", &Handler::UpdateAS);
  bind("DeleteAS", &Handler::DeleteAS);
  bind("CreateRoutingDomain", &Handler::CreateRoutingDomain);
  bind("UpdateRoutingDomain", &Handler::UpdateRoutingDomain);
  bind("DeleteRoutingDomain", &Handler::DeleteRoutingDomain);
  bind("CreateProtocolInstance", &Handler::CreateProtocolInstance);
  bind("UpdateProtocolInstance", &Handler::UpdateProtocolInstance);
  bind("DeleteProtocolInstance", &Handler::DeleteProtocolInstance);
  bind("CreateArea", &Handler::CreateArea);
  bind("UpdateArea", &Handler::UpdateArea);
  bind("DeleteArea", &Handler::DeleteArea);
  bind("GetSystemSettings", &Handler::GetSystemSettings);
  bind("UpdateSystemSettings", &Handler::UpdateSystemSettings);
  bind("RefreshDNS", &Handler::RefreshDNS);
  bind("GetMySettings", &Handler::GetMySettings);
  bind("UpdateMySettings", &Handler::UpdateMySettings);
  bind("CreateSRLG", &Handler::CreateSRLG);
  bind("ListSRLGs", &Handler::ListSRLGs);
  bind("ListSRLGsForSimulation", &Handler::ListSRLGsForSimulation);
  bind("GetSRLG", &Handler::GetSRLG);
  bind("UpdateSRLG", &Handler::UpdateSRLG);
  bind("DeleteSRLG", &Handler::DeleteSRLG);
  bind("ListSRLGMembers", &Handler::ListSRLGMembers);
  bind("CreateSNMPTarget", &Handler::CreateSNMPTarget);
  bind("ListSNMPTargets", &Handler::ListSNMPTargets);
  bind("ListDevicesWithoutSNMP", &Handler::ListDevicesWithoutSNMP);
  bind("AutoDiscoverSNMPTargets", &Handler::AutoDiscoverSNMPTargets);
  bind("GetSNMPTargetSummary", &Handler::GetSNMPTargetSummary);
  bind("GetSNMPTarget", &Handler::GetSNMPTarget);
  bind("UpdateSNMPTarget", &Handler::UpdateSNMPTarget);
  bind("ToggleSNMPTarget", &Handler::ToggleSNMPTarget);
  bind("DeleteSNMPTarget", &Handler::DeleteSNMPTarget);
  bind("TriggerSNMPDiscovery", &Handler::TriggerSNMPDiscovery);
  bind("CreateSNMPCredentialProfile", &Handler::CreateSNMPCredentialProfile);
  bind("ListSNMPCredentialProfiles", &Handler::ListSNMPCredentialProfiles);
  bind("GetSNMPCredentialProfile", &Handler::GetSNMPCredentialProfile);
  bind("UpdateSNMPCredentialProfile", &Handler::UpdateSNMPCredentialProfile);
  bind("DeleteSNMPCredentialProfile", &Handler::DeleteSNMPCredentialProfile);
  bind("GlobalSearch", &Handler::GlobalSearch);
  if (!opts_.icon_renderer) opts_.icon_renderer = std::make_shared<iconrender::Renderer>();
  bind("ListIconPacks", &Handler::ListIconPacks);
  bind("ListIconPackIcons", &Handler::ListIconPackIcons);
  bind("GetIconSVG", &Handler::GetIconSVG);
  bind("GetIconPNG", &Handler::GetIconPNG);
  bind("UpdateIconPackIcon", &Handler::UpdateIconPackIcon);
  bind("DuplicateIconPackIcon", &Handler::DuplicateIconPackIcon);
  bind("DeleteIconPack", &Handler::DeleteIconPack);
}

}  // namespace lantix::api::handlers
