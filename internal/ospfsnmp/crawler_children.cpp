// The crawler's effects outside the bus: its saved state, the SNMP targets of the
// routers it found, and the child collectors that take its areas over.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "internal/ospfsnmp/collector.h"
#include "internal/ospfsnmp/crawler.h"

namespace lantix::ospfsnmp {

namespace lg = logging;

namespace {

std::string TextAt(const nlohmann::json& doc, const char* obj, const char* key) {
  if (!doc.is_object() || !doc.contains(obj) || !doc[obj].is_object()) return "";
  const auto& o = doc[obj];
  if (!o.contains(key) || !o[key].is_string()) return "";
  return o[key].get<std::string>();
}

using scopedArea = std::tuple<std::string, std::string, std::string, std::string>;  // proto, pid, af, area

}  // namespace

store::HierarchySpec Crawler::hierarchyFor(const std::string& area) const {
  return store::HierarchySpec{.NetworkName = cfg_.Network, .ASN = cfg_.ASN, .DomainName = cfg_.Domain,
                              .DomainType = "global", .Protocol = cfg_.Protocol, .ProcessID = cfg_.ProcessID,
                              .AddressFamily = cfg_.AddressFamily, .AreaID = area, .AreaType = "normal"};
}

void Crawler::saveState(const Context& ctx) {
  // Once the parent's crawl is off its state is the empty object, and stays so: the
  // parent restarts as a single-router collector with nothing of the crawl to restore.
  if (cfg_.ConfigID.empty() || !st_ || crawlHandedOver_) return;
  CollectorState s;
  {
    std::lock_guard l(mu_);
    if (areaSpfRuns_.empty() && areaSource_.empty()) return;
    s.Version = kCollectorStateVersion;
    s.SPFRuns = areaSpfRuns_;
    s.AreaSource = areaSource_;
    s.TopoHash = topoHash_;
    s.ConfigVersion = cfg_.ConfigVersion;
    s.CrawlUnprobed = unprobedABRs_;
    s.CrawlStall = crawlStall_;
  }
  if (auto st = st_->SaveCollectorState(ctx, cfg_.ConfigID, EncodeCollectorState(s)); !st) {
    log_.Warn("failed to save crawler state", {lg::Err(st.error())});
  }
}

void Crawler::autoCreateSNMPTargets(const Context& ctx) {
  if (st_ && createMissingSNMPTargets(ctx, *st_, cfg_, hierarchyFor("0.0.0.0"), log_)) snmpTargetsSynced_ = true;
}

Status Crawler::spawnChildCollectors(const Context& ctx, bool disable_parent) {
  auto parent = st_->GetCollectorConfig(ctx, cfg_.ConfigID);
  if (!parent) return FailWrap(parent.error(), "get parent config");
  const nlohmann::json& doc = parent->Config;
  std::map<std::string, std::string> sources;
  {
    std::lock_guard l(mu_);
    sources = areaSource_;
  }
  // The parent keeps the areas it reads itself: its configured area, or, when it has
  // none, every area read from its own target (the backbone too when the seed is in
  // it). Every other area is handed to a child, the backbone included when it was
  // read from another ABR.
  std::set<std::string> own;
  if (std::string area = TextAt(doc, "hierarchy", "area"); !area.empty()) {
    own.insert(area);
  } else {
    for (const auto& [area, src] : sources) {
      if (src == cfg_.TargetIP) own.insert(area);
    }
  }
  std::set<scopedArea> covered;
  if (auto all = st_->ListCollectorConfigs(ctx, true); all) {
    for (const auto& c : *all) {
      const nlohmann::json& d = c.Config;
      std::string area = TextAt(d, "hierarchy", "area");
      if (area.empty()) continue;
      covered.insert({TextAt(d, "hierarchy", "protocol"), TextAt(d, "hierarchy", "process_id"),
                      TextAt(d, "hierarchy", "address_family"), area});
    }
  }
  int created = 0;
  for (const auto& [area, source] : sources) {
    if (own.contains(area)) continue;
    if (covered.contains({cfg_.Protocol, cfg_.ProcessID, cfg_.AddressFamily, area})) {
      log_.Debug("area already covered by existing collector, skipping", {lg::String("area", area)});
      continue;
    }
    std::string name = fmt::format("snmp-{}-{}-{}-area-{}", source, cfg_.Protocol, cfg_.AddressFamily, area);
    if (auto existing = st_->GetCollectorConfigByName(ctx, name); existing) {
      log_.Debug("child collector already exists, skipping", {lg::String("name", name)});
      continue;
    }
    store::CollectorConfig child;
    child.Name = name;
    child.Description = fmt::format("ABR-discovered area {} via {}", area, source);
    child.Config = JSONValue(cloneSNMPConfig(doc, area, source));
    child.Enabled = true;
    child.Status = "pending";
    auto st = st_->WithTx(ctx, [&](store::Store& tx) -> Status {
      auto h = tx.EnsureHierarchy(ctx, hierarchyFor(area));
      if (!h) return std::unexpected(h.error());
      child.AreaID = h->AreaID;
      return tx.CreateCollectorConfig(ctx, child);
    });
    if (!st) {
      log_.Warn("failed to create child collector", {lg::Err(st.error()), lg::String("name", name)});
      continue;
    }
    ++created;
    log_.Info("created child collector for ABR-discovered area",
              {lg::String("name", name), lg::String("area", area), lg::String("target", source)});
  }
  if (disable_parent) {
    bool stored_true = doc.is_object() && doc.contains("snmp") && doc["snmp"].is_object() &&
                       doc["snmp"].contains("crawl_abrs") && doc["snmp"]["crawl_abrs"].is_boolean() &&
                       doc["snmp"]["crawl_abrs"].get<bool>();
    if (created == 0 && !stored_true) return Ok();
    if (auto st = disableParentCrawl(ctx, *parent); !st) return FailWrap(st.error(), "disable parent crawl");
    log_.Info("spawned child collectors, parent crawl disabled", {lg::Int("children_created", created)});
  } else if (created > 0) {
    log_.Info("spawned child collectors, crawl stays enabled (unprobed ABRs remain)",
              {lg::Int("children_created", created)});
  }
  return Ok();
}

Status Crawler::disableParentCrawl(const Context& ctx, store::CollectorConfig parent) {
  nlohmann::json& doc = parent.Config;
  if (doc.is_object() && doc.contains("snmp") && doc["snmp"].is_object()) doc["snmp"]["crawl_abrs"] = false;
  auto st = st_->WithTx(ctx, [&](store::Store& tx) -> Status {
    if (auto st = tx.UpdateCollectorConfig(ctx, parent); !st) return FailWrap(st.error(), "update parent config");
    return tx.SaveCollectorState(ctx, parent.ID, "{}");
  });
  if (st) crawlHandedOver_ = true;
  return st;
}

}  // namespace lantix::ospfsnmp
