// The operations endpoints over HTTP against a real PostgreSQL, nats-server and curl:
// validation tables of rules, windows and channels, paging, alerts with names and
// scope labels, single and group actions with their notices on "lantix.alerts",
// suppressions, incidents, masked secrets, and the test sends to a webhook receiver in
// a network namespace and to aiosmtpd.
#include <arpa/inet.h>
#include <poll.h>

#include <atomic>
#include <set>
#include <thread>
#include <tuple>

#include "internal/alert/alert_test_support.h"
#include "internal/api/admin_http_fixture.h"
#include "internal/api/handlers/operations_handler.h"
#include "internal/bus/payloads_events.h"
#include "internal/mail/destinations.h"
#include "internal/store/alerts.h"
#include "internal/store/events.h"

namespace lantix::api {
namespace {

using handlers::OperationsHandler;

// Reads an expected text from the operations folder of the test data. Callers compare it byte for
// byte, and the JSON ones against dump(2) plus "\n", so a golden JSON file needs an indent of two
// and a final newline.
std::string Golden(const std::string& name) {
  return ReadFile(std::string(LANTIX_API_TESTDATA) + "/operations/" + name);
}

// Calls made without a token act with rights the operator token lacks: the operator gets 403 where
// the default caller gets 201 or 204. Tests pass &s_->operator_token just where the role matters.
class Operations : public AdminHTTP {
 protected:
  // Goes through the API, so the name, event type and scope must pass the same checks as a
  // client's. The check is EXPECT because a function that returns a value cannot use ASSERT; after
  // a refusal the caller may get an empty ID and later steps fail as well.
  static std::string Rule(const std::string& name, const std::string& scope, const std::string& event = "link_state_changed") {
    auto r = Call("POST", "/alerts/rules", {{"name", name}, {"event_type", event}, {"scope_id", scope}});
    EXPECT_EQ(r.status, 201) << r.raw;
    return r.body.value("id", "");
  }
  // Writes the alert straight into the store, in state "firing", without an event or rule
  // evaluation behind it. Area and router stay unset unless given, which is how the tests get an
  // alert with no names or labels to look up.
  static store::AlertInstance Seed(const std::string& rule, const std::string& entity, const std::string& corr,
                                   std::optional<std::string> area = {}, std::optional<std::string> router = {}) {
    store::AlertInstance i;
    i.RuleID = rule;
    i.AreaID = std::move(area);
    i.RouterID = std::move(router);
    i.Severity = "critical";
    i.Status = "firing";
    i.Summary = "link " + entity + " down";
    i.Detail = nlohmann::json{{"new_state", "down"}};
    i.EntityKey = entity;
    i.CorrelationKey = corr;
    // Two things can go wrong here, an error and a false answer, and both count as a failed seed.
    // Tests rely on the ID that the call leaves in i, so the object is returned after the call and
    // not built anew.
    auto ok = DB().CreateAlertInstance(bg, i);
    EXPECT_TRUE(ok && *ok);
    return i;
  }
  // A well-formed UUID for rules whose scope need not point at anything the test created. It
  // satisfies the "scope_id must be a UUID" check and nothing in these tests looks the scope up.
  static const std::string& Zero() {
    static const std::string z = "00000000-0000-0000-0000-0000000000aa";
    return z;
  }
};

// ---- alert rules ----

TEST_F(Operations, RuleCreationChecksInOrder) {
  // Each refused body gets one message, that of the first check to fail. Rows with several faults
  // fix the order: a missing scope_id is reported although the name has 300 bytes and the type is
  // "*", and a bad event type is reported before a bad severity.
  const std::string scope = Zero();
  std::string e_acute;
  // The limit counts bytes, not characters: these 200 characters make 400 bytes and are refused,
  // although 200 would be under the limit of 255.
  for (int i = 0; i < 200; ++i) e_acute += "\xc3\xa9";  // 200 characters, 400 bytes
  // An empty message means that just the status is compared, which is the case for the accepted
  // rows. The label in what is printed when a row fails.
  struct Case {
    const char* what;
    json body;
    int status;
    std::string message;
  } cases[] = {
      {"missing event type", {{"name", "a"}, {"scope_id", scope}}, 400, "name, event_type, and scope_id are required"},
      {"required before length and type", {{"name", std::string(300, 'n')}, {"event_type", "*"}}, 400,
       "name, event_type, and scope_id are required"},
      {"255 bytes", {{"name", std::string(254, 'a') + "1"}, {"event_type", "link_state_changed"}, {"scope_id", scope}},
       201, ""},
      {"256 bytes", {{"name", std::string(256, 'a')}, {"event_type", "link_state_changed"}, {"scope_id", scope}}, 400,
       "name exceeds maximum length"},
      {"200 two-byte characters", {{"name", e_acute}, {"event_type", "link_state_changed"}, {"scope_id", scope}}, 400,
       "name exceeds maximum length"},
      {"description 2001 bytes",
       {{"name", Unique("r")}, {"description", std::string(2001, 'd')}, {"event_type", "link_added"}, {"scope_id", scope}},
       400, "description exceeds maximum length"},
      {"glob", {{"name", Unique("r")}, {"event_type", "link_*"}, {"scope_id", scope}}, 201, ""},
      {"two-byte glob", {{"name", Unique("r")}, {"event_type", "x*"}, {"scope_id", scope}}, 201, ""},
      {"lone star", {{"name", Unique("r")}, {"event_type", "*"}, {"scope_id", scope}}, 400,
       "unknown event_type: * (use a documented event type, or a 'prefix*' glob)"},
      {"prefix without star", {{"name", Unique("r")}, {"event_type", "link_"}, {"scope_id", scope}}, 400,
       "unknown event_type: link_ (use a documented event type, or a 'prefix*' glob)"},
      {"event type before severity",
       {{"name", Unique("r")}, {"event_type", "Link_added"}, {"severity", "bad"}, {"scope_id", scope}}, 400,
       "unknown event_type: Link_added (use a documented event type, or a 'prefix*' glob)"},
      {"severity exact", {{"name", Unique("r")}, {"event_type", "link_added"}, {"severity", "Warning"}, {"scope_id", scope}},
       400, "severity must be one of info, warning, critical"},
      {"scope type exact", {{"name", Unique("r")}, {"event_type", "link_added"}, {"scope_type", "Area"}, {"scope_id", scope}},
       400, "scope_type must be one of area, protocol_instance, routing_domain, network"},
      {"wrong JSON type", {{"name", Unique("r")}, {"event_type", "link_added"}, {"enabled", "yes"}, {"scope_id", scope}},
       400, "invalid request body"},
      {"LF in the name", {{"name", "a\nb"}, {"event_type", "link_added"}, {"scope_id", scope}}, 400,
       "name must not contain CR, LF or NUL characters"},
      {"scope that is no UUID", {{"name", Unique("r")}, {"event_type", "link_added"}, {"scope_id", "area-1"}}, 400,
       "scope_id must be a UUID"},
  };
  // Rows that answer 201 leave their rule in the database. Two of them use Unique names, and the
  // 255-byte name occurs once in the table, so no row fails as a duplicate of another.
  for (const auto& c : cases) {
    auto r = Call("POST", "/alerts/rules", c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message) << c.what;
    }
  }
  // Shows that the refused name "a\nb" was not stored; % in LIKE matches a line feed too. The
  // accepted 255-byte name also starts with "a" but ends in "1", so it does not match. A new
  // accepted row whose name starts with "a" and ends in "b" would break this count.
  EXPECT_EQ(One("SELECT count(*)::text FROM alert_rule WHERE name LIKE 'a%b'"), "0");
}

TEST_F(Operations, RuleDefaultsUpdateToggleAndBindings) {
  const std::string scope = Zero();
  // Leaves out severity, scope type, enabled and condition to get their defaults, and gives a
  // negative cooldown, which creation replaces by 300 instead of refusing it.
  auto created = Call("POST", "/alerts/rules",
                      {{"name", Unique("rule")}, {"event_type", "link_state_changed"}, {"scope_id", scope}, {"cooldown_secs", -5}});
  ASSERT_EQ(created.status, 201) << created.raw;
  EXPECT_EQ(created.body["severity"], "warning");
  EXPECT_EQ(created.body["scope_type"], "area");
  EXPECT_EQ(created.body["cooldown_secs"], 300);
  EXPECT_EQ(created.body["enabled"], true);
  EXPECT_EQ(created.body["condition"], json::object());
  const std::string id = created.body["id"];

  // Same name with another event type: the name alone decides that it is a duplicate.
  auto dup = Call("POST", "/alerts/rules", {{"name", created.body["name"]}, {"event_type", "link_added"}, {"scope_id", scope}});
  EXPECT_EQ(dup.status, 409) << dup.raw;

  // Zero is a real value on update and is kept. The defaults of creation are not applied again, so
  // 0 does not turn into 300.
  auto upd = Call("PUT", "/alerts/rules/" + id, {{"cooldown_secs", 0}, {"severity", "critical"}});
  ASSERT_EQ(upd.status, 200) << upd.raw;
  EXPECT_EQ(upd.body["cooldown_secs"], 0);
  // The answer is the stored record, whose update time moved.
  EXPECT_EQ(upd.body["updated_at"], Call("GET", "/alerts/rules/" + id).body["updated_at"]);
  // An answer built from the record as it was read before the update would still carry the time of
  // creation and fail here.
  EXPECT_NE(upd.body["updated_at"], created.body["updated_at"]);
  // An empty object is a valid update that changes none of the fields, so the severity set just
  // before survives.
  auto same = Call("PUT", "/alerts/rules/" + id, json::object());
  EXPECT_EQ(same.status, 200) << same.raw;
  EXPECT_EQ(same.body["severity"], "critical");
  // The exact spelling is required on update as on creation. The GET after it shows that a refused
  // update left the stored severity alone.
  auto refused = Call("PUT", "/alerts/rules/" + id, {{"severity", "Critical"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Call("GET", "/alerts/rules/" + id).body["severity"], "critical");

  // Toggle takes no body and flips the stored value, under POST and PUT alike: enabled goes from
  // true to false with the first call and back to true with the second. Each call leaves its own
  // audit row, hence the "2" below.
  auto t1 = Call("POST", "/alerts/rules/" + id + "/toggle");
  auto t2 = Call("PUT", "/alerts/rules/" + id + "/toggle");
  EXPECT_EQ(t1.body["enabled"], false);
  EXPECT_EQ(t2.body["enabled"], true);
  EXPECT_EQ(One("SELECT count(*)::text FROM audit_log WHERE entity_id = $1 AND action = 'toggle'",
                store::postgres::Args(id)),
            "2");

  // The bindings need the ID of a channel that exists. Nothing is sent in this test, so no
  // receiver has to listen at the URL.
  auto ch = Call("POST", "/notifications/channels",
                 {{"name", Unique("hook")}, {"channel_type", "webhook"}, {"config", {{"url", "http://198.18.200.2:8080/ok"}}}});
  ASSERT_EQ(ch.status, 201) << ch.raw;
  const std::string ch_id = ch.body["id"];
  // The accepted row comes last, and the check after the loop reads what it stored. In the
  // "unknown channel" row the first entry is valid and the second is not, and the whole request
  // gets 404.
  struct Case {
    const char* what;
    json body;
    int status;
    std::string message;
  } cases[] = {
      {"capital F", json::array({{{"channel_id", ch_id}, {"notify_on", "Firing"}}}), 400,
       "notify_on must be firing, resolved, or both"},
      {"no channel", json::array({{{"channel_id", ""}, {"notify_on", "both"}}}), 400, "channel_id is required"},
      {"not an array", {{"channel_id", ch_id}}, 400, "invalid request body"},
      {"unknown channel", json::array({{{"channel_id", ch_id}, {"notify_on", "both"}},
                                       {{"channel_id", "11111111-2222-3333-4444-555555555555"}, {"notify_on", "both"}}}),
       404, "channel not found"},
      {"twice, last wins", json::array({{{"channel_id", ch_id}, {"notify_on", "firing"}}, {{"channel_id", ch_id}, {"notify_on", "both"}}}),
       200, ""},
  };
  for (const auto& c : cases) {
    auto r = Call("PUT", "/alerts/rules/" + id + "/channels", c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message) << c.what;
    }
  }
  // The accepted request named one channel twice, first with "firing" and then with "both". One
  // link remains and it holds the later value.
  auto links = Call("GET", "/alerts/rules/" + id + "/channels");
  ASSERT_EQ(links.body.size(), 1u) << links.raw;
  EXPECT_EQ(links.body[0]["notify_on"], "both");
  // The rule is checked even when the list of channels is empty, so an unknown rule is 404 and not
  // an empty success.
  auto unknown_rule = Call("PUT", "/alerts/rules/11111111-2222-3333-4444-555555555555/channels", json::array());
  EXPECT_EQ(unknown_rule.status, 404);
  EXPECT_EQ(unknown_rule.Message(), "rule not found");
  // The PUT replaces the whole set of links, so an empty array removes them all.
  EXPECT_EQ(Call("PUT", "/alerts/rules/" + id + "/channels", json::array()).body, json::array());
  EXPECT_EQ(Call("GET", "/alerts/rules/not-a-uuid").status, 400);  // path IDs are checked first
  // Reading is open to the operator role, in contrast to the creation at the end of the test. The
  // total counts matches beyond the page, so it can exceed the single row that limit=1 returns.
  auto page = Call("GET", "/alerts/rules?limit=1", nullptr, &s_->operator_token);
  ASSERT_EQ(page.status, 200) << page.raw;
  EXPECT_EQ(page.body["data"].size(), 1u);
  EXPECT_GE(page.body["total"], 1);
  EXPECT_EQ(page.body["limit"], 1);
  // Deleting is repeatable: the second call finds no rule and still answers 204, while reading the
  // same ID gives 404.
  EXPECT_EQ(Call("DELETE", "/alerts/rules/" + id).status, 204);
  EXPECT_EQ(Call("DELETE", "/alerts/rules/" + id).status, 204);
  EXPECT_EQ(Call("GET", "/alerts/rules/" + id).status, 404);
  // The body lacks required fields, yet the answer is 403 and not 400: the role is decided before
  // the body is judged.
  EXPECT_EQ(Call("POST", "/alerts/rules", {{"name", "x"}}, &s_->operator_token).status, 403);
}

// ---- maintenance windows ----

TEST_F(Operations, WindowChecksAndUpdates) {
  // 100 characters of two bytes are 200 bytes, within the limit of 255, so this name is accepted.
  // Together with the 256-byte row it covers both sides of the limit.
  std::string two_byte;
  for (int i = 0; i < 100; ++i) two_byte += "\xc3\xa9";
  const std::string t0 = "2030-01-01T10:00:00Z", t1 = "2030-01-01T12:00:00Z";
  // Times are compared as instants, not as text. In "offset accepted" the start 12:00+02:00 is
  // 10:00Z, half an hour before the end at 10:30Z, although its digits read later. The end in
  // April 2262 is refused, so the supported range stops within that year and not at its close.
  struct Case {
    const char* what;
    json body;
    int status;
    std::string message;
  } cases[] = {
      {"required", {{"name", "w"}, {"start_time", t0}}, 400, "name, start_time, and end_time are required"},
      {"256 bytes", {{"name", std::string(256, 'w')}, {"start_time", t0}, {"end_time", t1}}, 400,
       "name exceeds maximum length"},
      {"100 two-byte characters", {{"name", two_byte}, {"start_time", t0}, {"end_time", t1}}, 201, ""},
      {"description", {{"name", "w"}, {"description", std::string(2001, 'd')}, {"start_time", t0}, {"end_time", t1}}, 400,
       "description exceeds maximum length"},
      {"date only", {{"name", "w"}, {"start_time", "2030-01-01"}, {"end_time", t1}}, 400,
       "invalid start_time format (use RFC3339)"},
      {"bad end", {{"name", "w"}, {"start_time", t0}, {"end_time", "tomorrow"}}, 400,
       "invalid end_time format (use RFC3339)"},
      {"end equal to start", {{"name", "w"}, {"start_time", t0}, {"end_time", t0}}, 400, "end_time must be after start_time"},
      {"offset accepted", {{"name", "w"}, {"start_time", "2030-01-01T12:00:00+02:00"}, {"end_time", "2030-01-01T10:30:00Z"}},
       201, ""},
      // An offset no zone has is no time; a valid time past what the server holds says so.
      {"offset +25:00", {{"name", "w"}, {"start_time", "2026-01-01T00:00:00+25:00"}, {"end_time", t1}}, 400,
       "invalid start_time format (use RFC3339)"},
      {"end past 2262", {{"name", "w"}, {"start_time", t0}, {"end_time", "2262-04-12T00:00:00Z"}}, 400,
       "invalid end_time format (use RFC3339): time \"2262-04-12T00:00:00Z\" is outside the supported range "
       "1678–2262"},
      {"order: end before scope", {{"name", "w"}, {"start_time", t1}, {"end_time", t0}, {"scope_type", "Area"}}, 400,
       "end_time must be after start_time"},
      {"scope exact", {{"name", "w"}, {"start_time", t0}, {"end_time", t1}, {"scope_type", "Area"}}, 400,
       "scope_type must be one of global, network, routing_domain, protocol_instance, area, device"},
  };
  // Every row is sent to the creation endpoint; updates have their own messages and are checked
  // separately below.
  for (const auto& c : cases) {
    auto r = Call("POST", "/maintenance-windows", c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message) << c.what;
    }
  }

  // This ID is used as a scope and must still be there after an update that sends null for it.
  const std::string scope = "11111111-2222-3333-4444-555555555555";
  auto w = Call("POST", "/maintenance-windows",
                {{"name", Unique("win")}, {"start_time", t0}, {"end_time", t1}, {"scope_type", "area"}, {"scope_id", scope}});
  ASSERT_EQ(w.status, 201) << w.raw;
  const std::string id = w.body["id"];
  // Without a scope type the window covers everything: the default is "global", where a rule's
  // default is "area".
  auto g = Call("POST", "/maintenance-windows", {{"name", Unique("win")}, {"start_time", t0}, {"end_time", t1}});
  EXPECT_EQ(g.body["scope_type"], "global");

  // The update carries just an end, which is compared with the stored start: 09:00 is before
  // 10:00, so it is refused. Checking the order only when both times are sent would let this
  // through. The GET that follows shows the old end still in place.
  auto early = Call("PUT", "/maintenance-windows/" + id, {{"end_time", "2030-01-01T09:00:00Z"}});
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.Message(), "end_time must be after start_time");
  EXPECT_EQ(Call("GET", "/maintenance-windows/" + id).body["end_time"], w.body["end_time"]);

  // A null scope_id counts as not sent: the stored scope stays while the description changes. A
  // client therefore cannot clear the scope this way.
  auto upd = Call("PUT", "/maintenance-windows/" + id, {{"scope_id", nullptr}, {"description", "core swap"}});
  ASSERT_EQ(upd.status, 200) << upd.raw;
  EXPECT_EQ(upd.body["scope_id"], scope);
  EXPECT_EQ(upd.body["description"], "core swap");
  EXPECT_NE(upd.body["updated_at"], w.body["updated_at"]);  // the stored update time
  EXPECT_EQ(upd.body["updated_at"], Call("GET", "/maintenance-windows/" + id).body["updated_at"]);
  // On update the message lacks the "(use RFC3339)" hint that creation gives. Clients see these
  // texts, so the two variants are pinned separately.
  EXPECT_EQ(Call("PUT", "/maintenance-windows/" + id, {{"start_time", "soon"}}).Message(), "invalid start_time format");
  EXPECT_EQ(Call("PUT", "/maintenance-windows/" + id, {{"start_time", "1677-01-01T00:00:00Z"}}).Message(),
            "invalid start_time format: time \"1677-01-01T00:00:00Z\" is outside the supported range 1678–2262");

  const std::string unknown = "99999999-2222-3333-4444-555555555555";
  // Reading an unknown window is an error but deleting it is not. The delete is still written to
  // the audit log, so the count below is 1 even though no window was removed.
  EXPECT_EQ(Call("GET", "/maintenance-windows/" + unknown).Message(), "maintenance window not found");
  EXPECT_EQ(Call("DELETE", "/maintenance-windows/" + unknown).status, 204);
  EXPECT_EQ(One("SELECT count(*)::text FROM audit_log WHERE entity_id = $1 AND action = 'delete'",
                store::postgres::Args(unknown)),
            "1");
  EXPECT_EQ(Call("POST", "/maintenance-windows", {{"name", "w"}}, &s_->operator_token).status, 403);
}

// ---- paging of the lists ----

TEST_F(Operations, PagingOfAlertsAndIncidents) {
  // A limit outside 1 to 1000 falls back to 100 and is not cut to the nearest bound: 1000 stays
  // 1000, while 1001 and 2000 both become 100. Text that is no number gives the defaults, and a
  // negative offset becomes 0. None of these is an error.
  struct Case {
    std::string query;
    int64_t limit, offset;
  } cases[] = {
      {"limit=1000", 1000, 0}, {"limit=2000", 100, 0}, {"limit=0", 100, 0},  {"limit=-3&offset=-5", 100, 0},
      {"limit=abc&offset=abc", 100, 0}, {"limit=7&offset=3", 7, 3}, {"limit=1001&offset=-1", 100, 0},
  };
  // Both lists follow the same paging rules, so one table serves both. The answer repeats the
  // limit and offset actually applied, which is what makes them testable without any rows.
  for (const char* path : {"/alerts", "/incidents"}) {
    for (const auto& c : cases) {
      // The alerts' window ignores a bound that is not a time; the incidents' refuses it.
      const std::string window = std::string(path) == "/alerts" ? "&from=not-a-time" : "";
      auto r = Call("GET", std::string(path) + "?" + c.query + window);
      ASSERT_EQ(r.status, 200) << path << "?" << c.query << ": " << r.raw;
      EXPECT_EQ(r.body["limit"], c.limit) << path << "?" << c.query;
      EXPECT_EQ(r.body["offset"], c.offset) << path << "?" << c.query;
    }
  }
  // Each bound is refused under its own name, so the message tells the client which of the two to
  // correct.
  for (const char* bound : {"from", "to"}) {
    auto r = Call("GET", std::string("/incidents?") + bound + "=yesterday");
    EXPECT_EQ(r.status, 400) << bound << ": " << r.raw;
    EXPECT_EQ(r.body["error"]["message"], std::string("invalid ") + bound + ": must be an RFC 3339 time");
  }
}

// ---- alerts ----

TEST_F(Operations, AlertListNamesLabelsAndSingleActions) {
  Chain chain = MakeChain(65101);
  // The last octet is derived from the process ID and lies between 1 and 200: process 4321 gives
  // 4321 % 200 + 1 = 122. Runs with different IDs thus mostly get different routers on a database
  // they share.
  const std::string router = "198.18.7." + std::to_string(getpid() % 200 + 1);
  const std::string device = AddDevice(router, chain.area);
  const std::string host = One("SELECT hostname FROM device WHERE id = $1::uuid", store::postgres::Args(device));
  const std::string rule = Rule(Unique("names"), chain.area);
  // The first alert has an area and a router and the second has neither, so each name or label in
  // the list below can come from the first alone.
  auto a = Seed(rule, "link:" + Unique("e"), Unique("c"), chain.area, router);
  auto bare = Seed(rule, "link:" + Unique("e"), Unique("c"));

  // Filtering by this test's own rule keeps alerts seeded by other tests out of the total.
  auto list = Call("GET", "/alerts?rule_id=" + rule);
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.body["total"], 2);
  // Names are sent once beside the rows, as a map from router ID to host name, and labels as a map
  // from area ID to text. The extra parentheses keep the commas inside the braces from splitting
  // the macro's arguments.
  EXPECT_EQ(list.body["display_names"], (json{{router, host}}));
  EXPECT_EQ(list.body["scope_labels"], (json{{chain.area, "OSPFv2 \u00b7 pid 1 \u00b7 0.0.0.0"}}));
  // The value "none" selects alerts that have no router. With nothing to name, both maps are empty
  // objects, so a client can index them without testing for null.
  auto only_bare = Call("GET", "/alerts?rule_id=" + rule + "&router_id=none");
  EXPECT_EQ(only_bare.body["display_names"], json::object());
  EXPECT_EQ(only_bare.body["scope_labels"], json::object());

  // Subscribed before the first action, so that no notice of the calls below is missed. Everything
  // published from here on counts towards the exact total checked later, including anything the
  // refused calls or the acknowledgement might send.
  Subscriber sub(*s_->bus, bus::kAlertsSubject);
  const std::string unknown = "99999999-2222-3333-4444-555555555555";
  // An unknown alert is 404 for all three single actions. The ID is a well-formed UUID, so the
  // check of path IDs passes and the lookup itself fails.
  for (const char* action : {"/acknowledge", "/resolve"}) {
    auto r = Call("PUT", "/alerts/" + unknown + action);
    EXPECT_EQ(r.status, 404) << action;
    EXPECT_EQ(r.Message(), "alert not found") << action;
  }
  EXPECT_EQ(Call("PUT", "/alerts/" + unknown + "/ignore").Message(), "alert not found");

  // An operator may acknowledge an alert, while deleting one further down answers 403.
  auto ack = Call("PUT", "/alerts/" + a.ID + "/acknowledge", nullptr, &s_->operator_token);
  ASSERT_EQ(ack.status, 200) << ack.raw;
  EXPECT_EQ(ack.body["status"], "acknowledged");
  // Resolving an alert that is already resolved succeeds again and publishes again; the second
  // call is not swallowed.
  auto res1 = Call("PUT", "/alerts/" + a.ID + "/resolve");
  auto res2 = Call("PUT", "/alerts/" + a.ID + "/resolve");
  EXPECT_EQ(res1.body["status"], "resolved");
  EXPECT_EQ(res2.status, 200);
  // Two notices, one per call, each a resolution with the instance's fields.
  for (int i = 0; i < 50 && sub.Seen().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The loop above waits up to 50 times 100 ms, five seconds in all, because notices arrive
  // asynchronously. The exact count of two then also shows that the acknowledgement did not
  // publish one of its own.
  auto seen = sub.Seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& m : seen) {
    auto ev = json::parse(m);
    EXPECT_EQ(ev["type"], "alert.resolved");
    EXPECT_EQ(ev["status"], "resolved");
    EXPECT_EQ(ev["alert_id"], a.ID);
    EXPECT_EQ(ev["area_id"], chain.area);
    EXPECT_EQ(ev["router_id"], router);
    // The key that groups alerts is kept out of the notice; a subscriber identifies the alert by
    // alert_id.
    EXPECT_FALSE(ev.contains("correlation_key"));
  }

  // Ignoring twice keeps one suppression with the second reason.
  auto i1 = Call("PUT", "/alerts/" + bare.ID + "/ignore", {{"reason", "first"}});
  // The pair of rule and entity identifies a suppression, so the second call replaces the reason
  // instead of adding a row.
  auto i2 = Call("PUT", "/alerts/" + bare.ID + "/ignore", {{"reason", "second"}});
  ASSERT_EQ(i2.status, 200) << i2.raw;
  EXPECT_EQ(i2.body["reason"], "second");
  // Count and reason are joined into one text, as One returns a single value. With two rows the
  // answer would start with "2:".
  EXPECT_EQ(One("SELECT count(*)::text || ':' || max(reason) FROM alert_suppression WHERE rule_id = $1::uuid",
                store::postgres::Args(rule)),
            "1:second");
  auto sups = Call("GET", "/alerts/suppressions");
  // The list may hold suppressions from other tests, so the loop looks for one matching entry and
  // does not compare the size.
  bool listed = false;
  for (const auto& s : sups.body) listed |= s["rule_id"] == rule && s["reason"] == "second" && s.contains("rule_name");
  EXPECT_TRUE(listed) << sups.raw;

  // Both parts of the key are required. A rule ID alone is refused, so a forgotten entity_key
  // cannot remove all suppressions of a rule.
  auto no_key = Call("DELETE", "/alerts/suppressions?rule_id=" + rule);
  EXPECT_EQ(no_key.status, 400);
  EXPECT_EQ(no_key.Message(), "rule_id and entity_key required");
  // A pair that matches nothing is also 204, so the status does not prove a removal. The count
  // read from the table after the second call does.
  EXPECT_EQ(Call("DELETE", "/alerts/suppressions?rule_id=" + rule + "&entity_key=nothing").status, 204);
  EXPECT_EQ(Call("DELETE", "/alerts/suppressions?rule_id=" + rule + "&entity_key=" + bare.EntityKey).status, 204);
  EXPECT_EQ(One("SELECT count(*)::text FROM alert_suppression WHERE rule_id = $1::uuid", store::postgres::Args(rule)), "0");
  EXPECT_EQ(Call("DELETE", "/alerts/" + a.ID, nullptr, &s_->operator_token).status, 403);
  EXPECT_EQ(Call("DELETE", "/alerts/" + a.ID).status, 204);
  EXPECT_EQ(Call("GET", "/alerts/" + a.ID).status, 404);
  EXPECT_EQ(Call("DELETE", "/alerts", nullptr, &s_->operator_token).status, 403);
  // Removes every alert in the database, not just this test's, so no test may count on alerts that
  // another one seeded.
  EXPECT_EQ(Call("DELETE", "/alerts").status, 204);
  EXPECT_EQ(Call("GET", "/alerts").body["total"], 0);
  // The query has no filter on time or user: a second successful DELETE on "/alerts" against the
  // same database would break this count. The operator's refused attempt left no such row.
  EXPECT_EQ(One("SELECT count(*)::text FROM audit_log WHERE action = 'delete_all' AND entity_type = 'alert_instance'"), "1");
}

TEST_F(Operations, GroupActionsOnOneCorrelationKey) {
  const std::string r1 = Rule(Unique("grp"), Zero()), r2 = Rule(Unique("grp"), Zero());
  const std::string key = Unique("corr");
  // Four alerts: r1 twice on one entity (one of them resolved already, so it is not
  // "open"), r1 on another entity, r2 on the first entity.
  auto a1 = Seed(r1, "link:x", key);
  // Resolved before the group calls, so that the key holds four alerts of which three are open. An
  // action that ignored the status would report 4.
  ASSERT_TRUE(DB().ResolveAlert(bg, a1.ID));
  Seed(r1, "link:x", key);
  Seed(r1, "link:y", key);
  Seed(r2, "link:x", key);

  // An empty key is an error and is not taken as a group, so alerts without a real key cannot be
  // changed together by accident.
  auto empty = Call("POST", "/alerts/group/acknowledge", {{"correlation_key", ""}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.Message(), "correlation_key required");
  auto ack = Call("POST", "/alerts/group/acknowledge", {{"correlation_key", key}});
  EXPECT_EQ(ack.body, (json{{"acknowledged", 3}})) << ack.raw;
  // The first call moved the three alerts out of "firing", so the same request now finds none to
  // acknowledge. Zero is a success with a count and not a 404.
  EXPECT_EQ(Call("POST", "/alerts/group/acknowledge", {{"correlation_key", key}}).body, (json{{"acknowledged", 0}}));

  // Subscribed after the acknowledgements, so just the notices of the group's ignore are
  // collected.
  Subscriber sub(*s_->bus, bus::kAlertsSubject);
  // Ignoring takes acknowledged alerts as well as firing ones: all three were acknowledged above
  // and all three are counted.
  auto ign = Call("POST", "/alerts/group/ignore", {{"correlation_key", key}, {"reason", "planned"}});
  ASSERT_EQ(ign.status, 200) << ign.raw;
  EXPECT_EQ(ign.body, (json{{"ignored", 3}}));
  // One suppression for each pair of rule and entity: r1 with link:x, r1 with link:y, and r2 with
  // link:x. The rules share link:x but get a row each.
  EXPECT_EQ(One("SELECT count(*)::text FROM alert_suppression WHERE rule_id IN ($1::uuid, $2::uuid) AND reason = 'planned'",
                store::postgres::Args(r1, r2)),
            "3");
  for (int i = 0; i < 50 && sub.Seen().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A set of IDs, because three notices for one alert must not pass for one notice each for three
  // alerts.
  std::set<std::string> ids;
  for (const auto& m : sub.Seen()) ids.insert(json::parse(m)["alert_id"].get<std::string>());
  EXPECT_EQ(ids.size(), 3u);
  // Ignoring has also closed the alerts, so nothing open is left to resolve under this key.
  EXPECT_EQ(Call("POST", "/alerts/group/resolve", {{"correlation_key", key}}).body, (json{{"resolved", 0}}));
  // A group action is audited once, under the correlation key, however many alerts it changed.
  EXPECT_EQ(One("SELECT count(*)::text FROM audit_log WHERE entity_id = $1 AND action = 'ignore_group'",
                store::postgres::Args(key)),
            "1");

  // A fresh key with two firing alerts shows that resolving does not need an acknowledgement
  // first.
  const std::string key2 = Unique("corr");
  Seed(r1, "link:z", key2);
  Seed(r2, "link:z", key2);
  auto resolved = Call("POST", "/alerts/group/resolve", {{"correlation_key", key2}});
  EXPECT_EQ(resolved.body, (json{{"resolved", 2}}));
}

// ---- incidents ----

TEST_F(Operations, IncidentListDetailAcknowledgeResolve) {
  Chain chain = MakeChain(65102);
  // The two routers differ in the third octet, so they stay distinct even though both take the
  // same last octet from the process ID.
  const std::string ra = "198.18.8." + std::to_string(getpid() % 200 + 1);
  const std::string rb = "198.18.9." + std::to_string(getpid() % 200 + 1);
  AddDevice(ra, chain.area);
  AddDevice(rb, chain.area);
  const std::string name_a = One("SELECT hostname FROM device WHERE router_id = $1::inet", store::postgres::Args(ra));
  const std::string name_b = One("SELECT hostname FROM device WHERE router_id = $1::inet", store::postgres::Args(rb));
  store::TopologyEvent ev;
  ev.EventTime = Now();
  ev.AreaID = chain.area;
  ev.EventType = "link_state_changed";
  ev.EntityType = "link";
  // A random entity ID makes the event easy to find again: the insert's result is used just as
  // success or failure, so the event's own ID is read back by this value.
  ev.EntityID = One("SELECT gen_random_uuid()::text");
  ev.Detail = nlohmann::json{{"router_a", ra}, {"router_b", rb}, {"new_state", "down"}};
  auto inserted = DB().InsertTopologyEvents(bg, {ev});
  ASSERT_TRUE(inserted) << inserted.error().message();
  const std::string event_id = One("SELECT id::text FROM topology_event WHERE entity_id = $1::uuid", store::postgres::Args(ev.EntityID));
  store::TopologyIncident inc;
  inc.AreaID = chain.area;
  inc.Status = "active";
  inc.Severity = "critical";
  inc.RootCauseType = "link";
  // The root cause is ra alone, while the detail names ra and rb. This difference lets the test
  // tell which names the list and the detail view look up.
  inc.RootCauseID = ra;
  inc.Summary = "link down";
  inc.EventCount = 1;
  // The incident covers a single event, so its first and last times are the same.
  inc.FirstEventAt = inc.LastEventAt = ev.EventTime;
  inc.Detail = nlohmann::json{{"affected_routers", {ra, rb}}};
  // Links the stored event to the incident, which is what the detail view returns as its one
  // event. The call also leaves the new ID in inc for the requests below.
  ASSERT_TRUE(DB().CreateIncident(bg, inc, {event_id}));

  auto list = Call("GET", "/incidents?area_id=" + chain.area);
  ASSERT_EQ(list.status, 200) << list.raw;
  ASSERT_EQ(list.body["incidents"].size(), 1u);
  // A list entry names just the root cause; the detail view below also resolves the second
  // affected router.
  EXPECT_EQ(list.body["incidents"][0]["display_names"], (json{{ra, name_a}}));
  auto detail = Call("GET", "/incidents/" + inc.ID);
  ASSERT_EQ(detail.status, 200) << detail.raw;
  EXPECT_EQ(detail.body["events"].size(), 1u);
  EXPECT_EQ(detail.body["display_names"], (json{{ra, name_a}, {rb, name_b}}));
  // The key is left out, not sent as false, while the area still exists.
  EXPECT_FALSE(detail.body.contains("area_deleted"));

  auto ack = Call("PUT", "/incidents/" + inc.ID + "/acknowledge", nullptr, &s_->operator_token);
  ASSERT_EQ(ack.status, 200) << ack.raw;
  EXPECT_EQ(ack.body["status"], "acknowledged");
  // The second acknowledgement comes from another user and succeeds, but the time and user of the
  // first stay. Overwriting them would lose who reacted first.
  auto ack2 = Call("PUT", "/incidents/" + inc.ID + "/acknowledge");
  EXPECT_EQ(ack2.body["acknowledged_at"], ack.body["acknowledged_at"]);
  EXPECT_EQ(ack2.body["acknowledged_by"], ack.body["acknowledged_by"]);
  auto res = Call("PUT", "/incidents/" + inc.ID + "/resolve");
  EXPECT_EQ(res.body["status"], "resolved");
  // Resolving keeps the record of who acknowledged.
  EXPECT_EQ(res.body["acknowledged_by"], ack.body["acknowledged_by"]);
  // Acknowledging a resolved incident does not reopen it: the status stays "resolved".
  EXPECT_EQ(Call("PUT", "/incidents/" + inc.ID + "/acknowledge").body["status"], "resolved");

  const std::string unknown = "99999999-2222-3333-4444-555555555555";
  for (const std::string& path : {"/incidents/" + unknown, "/incidents/" + unknown + "/acknowledge",
                                  "/incidents/" + unknown + "/resolve"}) {
    // The bare path is read with GET and the two action paths are called with PUT; all three must
    // report the unknown ID in the same way.
    auto r = Call(path == "/incidents/" + unknown ? "GET" : "PUT", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.Message(), "incident not found") << path;
  }
}

// ---- channels ----

TEST_F(Operations, ChannelMaskingUpdatesAndRefusals) {
  // The answer to the creation already hides the URL, since whoever knows a Slack webhook URL can
  // post with it.
  auto slack = Call("POST", "/notifications/channels",
                    {{"name", Unique("slack")}, {"channel_type", "slack"}, {"config", {{"webhook_url", "https://hooks.example.test/T1/B2"}}}});
  ASSERT_EQ(slack.status, 201) << slack.raw;
  EXPECT_EQ(slack.body["config"]["webhook_url"], "***");
  // An empty password is shown as "***" as well, so the mask says that the key is present and not
  // that it has a value.
  auto mail = Call("POST", "/notifications/channels",
                   {{"name", Unique("mail")},
                    {"channel_type", "email"},
                    {"config", {{"smtp_host", "127.0.0.2"}, {"password", ""}, {"username", "alice"}, {"from", "a@example.org"}}}});
  ASSERT_EQ(mail.status, 201) << mail.raw;
  EXPECT_EQ(mail.body["config"]["password"], "***");
  // An empty webhook URL is returned as it is, unlike an empty password, so a client can see that
  // it still has to be filled in.
  auto empty_url = Call("POST", "/notifications/channels",
                        {{"name", Unique("teams")}, {"channel_type", "teams"}, {"config", {{"webhook_url", ""}}}});
  EXPECT_EQ(empty_url.body["config"]["webhook_url"], "");
  auto list = Call("GET", "/notifications/channels");
  ASSERT_EQ(list.status, 200);
  // Searches the raw text of the whole answer, so the URL would be found in any field and not just
  // in the one that is masked.
  EXPECT_EQ(list.raw.find("hooks.example.test"), std::string::npos) << list.raw;

  // The message for a line break names the exact place, down to the header: config.headers.X-A.
  // Framing headers are compared by whole name without regard to case, so "TRANSFER-encoding" is
  // refused while "Content-Length-Hint" is accepted.
  struct Case {
    const char* what;
    json body;
    int status;
    std::string message;
  } cases[] = {
      {"required", {{"name", "x"}}, 400, "name and channel_type are required"},
      {"type before length", {{"name", std::string(300, 'n')}, {"channel_type", "pager"}}, 400,
       "channel_type must be one of webhook, email, slack, teams, in_app"},
      {"256 bytes", {{"name", std::string(256, 'n')}, {"channel_type", "in_app"}}, 400, "name exceeds maximum length"},
      {"duplicate", {{"name", slack.body["name"]}, {"channel_type", "in_app"}}, 409, "already exists (duplicate name or key)"},
      {"CR in the name", {{"name", "a\rb"}, {"channel_type", "in_app"}}, 400, "name must not contain CR, LF or NUL characters"},
      {"LF in an address", {{"name", Unique("m")}, {"channel_type", "email"}, {"config", {{"to", "a@x\nRCPT TO:<b@y>"}}}}, 400,
       "config.to must not contain CR, LF or NUL characters"},
      {"LF in a header", {{"name", Unique("w")}, {"channel_type", "webhook"}, {"config", {{"headers", {{"X-A", "1\r\nX-B: 2"}}}}}},
       400, "config.headers.X-A must not contain CR, LF or NUL characters"},
      // Headers that decide how the request is framed, in any case.
      {"Content-Length", {{"name", Unique("w")}, {"channel_type", "webhook"}, {"config", {{"headers", {{"Content-Length", "0"}}}}}},
       400, "config.headers: header \"Content-Length\" is not allowed: the request's framing is not configurable"},
      {"transfer-encoding in another case",
       {{"name", Unique("w")}, {"channel_type", "webhook"}, {"config", {{"headers", {{"X-A", "1"}, {"TRANSFER-encoding", "chunked"}}}}}},
       400, "config.headers: header \"TRANSFER-encoding\" is not allowed: the request's framing is not configurable"},
      {"a name that only begins like one",
       {{"name", Unique("w")}, {"channel_type", "webhook"}, {"config", {{"headers", {{"Content-Length-Hint", "0"}}}}}}, 201, ""},
  };
  // The "duplicate" row reuses the Slack channel's name with another type, so it depends on that
  // channel still being there; it is deleted at the end of the test.
  for (const auto& c : cases) {
    auto r = Call("POST", "/notifications/channels", c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message) << c.what;
    }
  }

  // Sent back as listed, the secrets stay; without "password" it is gone.
  const std::string id = slack.body["id"];
  // A value of "***" in an update means "keep what is stored". Without this rule, a client that
  // reads a channel, edits its name and sends it back would overwrite the secret with the mask.
  auto same = Call("PUT", "/notifications/channels/" + id, {{"config", slack.body["config"]}});
  ASSERT_EQ(same.status, 200) << same.raw;
  auto stored = DB().GetNotificationChannel(bg, id);
  ASSERT_TRUE(stored);
  // Read through the store and not the API, since the API would show "***" whether or not the
  // secret survived.
  EXPECT_EQ((*stored->Config)["webhook_url"], "https://hooks.example.test/T1/B2");
  const std::string mail_id = mail.body["id"];
  auto cfg = mail.body["config"];
  cfg["password"] = "***";
  ASSERT_EQ(Call("PUT", "/notifications/channels/" + mail_id, {{"config", cfg}}).status, 200);
  // The mask brings back exactly what was stored, here the empty text, and not the three
  // asterisks.
  EXPECT_EQ((*DB().GetNotificationChannel(bg, mail_id)->Config)["password"], "");
  // The configuration is replaced as a whole: a key that is not sent is removed, where a masked
  // one is kept. This is how a client deletes a password.
  cfg.erase("password");
  ASSERT_EQ(Call("PUT", "/notifications/channels/" + mail_id, {{"config", cfg}}).status, 200);
  EXPECT_FALSE(DB().GetNotificationChannel(bg, mail_id)->Config->contains("password"));
  // A webhook's URL and header values are masked too, and come back the same way.
  auto hook = Call("POST", "/notifications/channels",
                   {{"name", Unique("hook")},
                    {"channel_type", "webhook"},
                    {"config", {{"url", "https://hooks.example.test/t0ken"}, {"headers", {{"Authorization", "Bearer abc"}}}}}});
  ASSERT_EQ(hook.status, 201) << hook.raw;
  EXPECT_EQ(hook.body["config"]["url"], "***");
  EXPECT_EQ(hook.body["config"]["headers"]["Authorization"], "***");
  ASSERT_EQ(Call("PUT", "/notifications/channels/" + hook.body["id"].get<std::string>(), {{"config", hook.body["config"]}}).status,
            200);
  // Kept as a copy because the refused update further down must leave these headers unchanged.
  const nlohmann::json kept = *DB().GetNotificationChannel(bg, hook.body["id"])->Config;
  EXPECT_EQ(kept["url"], "https://hooks.example.test/t0ken");
  EXPECT_EQ(kept["headers"]["Authorization"], "Bearer abc");
  // The same refusal on update; the stored headers stay as they were.
  auto framing = hook.body["config"];
  // The value is a number and the name is in lower case. Neither gets it past the check, which
  // looks at the name.
  framing["headers"]["content-length"] = 12;
  auto refused = Call("PUT", "/notifications/channels/" + hook.body["id"].get<std::string>(), {{"config", framing}});
  EXPECT_EQ(refused.status, 400) << refused.raw;
  EXPECT_EQ(refused.Message(),
            "config.headers: header \"content-length\" is not allowed: the request's framing is not configurable");
  EXPECT_EQ((*DB().GetNotificationChannel(bg, hook.body["id"])->Config)["headers"], kept["headers"]);
  // The list of channel types holds for updates as well as for creation.
  auto bad_type = Call("PUT", "/notifications/channels/" + mail_id, {{"channel_type", "sms"}});
  EXPECT_EQ(bad_type.status, 400);
  EXPECT_EQ(Call("PUT", "/notifications/channels/99999999-2222-3333-4444-555555555555", {{"name", "x"}}).Message(),
            "channel not found");
  EXPECT_EQ(Call("DELETE", "/notifications/channels/" + id).status, 204);
  // An operator may list rules but not channels, even with their secrets masked.
  EXPECT_EQ(Call("GET", "/notifications/channels", nullptr, &s_->operator_token).status, 403);
}

// ---- test sends ----

class OperationsSends : public Operations {
 protected:
  // A skip or a fatal failure inside the base SetUp returns just from that function, so the state
  // has to be asked for here before the lab is checked on top of a fixture that is not ready.
  void SetUp() override {
    Operations::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    LANTIX_ALERT_LAB_REQUIRE();
  }
  // Saves a channel through the API, so the configuration must pass its checks. Rows the API
  // refuses are made by saving a valid channel first and changing it in the database afterwards.
  static std::string Channel(const std::string& type, const json& config) {
    auto r = Call("POST", "/notifications/channels", {{"name", Unique(type)}, {"channel_type", type}, {"config", config}});
    EXPECT_EQ(r.status, 201) << r.raw;
    return r.body.value("id", "");
  }
  // Runs the real delivery inside the request: the answer is 200 when the send worked and 502 with
  // the reason when it did not.
  static Reply Test(const std::string& id) { return Call("POST", "/notifications/channels/" + id + "/test"); }
  // Reaches into the running server to change its delivery options without a restart. They stay in
  // force until they are set again, so the e-mail tests end by setting the defaults.
  static OperationsHandler& Handler() { return s_->server->Handlers().Operations(); }
};

TEST_F(OperationsSends, WebhookSlackAndTeamsThroughTheGuard) {
  // The receiver records each request it gets. It has to be started before the channels are made,
  // as their URLs come from it.
  alert::testing::WebhookLab lab;
  ASSERT_TRUE(lab.Start());
  // The content type is given in lower case and replaces the default one. The token is the number
  // 7, which has to arrive as the text "7".
  const std::string hook = Channel("webhook", {{"url", lab.URL("/ok/hook")}, {"headers", {{"content-type", "application/vnd.lantix+json"}, {"X-Token", 7}}}});
  const std::string slack = Channel("slack", {{"webhook_url", lab.URL("/ok/slack")}});
  const std::string teams = Channel("teams", {{"webhook_url", lab.URL("/ok/teams")}});
  // A disabled channel is tested all the same.
  ASSERT_EQ(Call("PUT", "/notifications/channels/" + hook, {{"enabled", false}}).status, 200);
  // The kind doubles as the channel type in the message, so each type reports its own name.
  for (const auto& [id, kind] : {std::pair{hook, "webhook"}, std::pair{slack, "slack"}, std::pair{teams, "teams"}}) {
    auto r = Test(id);
    EXPECT_EQ(r.status, 200) << kind << ": " << r.raw;
    EXPECT_EQ(r.body["message"], std::string("test ") + kind + " notification sent successfully");
  }
  auto got = lab.WaitRequests(3);
  ASSERT_EQ(got.size(), 3u);
  // Sorted by path, so the checks do not depend on the order in which the receiver recorded the
  // requests.
  std::map<std::string, json> by_path;
  for (const auto& g : got) by_path[g["path"]] = g;
  auto webhook = json::parse(by_path["/ok/hook"]["body"].get<std::string>());
  ASSERT_TRUE(webhook["timestamp"].is_string());
  // A time such as 2030-01-01T10:00:00Z has 10 + 1 + 8 + 1 = 20 characters. Fractions of a second
  // or an offset like +00:00 would make it longer.
  EXPECT_EQ(webhook["timestamp"].get<std::string>().size(), 20u);  // whole seconds, Z
  // The time and the unique channel name change with each run, so fixed words take their place
  // before the comparison with the golden file.
  webhook["timestamp"] = "<time>";
  webhook["channel"] = "<name>";
  EXPECT_EQ(webhook.dump(2) + "\n", Golden("webhook_test.json"));
  const json& headers = by_path["/ok/hook"]["headers"];
  std::string content_type, token;
  for (const auto& [k, v] : headers.items()) {
    // HTTP header names have no fixed case, so they are lowered before they are compared.
    std::string lk = k;
    std::transform(lk.begin(), lk.end(), lk.begin(), ::tolower);
    if (lk == "content-type") content_type = v;
    if (lk == "x-token") token = v;
  }
  EXPECT_EQ(content_type, "application/vnd.lantix+json");
  EXPECT_EQ(token, "7");
  EXPECT_EQ(json::parse(by_path["/ok/slack"]["body"].get<std::string>()).dump(2) + "\n", Golden("slack_test.json"));
  EXPECT_EQ(json::parse(by_path["/ok/teams"]["body"].get<std::string>()).dump(2) + "\n", Golden("teams_test.json"));

  // A redirect counts as a failure and is not followed. Of a long error body the message keeps the
  // first 256 characters: 200 times E and then 56 times F. A channel without a URL can be saved,
  // and the send is what reports it.
  struct Case {
    const char* what;
    json config;
    std::string message;
  } cases[] = {
      {"redirect", {{"url", lab.URL("/redirect")}},
       "webhook delivery failed: request failed: redirects are not followed for webhook delivery"},
      {"500 with a long body", {{"url", lab.URL("/error")}},
       "webhook delivery failed: HTTP 500: " + std::string(200, 'E') + std::string(56, 'F')},
      {"no URL", json::object(), "webhook delivery failed: webhook URL not configured"},
  };
  for (const auto& c : cases) {
    auto r = Test(Channel("webhook", c.config));
    // Failures of the remote side are 502, not 500, although the error code in the body reads
    // INTERNAL_ERROR.
    EXPECT_EQ(r.status, 502) << c.what << ": " << r.raw;
    EXPECT_EQ(r.body["error"]["code"], "INTERNAL_ERROR") << c.what;
    EXPECT_EQ(r.Message(), c.message) << c.what;
  }
  // There is no remote side to reach for this type, so the test answers 200 with an explanation
  // and sends nothing.
  auto in_app = Test(Channel("in_app", json::object()));
  EXPECT_EQ(in_app.status, 200);
  EXPECT_EQ(in_app.body["message"], "in-app notifications are delivered via the activity tray \u2014 no external test needed");
}

// Rows stored before the API refused them: the test send leaves a framing header out
// (the client frames the request itself) and refuses a header whose name holds CR or
// LF, as the notifier does, before anything is sent.
TEST_F(OperationsSends, StoredHeadersAreCheckedAgainWhenSent) {
  alert::testing::WebhookLab lab;
  ASSERT_TRUE(lab.Start());
  // The first row expects a delivery without the framing headers, the second a refusal. Just one
  // request may therefore reach the receiver in the whole test.
  struct Case {
    const char* what;
    std::string path;
    json headers;     // stored as they are, past the API's checks
    int status;
    std::string message;
  } cases[] = {
      {"framing headers stored before", "/ok/framing",
       {{"Content-Length", "1"}, {"transfer-ENCODING", "chunked"}, {"X-Kept", "yes"}}, 200, ""},
      {"a line break in a stored name", "/ok/forged", {{"X-A\r\nX-Forged", 1}}, 502,
       "webhook delivery failed: header X-A\r\nX-Forged holds CR, LF or NUL characters"},
  };
  for (const auto& c : cases) {
    // Saved without headers, which the API accepts; the headers are added behind its back in the
    // next steps.
    const std::string id = Channel("webhook", {{"url", lab.URL(c.path)}});
    // The header names and a number as the value: kept in the clear by the store, so
    // SQL can put them where the API would not.
    json plain = json::object();
    for (const auto& [k, v] : c.headers.items()) plain[k] = v;
    auto stored = DB().GetNotificationChannel(bg, id);
    ASSERT_TRUE(stored) << c.what;
    // The two rows are stored in different ways. Framing headers go through the store's own
    // update, which does not object to them. The name with the line break is written with SQL,
    // where jsonb_set creates the missing "headers" key and RETURNING proves that a row was
    // changed.
    if (c.status == 200) {
      (*stored->Config)["headers"] = plain;
      ASSERT_TRUE(DB().UpdateNotificationChannel(bg, *stored)) << c.what << ": the store keeps framing headers";
    } else {
      EXPECT_EQ(One("UPDATE notification_channel SET config = jsonb_set(config, '{headers}', $2::jsonb) WHERE id = "
                    "$1::uuid RETURNING id::text",
                    store::postgres::Args(id, plain.dump())),
                id);
    }
    auto r = Test(id);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message) << c.what;
    }
  }
  auto got = lab.WaitRequests(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["path"], "/ok/framing");
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : got[0]["headers"].items()) {
    std::string lk = k;
    std::transform(lk.begin(), lk.end(), lk.begin(), ::tolower);
    // Lowered names make the lookups below independent of case, and a value that is not text is
    // turned into its JSON form so that the map holds strings.
    headers[lk] = v.is_string() ? v.get<std::string>() : v.dump();
  }
  EXPECT_EQ(headers["x-kept"], "yes");
  // The other header, X-Kept, arrived, so the framing headers were taken out one by one and not
  // the whole set.
  EXPECT_EQ(headers.count("transfer-encoding"), 0u);
  const std::string body = got[0]["body"];
  // The length on the wire is that of the real body and not the stored "1", with which a receiver
  // would have read a single byte.
  EXPECT_EQ(headers["content-length"], std::to_string(body.size()));
  EXPECT_EQ(json::parse(body, nullptr, false).value("message", ""), "This is a test notification from Lantix.");
  // The absence of a request cannot be waited for, so the receiver gets 300 ms more before its
  // requests are counted again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(lab.Requests().size(), 1u) << "the forged header's channel reached the receiver";
}

// Refused addresses, given as such or by a name that resolves to one: nothing reaches
// a listener on loopback, and the private address is refused before a connection is
// tried (the check runs before any socket).
TEST_F(OperationsSends, PrivateTargetsAreRefusedBeforeAnyPacket) {
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back for the
  // URLs.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // Nobody accepts during the loop, but the kernel completes connections on its own and queues
  // them. A connection that was made would still be found there at the end.
  ASSERT_EQ(::listen(fd, 4), 0);
  const int port = ntohs(sa.sin_port);
  // Loopback is tried by address and by name, as a check of the URL's text alone would miss the
  // name. The private address has no listener here, so its proof is the reason in the message.
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(port) + "/x",
                                "http://localhost:" + std::to_string(port) + "/x", std::string("http://10.0.0.5/x")}) {
    auto r = Test(Channel("webhook", {{"url", url}}));
    EXPECT_EQ(r.status, 502) << url << ": " << r.raw;
    // rfind with position 0 matches at the start only. The rest of the message depends on the
    // address, so it is left open.
    EXPECT_EQ(r.Message().rfind("webhook delivery failed: webhook URL rejected: ", 0), 0u) << r.Message();
  }
  // No connection was made to the listener.
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  // The socket was made non-blocking, so accept fails at once when the queue is empty. A blocking
  // one would hang exactly when the test should pass.
  EXPECT_LT(::accept(fd, nullptr, nullptr), 0);
  ::close(fd);
}

TEST_F(OperationsSends, EmailModesCredentialsAndASilentServer) {
  // The process ID in the path keeps the certificate and the server's files apart from those of
  // another run.
  const std::string dir = ::testing::TempDir() + "lantix-ops-smtp-" + std::to_string(getpid());
  auto cert = alert::testing::MakeCert(dir);
  ASSERT_TRUE(cert) << cert.error().message();
  handlers::DeliveryOptions opts;
  // The certificate made for the test is also given as the CA to check against, so the TLS
  // handshake with the local server can be verified and not skipped.
  opts.ca_file = cert->cert;
  // Short, because the last part of this test has to run into this limit.
  opts.smtp_conversation_timeout = std::chrono::seconds(3);
  Handler().SetDeliveryOptions(opts);
  auto base = [](int port, bool tls) {
    return json{{"smtp_host", "127.0.0.2"}, {"smtp_port", port},  {"tls", tls},          {"from", "lantix@example.org"},
                {"to", "noc@example.org, oncall@example.org"},    {"username", "alice"}, {"password", "s3cret"}};
  };
  // The mode is how the server behaves, while tls is the channel's setting. Port 465 with tls true
  // starts with the handshake; with tls false it starts in plain text and still upgrades when the
  // server offers STARTTLS. With no upgrade on offer, credentials are withheld and the send fails.
  struct Case {
    const char* what;
    std::string mode;
    int port;
    bool tls;
    int status;
    bool encrypted;
  } cases[] = {
      {"STARTTLS on 587", "starttls", 587, true, 200, true},
      {"TLS first on 465", "implicit", 465, true, 200, true},
      {"tls false on 465: plain, then STARTTLS", "starttls", 465, false, 200, true},
      {"no credentials over plaintext to a non-local server", "plain", 587, false, 502, false},
  };
  for (const auto& c : cases) {
    // Lives for one round of the loop. Two cases share port 587 and two share 465, so each server
    // has to be gone before the next one starts.
    alert::testing::SMTPServer srv;
    ASSERT_TRUE(srv.Start(dir, *cert, "127.0.0.2", c.port, c.mode)) << c.what;
    const std::string id = Channel("email", base(c.port, c.tls));
    auto r = Test(id);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.raw;
    // Taken here, before the second send further down, so one successful test means exactly one
    // message.
    auto records = srv.Records();
    int messages = 0, plain_auth = 0;
    for (const auto& rec : records) {
      if (rec["kind"] == "message") {
        ++messages;
        EXPECT_EQ(rec["tls"], c.encrypted) << c.what;
        EXPECT_EQ(rec["auth"], true) << c.what;
        EXPECT_EQ(rec["rcpt_tos"], (json{"noc@example.org", "oncall@example.org"})) << c.what;
        // The whole message as sent, its date aside.
        std::string data = rec["data"];
        // The date runs from behind "Date: " to the next line end, hence the 6 that is added to
        // the start and taken from the length.
        const auto d = data.find("Date: "), e = data.find("\r\n", d);
        ASSERT_NE(d, std::string::npos) << data;
        const std::string date = data.substr(d + 6, e - d - 6);
        EXPECT_EQ(date.size(), 31u) << date;  // "Mon, 02 Jan 2006 15:04:05 +0000"
        EXPECT_EQ(date.substr(date.size() - 6), " +0000") << date;
        // With the date replaced, every other byte of the message is compared, headers and line
        // ends included.
        data.replace(d + 6, e - d - 6, "<date>");
        EXPECT_EQ(data, Golden("email_test.txt")) << c.what;
      }
      // Counts logins tried on a connection without TLS. The total must be 0 in every case,
      // including the refused one: there the failure has to come before the password is sent and
      // not after.
      if (rec["kind"] == "auth" && rec["tls"] == false) ++plain_auth;
    }
    EXPECT_EQ(messages, c.status == 200 ? 1 : 0) << c.what;
    EXPECT_EQ(plain_auth, 0) << c.what;
    if (c.status == 502) {
      EXPECT_EQ(r.Message(), "email delivery failed: SMTP auth: unencrypted connection") << c.what;
    }

    // Holds for the first case alone, as the other one on port 587 has mode "plain".
    if (c.port == 587 && c.mode == "starttls") {
      // The channel updated with its configuration as listed still authenticates.
      auto listed = Call("GET", "/notifications/channels");
      json cfg;
      for (const auto& ch : listed.body)
        if (ch["id"] == id) cfg = ch["config"];
      // Makes sure that the mask is really what is sent back. The second send then succeeds just
      // because the update kept the stored password.
      ASSERT_EQ(cfg["password"], "***");
      ASSERT_EQ(Call("PUT", "/notifications/channels/" + id, {{"config", cfg}}).status, 200);
      auto again = Test(id);
      EXPECT_EQ(again.status, 200) << again.raw;
    }
  }

  // A server that accepts and never greets: 502 within the dialogue's limit.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // The kernel completes the connection although nobody accepts it, so the client connects and
  // then waits for a greeting that does not come.
  ASSERT_EQ(::listen(fd, 4), 0);
  // No credentials are set, so the refusal to log in over plaintext cannot get in the way of the
  // timeout.
  const std::string silent = Channel(
      "email", {{"smtp_host", "127.0.0.1"}, {"smtp_port", ntohs(sa.sin_port)}, {"from", "a@example.org"}, {"to", "b@example.org"}});
  // Not a mail port: the test admits it.
  auto admitted = mail::Destinations::Parse({"*:25", "*:465", "*:587", "127.0.0.1:" + std::to_string(ntohs(sa.sin_port))});
  ASSERT_TRUE(admitted) << admitted.error().message();
  // Added to the same options, so the CA file and the limit of three seconds stay in force.
  opts.smtp_allowed = *admitted;
  Handler().SetDeliveryOptions(opts);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = Test(silent);
  const auto took = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  EXPECT_EQ(r.status, 502) << r.raw;
  EXPECT_EQ(r.Message(), "email delivery failed: SMTP client: i/o timeout");
  // The limit is three seconds. Less than two would mean that the send failed for another reason
  // before waiting; eight leaves room for a slow machine while still showing that the wait ends.
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_GE(took, std::chrono::seconds(2));

  // CR or LF in an address is refused before any connection.
  auto sneaky = Channel("email", {{"smtp_host", "127.0.0.2"}, {"from", "a@example.org"}, {"to", "b@example.org"}});
  // Written with SQL because the API refuses line breaks in an address. The channel is saved in a
  // valid form first.
  ASSERT_TRUE(DB().Exec(bg, "UPDATE notification_channel SET config = jsonb_set(config, '{from}', to_jsonb($2::text)) "
                            "WHERE id = $1::uuid",
                        store::postgres::Args(sneaky, std::string("a@x\r\nRCPT TO:<c@y>"))));
  auto refused = Test(sneaky);
  EXPECT_EQ(refused.status, 502) << refused.raw;
  // No mail server runs for this channel, so a send that went on to connect would fail too, with
  // another reason. The mention of CR tells the two apart.
  EXPECT_NE(refused.Message().find("CR"), std::string::npos) << refused.Message();
  Handler().SetDeliveryOptions({});
}

// A listener on a loopback port that counts the connections it accepts and greets each
// with `greeting` (nothing when empty), as a service other than mail would.
class CountingListener {
 public:
  // If bind or listen fails, the constructor returns early with port 0 and no thread. Callers that
  // connect check port() first.
  explicit CountingListener(std::string greeting) : greeting_(std::move(greeting)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0) return;
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, when the socket and the port are set, since the thread uses the socket at
    // once.
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 50 ms at a time, so the loop notices a stop request soon. A plain accept
        // would block until somebody connects and hold up the destructor.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        // Counted before the greeting is written, so a client that has read the greeting can be
        // sure it was counted.
        ++accepted_;
        if (!greeting_.empty()) (void)!::write(c, greeting_.data(), greeting_.size());
        // Held open a moment so the client reads the greeting, then closed.
        pollfd q{c, POLLIN, 0};
        (void)::poll(&q, 1, 2000);
        ::close(c);
      }
    });
  }
  // The thread is stopped and joined before the socket is closed. The other order would let it
  // poll a closed descriptor, or one whose number had been given to another file.
  ~CountingListener() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Read from the test's thread while the listener's thread counts, hence the atomic.
  int accepted() const { return accepted_.load(); }

 private:
  std::string greeting_;
  int fd_ = -1, port_ = 0;
  std::atomic<int> accepted_{0};
  std::jthread thread_;
};

// "host:port" of a URL such as nats://127.0.0.1:4222 or postgres://u@127.0.0.1:5432/db.
std::pair<std::string, int> URLHostPort(const std::string& url) {
  std::string rest = url.substr(url.find("://") + 3);
  // An "@" counts as the end of the user part only before the first slash; one in the path or
  // query is left alone. With no slash at all, find returns npos and the comparison still holds.
  if (auto at = rest.find('@'); at != std::string::npos && at < rest.find('/')) rest = rest.substr(at + 1);
  rest = rest.substr(0, rest.find_first_of("/?"));
  const auto colon = rest.rfind(':');
  // With a host name and no port, atoi is given the name and returns 0, which the caller's
  // ASSERT_GT catches.
  return {rest.substr(0, colon), std::atoi(rest.substr(colon + 1).c_str())};
}

// An engineer cannot aim an e-mail test at the services around the server, and what
// answers on an admitted port is never repeated: each failure has its fixed reason.
TEST_F(OperationsSends, EmailTestsReachOnlyAdmittedServersAndNeverEchoThem) {
  // No credentials and no TLS setting, so every failure below comes from the destination or from
  // what answers there.
  auto email = [](const std::string& host, int port) {
    return json{{"smtp_host", host}, {"smtp_port", port}, {"from", "a@example.org"}, {"to", "b@example.org"}};
  };
  const auto [nats_host, nats_port] = URLHostPort(s_->nats_url);
  const auto [db_host, db_port] = URLHostPort(s_->db_url);
  ASSERT_GT(nats_port, 0) << s_->nats_url;
  ASSERT_GT(db_port, 0);
  CountingListener ssh("SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n");
  ASSERT_GT(ssh.port(), 0);
  // 1. The default admits the mail ports only: the bus, the database and an SSH
  // server are refused before any connection.
  Handler().SetDeliveryOptions({});
  const std::string not_allowed = ": destination not allowed by notifications.smtp_allowed_destinations";
  // The SSH listener appears twice, by address and by name, so the name must not get round a rule
  // on addresses.
  struct Refused {
    std::string host;
    int port;
  } refused[] = {{nats_host, nats_port}, {db_host, db_port}, {"127.0.0.1", ssh.port()}, {"localhost", ssh.port()}};
  for (const auto& c : refused) {
    auto r = Test(Channel("email", email(c.host, c.port)));
    EXPECT_EQ(r.status, 502) << r.raw;
    // The message repeats the host as it was configured, "localhost" included, and not the address
    // it resolves to.
    EXPECT_EQ(r.Message(), "email delivery failed: connect to " + c.host + ":" + std::to_string(c.port) + not_allowed);
  }
  // All four were refused before a connection, as the one listener that counts them has seen none.
  EXPECT_EQ(ssh.accepted(), 0);

  // 2. Admitted ports that another service answers: a fixed reason, not its bytes.
  int closed_port = 0;
  {
    // The listener gives its port back at the closing brace, which leaves a number that was free a
    // moment ago and where nobody answers.
    CountingListener gone("");
    closed_port = gone.port();
  }
  handlers::DeliveryOptions opts;
  opts.smtp_conversation_timeout = std::chrono::seconds(3);
  auto admitted = mail::Destinations::Parse({"127.0.0.1:*", nats_host + ":" + std::to_string(nats_port)});
  ASSERT_TRUE(admitted) << admitted.error().message();
  // Now the destinations are admitted, so the sender connects and the outcome depends on what it
  // finds there.
  opts.smtp_allowed = *admitted;
  Handler().SetDeliveryOptions(opts);
  // A banner that is no SMTP reply gives the same text whichever service sent it, and a port
  // without a listener gives "connection failed". The caller learns that the send failed but not
  // what runs there.
  struct Answered {
    const char* what;
    std::string host;
    int port;
    std::string message;
  } answered[] = {
      {"nats-server", nats_host, nats_port, "email delivery failed: SMTP client: not an SMTP reply"},
      {"an SSH banner", "127.0.0.1", ssh.port(), "email delivery failed: SMTP client: not an SMTP reply"},
      {"nothing listening", "127.0.0.1", closed_port,
       "email delivery failed: connect to 127.0.0.1:" + std::to_string(closed_port) + ": connection failed"},
  };
  for (const auto& c : answered) {
    auto r = Test(Channel("email", email(c.host, c.port)));
    EXPECT_EQ(r.status, 502) << c.what << ": " << r.raw;
    EXPECT_EQ(r.Message(), c.message) << c.what;
    // Words from the NATS greeting and the SSH banner are searched for in the raw answer, so a
    // leak in a field other than the message would be found as well.
    for (const char* leak : {"INFO", "server_id", "SSH-2.0", "OpenSSH"})
      EXPECT_EQ(r.raw.find(leak), std::string::npos) << c.what << " leaked " << leak << ": " << r.raw;
  }
  // The one connection of the second part. It also shows that the refusals of the first part did
  // not connect and that a failed dialogue is not tried again.
  EXPECT_EQ(ssh.accepted(), 1);
  Handler().SetDeliveryOptions({});
}

// The envelope carries each address inside "<" and ">": an address holding either is
// refused when a channel is saved, and the sender refuses one stored before.
TEST_F(OperationsSends, AngleBracketsInMailAddressesAreRefused) {
  // Greets like a mail server, so a sender that did connect would carry on with the dialogue. What
  // the test needs from it is the count of connections.
  CountingListener mailer("220 mail.example.org ESMTP\r\n");
  ASSERT_GT(mailer.port(), 0);
  auto config = [&](const std::string& from, const std::string& to) {
    return json{{"smtp_host", "127.0.0.1"}, {"smtp_port", mailer.port()}, {"from", from}, {"to", to}};
  };
  struct Case {
    const char* what;
    std::string from, to, message;
  } cases[] = {
      {"parameters after the sender", "a@example.org> SIZE=1 BODY=8BITMIME", "b@example.org",
       "config.from must be a bare address, without < or >"},
      {"a display name", "Lantix <a@example.org>", "b@example.org", "config.from must be a bare address, without < or >"},
      {"parameters after a recipient", "a@example.org", "b@example.org, c@example.org> NOTIFY=NEVER",
       "config.to must list bare addresses, without < or >"},
      {"an opening bracket", "a@example.org", "<b@example.org", "config.to must list bare addresses, without < or >"},
  };
  // A valid channel that every refused update is aimed at. Its configuration is read as stored
  // text, to be compared after the loop.
  const std::string good = Channel("email", config("a@example.org", "b@example.org"));
  const std::string before = One("SELECT config::text FROM notification_channel WHERE id = '" + good + "'");
  for (const auto& c : cases) {
    auto created = Call("POST", "/notifications/channels",
                        {{"name", Unique("mail")}, {"channel_type", "email"}, {"config", config(c.from, c.to)}});
    EXPECT_EQ(created.status, 400) << c.what << ": " << created.raw;
    EXPECT_EQ(created.Message(), c.message) << c.what;
    // Updates go through the same check as creations, with the same messages.
    auto updated = Call("PUT", "/notifications/channels/" + good, {{"config", config(c.from, c.to)}});
    EXPECT_EQ(updated.status, 400) << c.what << ": " << updated.raw;
    EXPECT_EQ(updated.Message(), c.message) << c.what;
  }
  // None of the refused updates changed the row, not even in part.
  EXPECT_EQ(One("SELECT config::text FROM notification_channel WHERE id = '" + good + "'"), before);
  // A row stored before the check (written here past the API): the sender refuses it
  // before connecting.
  auto admitted = mail::Destinations::Parse({"127.0.0.1:" + std::to_string(mailer.port())});
  ASSERT_TRUE(admitted);
  handlers::DeliveryOptions opts;
  // The listener's address is admitted on purpose. Otherwise the refusal could come from the
  // destination check, and the count of 0 below would say nothing about the addresses.
  opts.smtp_allowed = *admitted;
  Handler().SetDeliveryOptions(opts);
  // Each round spoils one of the two fields and leaves the other valid, so the message can be tied
  // to that field.
  for (const auto& [key, value, message] :
       {std::tuple{"from", "a@example.org> SIZE=1", "email delivery failed: from address must be a bare address, without < or >"},
        std::tuple{"to", "b@example.org> NOTIFY=NEVER", "email delivery failed: recipient address must be a bare address, without < or >"}}) {
    const std::string old = Channel("email", config("a@example.org", "b@example.org"));
    // The key is joined into the path that jsonb_set takes, and the value is passed as a
    // parameter.
    ASSERT_TRUE(DB().Exec(bg, std::string("UPDATE notification_channel SET config = jsonb_set(config, '{") + key +
                                  "}', to_jsonb($2::text)) WHERE id = $1::uuid",
                          store::postgres::Args(old, std::string(value))));
    auto r = Test(old);
    EXPECT_EQ(r.status, 502) << r.raw;
    // The sender words its refusal differently from the API, with "from address" or "recipient
    // address" in place of the name of the setting, which shows which of the two checks spoke.
    EXPECT_EQ(r.Message(), message);
  }
  // Zero for the whole test: saving a channel does not connect, and both sends stopped before they
  // did.
  EXPECT_EQ(mailer.accepted(), 0);
  Handler().SetDeliveryOptions({});
}

}  // namespace
}  // namespace lantix::api
