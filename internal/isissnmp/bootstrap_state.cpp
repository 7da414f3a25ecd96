/*
 * Converts a bootstrap record to JSON and back. The encoder leaves out optional members that are
 * empty, zero or false, and the decoder gives a missing one the same default, so the two agree
 * without a marker for "not set". Decoding is all or nothing: the first member it refuses ends it
 * with a kInvalid or wrapped parse error, and no partial record is returned.
 */
#include "internal/isissnmp/bootstrap_state.h"

#include <fmt/format.h>

namespace lantix::isissnmp {

using nlohmann::json;

namespace {

// An absent key and a JSON null both succeed with an empty optional; a non-string, or a string
// that does not parse, is an error. The contains test has to come first because operator[] on a
// const json requires the key to exist.
Result<std::optional<Time>> timeAt(const json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return std::optional<Time>();
  if (!j[key].is_string()) return Fail(Code::kInvalid, fmt::format("bootstrap {}: not a time", key));
  auto t = ParseRFC3339(j[key].get<std::string>());
  if (!t) return FailWrap(t.error(), fmt::format("bootstrap {}", key));
  return std::optional<Time>(*t);
}

}  // namespace

json EncodeISISBootstrapState(const ISISBootstrapState& s) {
  json j = {{"generation_id", s.GenerationID}, {"phase", s.Phase}};
  if (s.HandoffStartedAt) j["handoff_started_at"] = FormatRFC3339(*s.HandoffStartedAt);
  if (!s.DesiredAreas.empty()) j["desired_areas"] = s.DesiredAreas;
  for (const auto& [area, c] : s.Children) {
    json cj = {{"area", c.Area}};
    if (!c.AreaID.empty()) cj["area_id"] = c.AreaID;
    if (!c.ConfigID.empty()) cj["config_id"] = c.ConfigID;
    if (c.ConfigVersion != 0) cj["config_version"] = c.ConfigVersion;
    if (!c.Target.empty()) cj["target"] = c.Target;
    if (!c.TargetSource.empty()) cj["target_source"] = c.TargetSource;
    if (!c.ManagementSource.empty()) cj["management_source"] = c.ManagementSource;
    if (c.Acked) cj["acked"] = true;
    if (c.AckedAt) cj["acked_at"] = FormatRFC3339(*c.AckedAt);
    // A child with zero failures and no next attempt gets no "retry" key; the decoder then leaves
    // Retry at its defaults.
    if (c.Retry.Failures != 0 || c.Retry.NextAttemptAt) {
      json r = json::object();
      if (c.Retry.Failures != 0) r["failures"] = c.Retry.Failures;
      if (c.Retry.NextAttemptAt) r["next_attempt_at"] = FormatRFC3339(*c.Retry.NextAttemptAt);
      cj["retry"] = r;
    }
    j["children"][area] = cj;
  }
  return j;
}

Result<ISISBootstrapState> DecodeISISBootstrapState(const json& j) {
  if (!j.is_object()) return Fail(Code::kInvalid, "bootstrap state is not an object");
  ISISBootstrapState s;
  // value() and get() throw on a wrong type, for example a string in "desired_areas". The handler
  // below turns that into a Result, so callers see one kind of failure.
  try {
    s.GenerationID = j.value("generation_id", "");
    s.Phase = j.value("phase", "");
    auto h = timeAt(j, "handoff_started_at");
    if (!h) return Fail(h.error());
    s.HandoffStartedAt = *h;
    if (j.contains("desired_areas")) s.DesiredAreas = j["desired_areas"].get<std::vector<std::string>>();
    if (j.contains("children")) {
      if (!j["children"].is_object()) return Fail(Code::kInvalid, "bootstrap children is not an object");
      for (const auto& [area, cj] : j["children"].items()) {
        if (!cj.is_object()) return Fail(Code::kInvalid, fmt::format("bootstrap child {} is not an object", area));
        ISISBootstrapChildState c;
        // The map key stands in when the child does not name its own area.
        c.Area = cj.value("area", area);
        c.AreaID = cj.value("area_id", "");
        c.ConfigID = cj.value("config_id", "");
        c.ConfigVersion = cj.value("config_version", int64_t{0});
        c.Target = cj.value("target", "");
        c.TargetSource = cj.value("target_source", "");
        c.ManagementSource = cj.value("management_source", "");
        c.Acked = cj.value("acked", false);
        auto at = timeAt(cj, "acked_at");
        if (!at) return Fail(at.error());
        c.AckedAt = *at;
        // A "retry" that is not an object is passed over, whereas "children" of the wrong type
        // fails the decode.
        if (cj.contains("retry") && cj["retry"].is_object()) {
          c.Retry.Failures = cj["retry"].value("failures", 0);
          auto n = timeAt(cj["retry"], "next_attempt_at");
          if (!n) return Fail(n.error());
          c.Retry.NextAttemptAt = *n;
        }
        s.Children[area] = std::move(c);
      }
    }
  } catch (const json::exception& e) {
    return Fail(Code::kInvalid, fmt::format("bootstrap state: {}", e.what()));
  }
  return s;
}

}  // namespace lantix::isissnmp
