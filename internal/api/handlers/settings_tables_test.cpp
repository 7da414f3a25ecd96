/*
 * Pins the settings tables and ValidateSetting to literal expectations: first the size and
 * membership of the tables, then rows of key, value and the exact refusal text. A changed bound,
 * wording or number of validators shows up as a failure here.
 */
#include "internal/api/handlers/settings_tables.h"

#include <gtest/gtest.h>

namespace lantix::api::handlers {
namespace {

TEST(SettingValidators, Table) {
  // The exact count makes adding or removing a validator a deliberate step: this number has to
  // change with the table.
  EXPECT_EQ(settingValidators().size(), 34u);
  // This key is masked yet has no validator, which is why the last row below expects it to be
  // refused as unknown.
  EXPECT_FALSE(settingValidators().contains("snmp.default_community"));
  EXPECT_TRUE(maskedSettingKeys().contains("snmp.default_community"));
  EXPECT_EQ(roleLevels().at("admin"), 3);
  EXPECT_EQ(roleLevels().at("operator"), 1);

  struct Case {
    const char* key;
    const char* value;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"retention.events_days", "0", "invalid value for retention.events_days: must be between 1 and 365"},
      {"retention.events_days", "365", nullptr},
      {"retention.events_days", "+30", nullptr},
      {"retention.events_days", "30 ", "invalid value for retention.events_days: must be an integer"},
      {"retention.events_days", "3.5", "invalid value for retention.events_days: must be an integer"},
      {"security.max_login_attempts", "0", nullptr},
      {"security.min_password_length", "3", "invalid value for security.min_password_length: must be between 4 and 72"},
      {"topology.stale_retention_hours", "8760", nullptr},
      {"topology.stale_retention_hours", "8761", "invalid value for topology.stale_retention_hours: must be between 1 and 8760"},
      {"security.require_number", "True", "invalid value for security.require_number: must be 'true' or 'false'"},
      {"security.require_number", "1", "invalid value for security.require_number: must be 'true' or 'false'"},
      {"auth.external_url", "", nullptr},
      {"auth.external_url", "https://lantix.example.org/app", nullptr},
      {"auth.external_url", "ftp://lantix.example.org",
       "invalid value for auth.external_url: must be an absolute http(s) URL, e.g. https://lantix.example.com"},
      {"auth.external_url", "https://",
       "invalid value for auth.external_url: must be an absolute http(s) URL, e.g. https://lantix.example.com"},
      {"auth.mfa.required_roles", "admin, engineer", nullptr},
      {"auth.mfa.required_roles", "admin,,engineer",
       "invalid value for auth.mfa.required_roles: must be a comma-separated list of roles (admin, engineer, operator)"},
      {"auth.mfa.required_roles", "admin,root",
       "invalid value for auth.mfa.required_roles: must be a comma-separated list of roles (admin, engineer, operator)"},
      {"display.area_format", "Decimal", "invalid value for display.area_format: must be one of: dotted_quad, decimal"},
      {"auth.local_login", "admins_only", nullptr},
      {"snmp.default_community", "public", "unknown setting: snmp.default_community"},
  };
  // Numeric rows sit on the edges of their ranges: 365 days and 8760 hours pass, 0 days and 8761
  // hours do not.
  for (const auto& c : cases) {
    Status st = ValidateSetting(c.key, c.value);
    if (c.error) {
      // ASSERT leaves the test at the first value wrongly accepted, so error() is read only on a
      // refusal.
      ASSERT_FALSE(st) << c.key << "=" << c.value;
      EXPECT_EQ(st.error().message(), c.error);
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is not touched
      // for an accepted value.
      EXPECT_TRUE(st) << c.key << "=" << c.value << ": " << st.error().message();
    }
  }
}

}  // namespace
}  // namespace lantix::api::handlers
