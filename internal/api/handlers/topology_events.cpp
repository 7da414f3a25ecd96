// GET /events: the stored topology events, newest first, by offset with a total, or
// by a signed cursor that walks a fixed window without skipping or repeating events
// while new ones arrive. The cursor carries the window end, the last position and a
// digest of the filters; its MAC (keyed with the token signing secret) stops a client
// from forging a position or reusing a cursor with other filters.
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "internal/api/handlers/graph_elements.h"
#include "internal/api/handlers/topology_handler.h"
#include "internal/api/httpd/middleware.h"
#include "internal/auth/tokens.h"
#include "internal/store/events.h"

namespace lantix::api::handlers {

namespace {

// Fixed label in front of the payload text in the MAC input: names the format and
// its version so that no other signed text of the system can pass as a cursor.
constexpr std::string_view kCursorMACLabel = "lantix-event-cursor-v1:";

// Accepts a UUID hyphenated, as 32 bare hex digits, in braces, or after urn:uuid:. The 9 is the
// length of that prefix, and 38 is the 36 hyphenated characters plus two braces. Trimming affects
// this view alone; the caller keeps the text as the client wrote it.
bool ParseUUIDForm(std::string_view s) {
  if (s.starts_with("urn:uuid:")) s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() == 32) return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  return httpd::IsUUID(s);
}

Time MicrosFloor(Time t) { return std::chrono::floor<std::chrono::microseconds>(t); }

// The text that eventFilterKey digests. Paging state (CursorPagination, Before, Limit, Offset) is
// written as constants, so moving to the next page or asking for another page size leaves the
// digest unchanged, while another area, type, entity, router or time bound changes it. Altering a
// key or a value format here makes cursors already handed out fail the filter comparison.
std::string EventFilterJSON(const store::EventFilter& f) {
  json j;
  j["CursorPagination"] = false;
  j["Before"] = nullptr;
  j["AreaID"] = f.AreaID;
  j["EventType"] = f.EventType;
  j["EntityType"] = f.EntityType;
  j["EntityID"] = f.EntityID;
  j["RouterID"] = f.RouterID;
  // An unset bound is the zero Time and gets one fixed text, so its absence digests the same on
  // each request.
  auto time_text = [](Time t) { return t == Time{} ? std::string("0001-01-01T00:00:00Z") : FormatRFC3339(t); };
  j["From"] = time_text(f.From);
  j["To"] = time_text(f.To);
  j["Limit"] = 0;
  j["Offset"] = 0;
  j["IncludeRelatedLinks"] = f.IncludeRelatedLinks;
  return j.dump();
}

// What one page hands to the next. The filters digest, the window end and the expiry are settled
// on the first page and copied along; before moves to the last event shown. A zero to or
// before.EventTime counts as missing and is refused when a cursor is read back.
struct EventCursor {
  int v = 1;
  std::string filters;
  Time to{};
  store::EventPagePosition before;
  Time expires{};
};

}  // namespace

// Compute this while f.To still holds the client's own value. ListTopologyEvents later overwrites
// it with the window end, which would give another digest whenever the client sent no end.
static std::string eventFilterKey(const store::EventFilter& f) { return auth::SHA256Hex(EventFilterJSON(f)); }

// Covers the base64 text rather than the JSON inside it, so a cursor can be checked before its
// content is decoded. The result is raw digest bytes, 32 for SHA-256, and may contain zero bytes,
// hence the explicit length.
static std::string eventCursorMAC(const std::string& secret, std::string_view payload_b64) {
  std::string input(kCursorMACLabel);
  input += payload_b64;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

// The form is payload, dot, MAC, with both parts in base64url. That alphabet has no dot, so the
// reader can split at the single dot it expects.
static std::string encodeEventCursor(const std::string& secret, const EventCursor& c) {
  json j;
  j["v"] = c.v;
  j["filters"] = c.filters;
  j["to"] = FormatRFC3339(c.to);
  j["before"] = json{{"EventTime", FormatRFC3339(c.before.EventTime)}, {"ID", c.before.ID}};
  j["expires"] = FormatRFC3339(c.expires);
  std::string payload = auth::EncodeBase64URL(j.dump());
  return payload + "." + auth::EncodeBase64URL(eventCursorMAC(secret, payload));
}

// The bounds and refusal texts of area_id, from, to, limit and offset appear again in
// ListTopologyEvents, so a change on one side needs the same change on the other.
const Endpoint TopologyHandler::kListTopologyEvents = {
    .holds = httpd::kStoreRead,
    .summary = "The topology's change events, newest first",
    .description = "Paged by offset, or with `pagination=cursor` by an opaque cursor that each page hands on.",
    .params = {
        {.name = "area_id", .type = ParamType::kUUID, .description = "Only this area's events.",
         .invalid = "area_id must be a valid UUID", .checked_by_handler = true},
        {.name = "type", .description = "Only events of this type."},
        {.name = "entity_type", .description = "Only events of this kind of entity (device, link …)."},
        {.name = "entity_id", .type = ParamType::kUUID, .description = "Only events of this entity."},
        {.name = "router_id", .description = "Only events of the device with this router ID."},
        {.name = "include_related", .type = ParamType::kBoolean,
         .description = "With entity_id: also the events of the entity's links.", .default_value = "false"},
        {.name = "from", .type = ParamType::kDateTime, .description = "Not before (RFC 3339).",
         .invalid = "from must be a valid RFC3339 timestamp"},
        {.name = "to", .type = ParamType::kDateTime, .description = "Not after (RFC 3339).",
         .invalid = "to must be a valid RFC3339 timestamp"},
        {.name = "limit", .type = ParamType::kInteger, .description = "Events per page.", .default_value = "100",
         .minimum = 1, .maximum = 1000, .invalid = "limit must be an integer between 1 and 1000"},
        {.name = "offset", .type = ParamType::kInteger, .description = "Events to skip (not with a cursor).",
         .default_value = "0", .minimum = 0, .invalid = "offset must be a non-negative integer"},
        {.name = "pagination", .description = "cursor: page by `cursor` instead of `offset`.",
         .enumeration = {"offset", "cursor"}, .default_value = "offset", .lenient = true,
         .lenient_reads_as = "any value other than \"cursor\" exactly reads as offset paging"},
        {.name = "cursor", .description = "The `next_cursor` of the page before."},
    },
    .answers = {{.status = 200, .description = "One page of events.",
                 .schema = httpd::Object(R"("events":{"type":"array","items":{"$ref":"#/components/schemas/TopologyEvent"}},
                     "limit":{"type":"integer"},"offset":{"type":"integer"},"total":{"type":"integer"},
                     "has_more":{"type":"boolean"},"next_cursor":{"type":["string","null"],"description":"The cursor of the next page; null when has_more is false."},
                     "pagination":{"type":"string","enum":["cursor"]},"window_to":{"type":"string","format":"date-time"})",
                                         {"events", "limit"})}},
    .errors = {400, 500},
};

void TopologyHandler::ListTopologyEvents(Request& req, Response& res) {
  const Input in(req, kListTopologyEvents);
  store::EventFilter f;
  f.Limit = 100;
  // An empty value counts as absent here, and likewise for the times and numbers parsed below.
  if (auto a = in.Query("area_id"); a && !a->empty()) {
    if (!ParseUUIDForm(*a)) return writeError(res, 400, "area_id must be a valid UUID");
    f.AreaID = *a;
  }
  f.EventType = in.Query("type").value_or("");
  f.EntityType = in.Query("entity_type").value_or("");
  f.EntityID = in.Query("entity_id").value_or("");
  f.RouterID = in.Query("router_id").value_or("");
  // An exact comparison: "1" or "TRUE" reads as false.
  f.IncludeRelatedLinks = in.Query("include_related").value_or("") == "true";
  if (auto v = in.Query("from"); v && !v->empty()) {
    auto t = ParseRFC3339(*v);
    if (!t) return writeError(res, 400, TimeRefusal("from must be a valid RFC3339 timestamp", *v));
    f.From = *t;
  }
  if (auto v = in.Query("to"); v && !v->empty()) {
    auto t = ParseRFC3339(*v);
    if (!t) return writeError(res, 400, TimeRefusal("to must be a valid RFC3339 timestamp", *v));
    f.To = *t;
  }
  // The whole text must be the number. from_chars stops at the first foreign character, so "10x"
  // fails the end test; "+5" and " 5" fail at once, and a value beyond int64 sets ec.
  auto integer = [](const std::string& s, int64_t& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
  };
  if (auto v = in.Query("limit"); v && !v->empty()) {
    int64_t n = 0;
    if (!integer(*v, n) || n < 1 || n > 1000) return writeError(res, 400, "limit must be an integer between 1 and 1000");
    f.Limit = n;
  }
  if (auto v = in.Query("offset"); v && !v->empty()) {
    int64_t n = 0;
    if (!integer(*v, n) || n < 0) return writeError(res, 400, "offset must be a non-negative integer");
    f.Offset = n;
  }

  // Cursor preparation.
  std::optional<EventCursor> cursor;
  if (in.Query("pagination").value_or("") == "cursor") {
    // Presence is tested, not the value, so offset=0 is refused too.
    if (in.Query("offset")) return writeError(res, 400, "offset cannot be combined with cursor pagination");
    Time now = MicrosFloor(opts_.clock());
    // Events stored later could still fall inside a window that ends in the future, and the set
    // being walked would not stay fixed.
    if (f.To != Time{} && f.To > now) return writeError(res, 400, "to must not be in the future for cursor pagination");
    EventCursor c;
    c.filters = eventFilterKey(f);
    // Without a given end, the window closes at the moment of the first page. These values serve
    // that page; a cursor, when sent, replaces them below.
    c.to = f.To != Time{} ? MicrosFloor(f.To) : now;
    c.expires = now + std::chrono::hours(24);
    if (auto text = in.Query("cursor"); text && !text->empty()) {
      size_t dot = text->find('.');
      // A cursor needs exactly one dot. The length bound comes before decoding and hashing, so
      // neither runs on an oversized text.
      if (text->size() > 2048 || dot == std::string::npos || text->find('.', dot + 1) != std::string::npos)
        return writeError(res, 400, "invalid event cursor");
      std::string payload = text->substr(0, dot);
      auto mac = auth::DecodeBase64URL(std::string_view(*text).substr(dot + 1));
      if (!mac) return writeError(res, 400, "invalid event cursor");
      std::string want = eventCursorMAC(cfg_.JWTSecret, payload);
      // Lengths are compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
      // Its running time does not depend on where the bytes differ.
      if (mac->size() != want.size() || CRYPTO_memcmp(mac->data(), want.data(), want.size()) != 0)
        return writeError(res, 400, "invalid event cursor");
      bool ok = false;
      if (auto raw = auth::DecodeBase64URL(payload)) {
        // With exceptions off, bad JSON yields a discarded value that is_object rejects. A missing
        // key or a wrong type still throws from at or get, which the catch below turns into a
        // refusal.
        json j = json::parse(*raw, nullptr, false);
        try {
          if (j.is_object()) {
            c.v = j.at("v").get<int>();
            c.filters = j.at("filters").get<std::string>();
            auto to = ParseRFC3339(j.at("to").get<std::string>());
            auto bt = ParseRFC3339(j.at("before").at("EventTime").get<std::string>());
            auto ex = ParseRFC3339(j.at("expires").get<std::string>());
            c.before.ID = j.at("before").at("ID").get<std::string>();
            if (to && bt && ex) {
              c.to = *to;
              c.before.EventTime = *bt;
              c.expires = *ex;
              // The position must lie inside the window and the window must have closed by now.
              // The digest is compared with that of the present request, so the client has to
              // repeat its filters with each cursor, including to if it sent one.
              ok = c.v == 1 && c.filters == eventFilterKey(f) && c.to != Time{} && c.to <= now &&
                   c.before.EventTime != Time{} && c.before.EventTime <= c.to && httpd::IsUUID(c.before.ID);
            }
          }
        } catch (const std::exception&) {
          ok = false;
        }
      }
      if (!ok) return writeError(res, 400, "invalid event cursor or changed filters");
      // The 24 hours run from the first page, since expires is copied on: a walk begun at 10:00 is
      // refused from 10:00 the next day, however recent its last page.
      if (!(now < c.expires)) return writeError(res, 400, "event cursor expired; start a new traversal");
      f.Before = c.before;
    }
    // Compared with the settled window end, so a from in the future is refused even when no to was
    // given.
    if (f.From != Time{} && f.From > c.to) return writeError(res, 400, "from must not be after to");
    // Must follow both digest computations above, which need the client's own To.
    f.To = c.to;
    f.CursorPagination = true;
    cursor = std::move(c);
  }

  auto page = stores_.events.ListTopologyEvents(req.ctx, f);
  if (!page) return writeInternalError(res, page.error(), "list topology events");
  auto& events = page->Records;
  bool has_more = false;
  // More rows than the limit prove that another page exists. With limit 100 and 101 rows, the last
  // row is dropped here and the next page starts after the 100th.
  if (cursor && static_cast<int64_t>(events.size()) > f.Limit) {
    has_more = true;
    events.resize(static_cast<size_t>(f.Limit));
  }

  // Display names of the routers each event mentions.
  auto mentioned = [](const store::TopologyEvent& e) {
    std::vector<std::string> ids;
    if (!e.RouterID.empty()) ids.push_back(e.RouterID);
    if (e.Detail->is_object()) {
      for (const char* k : {"router_id", "router_a", "router_b"}) {
        auto it = e.Detail->find(k);
        if (it != e.Detail->end() && it->is_string() && !it->get<std::string>().empty())
          ids.push_back(it->get<std::string>());
      }
    }
    return ids;
  };
  // The set merges repeated router IDs, so one lookup serves the whole page.
  std::set<std::string> wanted;
  for (const auto& e : events)
    for (auto& id : mentioned(e)) wanted.insert(id);
  std::map<std::string, std::string> names;
  std::string mode = displayNameMode(req.ctx);
  if (!wanted.empty()) {
    // A failed lookup is not an error for the client: names stays empty and the events go out
    // without display_names. The incident lookup below behaves the same way.
    if (auto found = stores_.topology.GetDeviceNamesByRouterIDs(req.ctx, {wanted.begin(), wanted.end()})) {
      for (const auto& [id, n] : *found) names[id] = resolveDisplayName(n.Hostname, n.DNSName, id, mode, n.SystemID);
    }
  }
  std::unordered_map<std::string, std::string> incidents;
  if (!events.empty()) {
    std::vector<std::string> ids;
    for (const auto& e : events) ids.push_back(e.ID);
    if (auto got = stores_.incidents.GetEventIncidentIDs(req.ctx, ids)) incidents = std::move(*got);
  }
  json list = json::array();
  for (const auto& e : events) {
    json j = e;
    json dn = json::object();
    for (const auto& id : mentioned(e))
      if (auto it = names.find(id); it != names.end()) dn[id] = it->second;
    if (!dn.empty()) j["display_names"] = std::move(dn);
    if (auto it = incidents.find(e.ID); it != incidents.end() && !it->second.empty()) j["incident_id"] = it->second;
    list.push_back(std::move(j));
  }

  if (cursor) {
    json next = nullptr;
    if (has_more) {
      // Taken after the trimming above, so it is the last event the client sees; the dropped row
      // would make the next page skip it. has_more implies at least one event, since the limit is
      // 1 or more, so back() is valid.
      cursor->before = store::EventPagePosition{events.back().EventTime, events.back().ID};
      next = encodeEventCursor(cfg_.JWTSecret, *cursor);
    }
    json out;
    out["events"] = std::move(list);
    out["has_more"] = has_more;
    out["limit"] = f.Limit;
    out["next_cursor"] = std::move(next);
    out["pagination"] = "cursor";
    out["window_to"] = FormatRFC3339(cursor->to);
    return writeJSON(res, 200, out);
  }
  // The offset form alone carries offset and total; the cursor form reports has_more and
  // next_cursor instead.
  json out;
  out["events"] = std::move(list);
  out["limit"] = f.Limit;
  out["offset"] = f.Offset;
  out["total"] = page->Total;
  writeJSON(res, 200, out);
}

}  // namespace lantix::api::handlers
