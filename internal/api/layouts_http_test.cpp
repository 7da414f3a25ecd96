// Saved layouts over real HTTP on a migrated PostgreSQL database: which layout a user
// is shown (own choice or shared default, nearest scope first), names, the trash and
// restore, and who may read, change, activate or make a layout the default.
#include <atomic>
#include <fstream>
#include <set>

#include "internal/api/admin_http_fixture.h"
#include "internal/store/layout.h"

namespace lantix::api {
namespace {

constexpr std::string_view kWorkspace = "00000000-0000-0000-0000-000000000001";

class LayoutHTTP : public AdminHTTP {
 protected:
  const std::string* Admin() { return &s_->admin_token; }
  const std::string* Engineer() { return &s_->engineer_token; }
  const std::string* Operator() { return &s_->operator_token; }

  // A layout created over HTTP; its ID.
  std::string Create(const std::string& scope_type, const std::string& scope_id, const std::string& name,
                     const std::string* token, bool is_public = false) {
    Reply r = Call("POST", "/layouts?scope_type=" + scope_type + "&scope_id=" + scope_id,
                   {{"name", name}, {"is_public", is_public}, {"layout_data", {{"positions", {{"r1", {{"x", 1}}}}}}}},
                   token);
    EXPECT_EQ(r.status, 201) << r.raw;
    return r.body.value("id", "");
  }
  // The name of the layout the engineer is shown for the scope, "" for 204.
  std::string ActiveName(const std::string& query) {
    Reply r = Call("GET", "/layouts/active?" + query, nullptr, Engineer());
    if (r.status == 204) {
      EXPECT_TRUE(r.raw.empty());
      return "";
    }
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(r.body.contains("layout_data")) << r.raw;
    return r.body.value("name", "?");
  }
};

TEST_F(LayoutHTTP, TheNearestChoiceOrDefaultWinsAndEachRemovalFallsToTheNext) {
  Chain c = MakeChain(64601);
  // For each level from the area up to its network: the engineer's private choice
  // and the administrator's shared default.
  struct Level {
    std::string kind, id;
  };
  const Level levels[] = {{"area", c.area}, {"protocol_instance", c.pi}, {"routing_domain", c.rd}, {"network", c.network}};
  struct Candidate {
    std::string id, name;
    const std::string* owner;
  };
  std::vector<Candidate> by_priority;  // priority 1 to 8
  for (const auto& l : levels) {
    const std::string choice = Create(l.kind, l.id, "choice-" + l.kind, Engineer());
    Reply act = Call("PUT", "/layouts/" + choice + "/activate?scope_id=" + l.id, nullptr, Engineer());
    ASSERT_EQ(act.status, 200) << act.raw;
    EXPECT_EQ(act.body.value("message", ""), "layout activated");
    const std::string def = Create(l.kind, l.id, "default-" + l.kind, Admin(), true);
    Reply set = Call("PUT", "/layouts/" + def + "/set-default", nullptr, Admin());
    ASSERT_EQ(set.status, 200) << set.raw;
    EXPECT_EQ(set.body.value("message", ""), "default layout set");
    by_priority.push_back({choice, "choice-" + l.kind, Engineer()});
    by_priority.push_back({def, "default-" + l.kind, Admin()});
  }
  // Trashing the winner each time uncovers the next priority; the last one leaves nothing.
  for (size_t i = 0; i < by_priority.size(); ++i) {
    EXPECT_EQ(ActiveName("scope_type=area&scope_id=" + c.area), by_priority[i].name) << "priority " << i + 1;
    Reply del = Call("DELETE", "/layouts/" + by_priority[i].id, nullptr, by_priority[i].owner);
    ASSERT_EQ(del.status, 204) << del.raw;
  }
  EXPECT_EQ(ActiveName("scope_type=area&scope_id=" + c.area), "");
  // The area route gives the same answer as the query.
  Reply via_area = Call("GET", "/areas/" + c.area + "/active-layout", nullptr, Engineer());
  EXPECT_EQ(via_area.status, 204);

  // A restored choice resumes (its default mark does not come back).
  ASSERT_EQ(Call("PUT", "/layouts/" + by_priority[6].id + "/restore", nullptr, Engineer()).status, 204);
  ASSERT_EQ(Call("PUT", "/layouts/" + by_priority[1].id + "/restore", nullptr, Admin()).status, 204);
  EXPECT_EQ(ActiveName("scope_type=area&scope_id=" + c.area), "choice-network");
  // From the protocol instance up, the area's own candidates play no part.
  ASSERT_EQ(Call("PUT", "/layouts/" + by_priority[1].id + "/set-default", nullptr, Admin()).status, 200);
  EXPECT_EQ(ActiveName("scope_type=area&scope_id=" + c.area), "default-area");
  EXPECT_EQ(ActiveName("scope_type=protocol_instance&scope_id=" + c.pi), "choice-network");
}

TEST_F(LayoutHTTP, TheWorkspaceShowsTheOwnChoiceThenItsDefaultThenTheLatestOtherChoice) {
  Chain c = MakeChain(64602);
  const std::string ws = "scope_type=workspace";
  const std::string other = Create("network", c.network, "ws-other-choice", Engineer());
  ASSERT_EQ(Call("PUT", "/layouts/" + other + "/activate?scope_id=" + c.network, nullptr, Engineer()).status, 200);
  EXPECT_EQ(ActiveName(ws), "ws-other-choice");
  // An area layout can be the workspace default.
  const std::string def = Create("area", c.area, "ws-default", Admin(), true);
  Reply set = Call("PUT", "/layouts/" + def + "/set-default?scope_type=workspace", nullptr, Admin());
  ASSERT_EQ(set.status, 200) << set.raw;
  EXPECT_EQ(ActiveName(ws), "ws-default");
  Reply shown = Call("GET", "/layouts/active?" + ws, nullptr, Engineer());
  EXPECT_TRUE(shown.body.value("is_default", false));
  // Any scope_id with "workspace" means the workspace.
  const std::string own = Create("workspace", "ignored", "ws-own-choice", Engineer());
  Reply read = Call("GET", "/layouts/" + own, nullptr, Engineer());
  EXPECT_EQ(read.body.value("scope_id", ""), kWorkspace);
  ASSERT_EQ(Call("PUT", "/layouts/" + own + "/activate?scope_type=workspace", nullptr, Engineer()).status, 200);
  EXPECT_EQ(ActiveName(ws), "ws-own-choice");
  // Made private, the default stops being one; the workspace default row goes with it.
  ASSERT_EQ(Call("DELETE", "/layouts/" + own, nullptr, Engineer()).status, 204);
  Reply priv = Call("PUT", "/layouts/" + def, {{"is_public", false}}, Admin());
  ASSERT_EQ(priv.status, 200) << priv.raw;
  EXPECT_FALSE(priv.body.value("is_default", true));
  EXPECT_EQ(One("SELECT count(*)::text FROM layout_workspace_default WHERE layout_id = $1::uuid",
                store::postgres::Args(def)),
            "0");
  EXPECT_EQ(ActiveName(ws), "ws-other-choice");
  // A choice of another owner's layout made private is ignored.
  const std::string shared = Create("routing_domain", c.rd, "ws-shared", Admin(), true);
  ASSERT_EQ(Call("PUT", "/layouts/" + shared + "/activate?scope_id=" + c.rd, nullptr, Engineer()).status, 200);
  EXPECT_EQ(ActiveName(ws), "ws-shared");  // the most recently updated of the other choices
  ASSERT_EQ(Call("PUT", "/layouts/" + shared, {{"is_public", false}}, Admin()).status, 200);
  EXPECT_EQ(ActiveName(ws), "ws-other-choice");
}

// A layout for an area that does not exist is refused with 404 naming the area, and
// nothing is stored.
TEST_F(LayoutHTTP, ALayoutForAnUnknownAreaIsNotFound) {
  const std::string missing = "5b0c7a52-0000-4000-8000-00000000beef";
  const std::string q = "/layouts?scope_type=area&scope_id=" + missing;
  Reply r = Call("POST", q, {{"name", "core"}, {"layout_data", json::object()}}, Engineer());
  EXPECT_EQ(r.status, 404) << r.raw;
  EXPECT_NE(r.Message().find(missing), std::string::npos) << r.raw;
  Reply list = Call("GET", q, nullptr, Engineer());
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_TRUE(list.body.empty()) << list.raw;
}

TEST_F(LayoutHTTP, NamesAreUniquePerOwnerAndScopeAndTheTrashRestoresUnderAFreeName) {
  Chain c = MakeChain(64603);
  const std::string q = "/layouts?scope_type=area&scope_id=" + c.area;
  const json body = {{"name", "core"}, {"layout_data", json::object()}};
  Reply first = Call("POST", q, body, Engineer());
  ASSERT_EQ(first.status, 201) << first.raw;
  const std::string id = first.body.value("id", "");
  Reply dup = Call("POST", q, body, Engineer());
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.Message(), "a layout with this name already exists; choose another name");
  EXPECT_EQ(Call("POST", q, body, Operator()).status, 201);  // another owner may use it
  EXPECT_EQ(Call("DELETE", "/layouts/" + id, nullptr, Engineer()).status, 204);
  EXPECT_EQ(Call("DELETE", "/layouts/" + id, nullptr, Engineer()).status, 204);  // already in the trash
  Reply again = Call("POST", q, body, Engineer());
  ASSERT_EQ(again.status, 201) << again.raw;
  Reply edit = Call("PUT", "/layouts/" + id, {{"name", "x"}}, Engineer());
  EXPECT_EQ(edit.status, 409);
  EXPECT_EQ(edit.Message(), "restore this layout before editing it");

  // The trash: own layouts for an engineer, every owner's for an administrator.
  const std::string op_trashed = Create("area", c.area, "op-trashed", Operator());
  ASSERT_EQ(Call("DELETE", "/layouts/" + op_trashed, nullptr, Operator()).status, 204);
  auto ids = [](const Reply& r) {
    std::set<std::string> out;
    for (const auto& l : r.body) out.insert(l.value("id", ""));
    return out;
  };
  Reply mine = Call("GET", "/layouts/trash", nullptr, Engineer());
  EXPECT_TRUE(ids(mine).count(id));
  EXPECT_FALSE(ids(mine).count(op_trashed));
  Reply all = Call("GET", "/layouts/trash", nullptr, Admin());
  EXPECT_TRUE(ids(all).count(id) && ids(all).count(op_trashed));

  EXPECT_EQ(Call("PUT", "/layouts/" + id + "/restore", nullptr, Operator()).Message(),
            "only the layout owner or an admin can restore this layout");
  ASSERT_EQ(Call("PUT", "/layouts/" + id + "/restore", nullptr, Engineer()).status, 204);
  Reply restored = Call("GET", "/layouts/" + id, nullptr, Engineer());
  EXPECT_EQ(restored.body.value("name", ""), "core (restored " + id + ")");
  EXPECT_FALSE(restored.body.contains("deleted_at"));
  Reply live = Call("PUT", "/layouts/" + id + "/restore", nullptr, Engineer());
  EXPECT_EQ(live.status, 409);
  EXPECT_EQ(live.Message(), "layout is not in trash");

  // A long name keeps its first 200 characters before the suffix.
  const std::string long_name(240, 'n');
  const std::string a = Create("area", c.area, long_name, Engineer());
  ASSERT_EQ(Call("DELETE", "/layouts/" + a, nullptr, Engineer()).status, 204);
  Create("area", c.area, long_name, Engineer());
  ASSERT_EQ(Call("PUT", "/layouts/" + a + "/restore", nullptr, Engineer()).status, 204);
  std::string name = Call("GET", "/layouts/" + a, nullptr, Engineer()).body.value("name", "");
  EXPECT_EQ(name.size(), 248u);
  EXPECT_EQ(name, std::string(200, 'n') + " (restored " + a + ")");
}

TEST_F(LayoutHTTP, OwnershipSharingAndTheTrashDecideWhoMayDoWhat) {
  Chain c = MakeChain(64604);
  const std::string priv = Create("area", c.area, "private", Engineer());
  const std::string shared = Create("area", c.area, "shared", Engineer(), true);
  struct Case {
    std::string method, path;
    json body;
    const std::string* token;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"GET", "/layouts/" + priv, nullptr, Operator(), 403, "access denied"},
      {"PUT", "/layouts/" + priv, {{"name", "mine"}}, Operator(), 403,
       "only the layout owner or an admin can update this layout"},
      {"DELETE", "/layouts/" + priv, nullptr, Operator(), 403,
       "only the layout owner or an admin can delete this layout"},
      {"PUT", "/layouts/" + priv + "/activate", nullptr, Operator(), 403, "access denied"},
      {"GET", "/layouts/" + shared, nullptr, Operator(), 200, ""},
      {"PUT", "/layouts/" + shared + "/activate", nullptr, Operator(), 200, ""},
      {"PUT", "/layouts/" + shared, {{"name", "taken"}}, Operator(), 403,
       "only the layout owner or an admin can update this layout"},
      {"GET", "/layouts/" + priv, nullptr, Admin(), 200, ""},
      {"PUT", "/layouts/" + priv, {{"description", "checked"}}, Admin(), 200, ""},
      {"PUT", "/layouts/" + priv + "/set-default", nullptr, Admin(), 409,
       "the default must be a shared layout outside the trash"},
      {"PUT", "/layouts/" + shared + "/set-default", nullptr, Engineer(), 403, ""},
      {"PUT", "/layouts/" + shared + "/set-default?scope_type=network&scope_id=" + c.network, nullptr, Admin(), 409,
       "the layout is not a shared layout of this scope"},
      {"PUT", "/layouts/" + priv, {{"is_public", "yes"}}, Engineer(), 400, "invalid type for is_public: expected boolean"},
      {"PUT", "/layouts/" + priv, {{"layout_data", {1, 2}}}, Engineer(), 400,
       "invalid type for layout_data: expected object"},
      {"GET", "/layouts/00000000-0000-4000-8000-000000000000", nullptr, Admin(), 404, "layout not found"},
      {"GET", "/layouts/not-a-uuid", nullptr, Admin(), 400, "invalid layoutID: must be a valid UUID"},
      {"GET", "/layouts?scope_type=Area&scope_id=" + c.area, nullptr, Engineer(), 400,
       "scope_type and scope_id are required"},
      {"GET", "/layouts?scope_type=area", nullptr, Engineer(), 400, "scope_type and scope_id are required"},
      // Under an area's path a kind that is none of them is refused, not passed over
      // for the path's area.
      {"GET", "/areas/" + c.area + "/layouts?scope_type=Area", nullptr, Engineer(), 400,
       "scope_type and scope_id are required"},
      {"GET", "/areas/" + c.area + "/active-layout?scope_type=zone", nullptr, Engineer(), 400,
       "scope_type and scope_id are required"},
      {"GET", "/areas/" + c.area + "/layouts?scope_type=", nullptr, Engineer(), 200, ""},
      {"GET", "/layouts?scope_type=area&scope_id=nope", nullptr, Engineer(), 400, "scope_id must be a UUID"},
      {"POST", "/layouts?scope_type=area&scope_id=" + c.area, {{"layout_data", json::object()}}, Engineer(), 400,
       "name is required"},
      {"POST", "/layouts?scope_type=area&scope_id=" + c.area, {{"name", "n"}, {"layout_data", nullptr}}, Engineer(),
       400, "layout_data: must not be null"},
      {"POST", "/layouts?scope_type=area&scope_id=" + c.area, {{"name", "n"}}, Engineer(), 400,
       "layout_data is required"},
      {"POST", "/layouts?scope_type=area&scope_id=" + c.area,
       {{"name", std::string(256, 'x')}, {"layout_data", json::object()}}, Engineer(), 400,
       "name exceeds maximum length (255 chars)"},
  };
  for (const auto& k : cases) {
    Reply r = Call(k.method, k.path, k.body, k.token);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path << ": " << r.raw;
    if (!k.message.empty()) {
      EXPECT_EQ(r.Message(), k.message) << k.method << " " << k.path;
    }
  }
  // Nothing a refused request sent was kept; the administrator's change was.
  Reply now = Call("GET", "/layouts/" + priv, nullptr, Engineer());
  EXPECT_EQ(now.body.value("name", ""), "private");
  EXPECT_EQ(now.body.value("description", ""), "checked");
  EXPECT_EQ(now.body["layout_data"], json({{"positions", {{"r1", {{"x", 1}}}}}}));

  // Trashed layouts: readable by the owner, never activated or made default.
  ASSERT_EQ(Call("DELETE", "/layouts/" + shared, nullptr, Engineer()).status, 204);
  EXPECT_EQ(Call("GET", "/layouts/" + shared, nullptr, Operator()).status, 403);
  EXPECT_EQ(Call("GET", "/layouts/" + shared, nullptr, Engineer()).status, 200);
  Reply act = Call("PUT", "/layouts/" + shared + "/activate", nullptr, Engineer());
  EXPECT_EQ(act.status, 409);
  EXPECT_EQ(act.Message(), "restore this layout before activating it");
  Reply def = Call("PUT", "/layouts/" + shared + "/set-default", nullptr, Admin());
  EXPECT_EQ(def.status, 409);
  EXPECT_EQ(def.Message(), "the default must be a shared layout outside the trash");
}

TEST_F(LayoutHTTP, ListsCoverTheScopesBelowAndForAnInstanceTheOnesAbove) {
  Chain c = MakeChain(64605);
  // A nested sub-domain with an instance and an area of its own.
  Reply sub = Call("POST", c.Path(1) + "/routing-domains", {{"name", "sub"}, {"parent_id", c.rd}});
  ASSERT_EQ(sub.status, 201) << sub.raw;
  const std::string sub_rd = sub.body.value("id", "");
  Create("network", c.network, "l-network", Engineer());
  Create("routing_domain", c.rd, "l-rd", Engineer());
  Create("routing_domain", sub_rd, "l-sub-rd", Engineer(), true);
  Create("protocol_instance", c.pi, "l-pi", Engineer());
  Create("area", c.area, "l-area", Engineer());
  Create("area", c.area, "l-area-operator-private", Operator());
  auto names = [&](const std::string& query) {
    Reply r = Call("GET", "/layouts?" + query, nullptr, Engineer());
    EXPECT_EQ(r.status, 200) << r.raw;
    std::vector<std::string> out;
    for (const auto& l : r.body) {
      out.push_back(l.value("name", ""));
      EXPECT_TRUE(l["layout_data"].is_null());
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names("scope_type=network&scope_id=" + c.network), (V{"l-area", "l-network", "l-pi", "l-rd", "l-sub-rd"}));
  EXPECT_EQ(names("scope_type=routing_domain&scope_id=" + c.rd), (V{"l-area", "l-pi", "l-rd", "l-sub-rd"}));
  EXPECT_EQ(names("scope_type=protocol_instance&scope_id=" + c.pi), (V{"l-area", "l-network", "l-pi", "l-rd"}));
  EXPECT_EQ(names("scope_type=area&scope_id=" + c.area), (V{"l-area"}));
  // The area route lists the area unless the query names another scope.
  Reply via_area = Call("GET", "/areas/" + c.area + "/layouts", nullptr, Engineer());
  ASSERT_EQ(via_area.body.size(), 1u);
  Reply other = Call("GET", "/areas/" + c.area + "/layouts?scope_type=network&scope_id=" + c.network, nullptr,
                     Engineer());
  EXPECT_EQ(other.body.size(), 5u);

  // Deleting the area removes the choices made for it; its layouts stay, detached.
  const std::string area_layout = Create("area", c.area, "l-area-2", Engineer());
  ASSERT_EQ(Call("PUT", "/layouts/" + area_layout + "/activate?scope_id=" + c.area, nullptr, Engineer()).status, 200);
  ASSERT_EQ(Call("DELETE", c.Path(4) + "?force=true").status, 204);
  EXPECT_EQ(One("SELECT count(*)::text FROM user_active_layout WHERE scope_id = $1::uuid",
                store::postgres::Args(c.area)),
            "0");
  EXPECT_EQ(One("SELECT COALESCE(area_id::text, 'null') FROM topology_layout WHERE id = $1::uuid",
                store::postgres::Args(area_layout)),
            "null");
  EXPECT_EQ(Call("GET", "/layouts/" + area_layout, nullptr, Engineer()).status, 200);
}

class LayoutForms : public LayoutHTTP {
 protected:
  // A body sent as the bytes given (a byte-order mark, white space before the object);
  // the answer as Call gives it.
  static Reply RawCall(const std::string& method, const std::string& path, const std::string& bytes) {
    static std::atomic<int> n{0};
    std::string base = ::testing::TempDir() + "/layoutraw-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    std::ofstream(base + ".in", std::ios::binary) << bytes;
    std::string cmd = "curl -s -S -g -o " + base + ".out -w '%{http_code}' -X " + method + " -b " +
                      ShellQuote("lantix_access=" + s_->admin_token) +
                      " -H 'Content-Type: application/json' --data-binary @" + base + ".in " +
                      ShellQuote("http://127.0.0.1:" + std::to_string(s_->port) + "/api/v1" + path);
    Reply r;
    r.status = std::atoi(testutil::CommandOutput(cmd).c_str());
    r.raw = ReadFile(base + ".out");
    try {
      r.body = json::parse(r.raw);
    } catch (const std::exception&) {
    }
    for (const char* ext : {".out", ".in"}) ::unlink((base + ext).c_str());
    return r;
  }

  // The document a layout reads back, parsed (null when the read fails).
  static json ReadBack(const std::string& id) {
    Reply r = Call("GET", "/layouts/" + id);
    EXPECT_EQ(r.status, 200) << r.raw.substr(0, 300);
    return r.body.is_object() ? r.body.value("layout_data", json()) : json();
  }
};

// What is saved reads back as the same JSON value, numbers equal as numbers, whatever
// form they were sent in and whatever precedes the object in the body; a document
// whose text as the database keeps it (numbers in full) would pass what a request may
// carry is refused at the write naming layout_data, and the stored one stays.
TEST_F(LayoutForms, WhatIsSavedReadsBackAsTheSameValue) {
  Chain c = MakeChain(64607);
  const std::string id = Create("area", c.area, "forms", Admin());
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* what;
    std::string body;  // the update's bytes
    json want;         // the document read back
  } cases[] = {
      {"numbers in exponent form",
       R"({"layout_data":{"a":[1e308,1.5e-3,-2E+5,12345678901234567890e-10,4.9e-324,0.1e1],"x":{"y":1E2}}})",
       json::parse(R"({"a":[1e308,0.0015,-200000,1234567890.123456789,4.9e-324,1],"x":{"y":100}})")},
      {"a byte-order mark before the object", bom + R"({"name":"forms","layout_data":{"v":2}})", {{"v", 2}}},
      {"white space before the object", "\r\n\t  " + std::string(R"({"layout_data" : {"v":3}})"), {{"v", 3}}},
      {"a mark and white space", bom + " \n" + R"({"is_public":false,"layout_data":{"v":4,"w":"<&>"}})",
       {{"v", 4}, {"w", "<&>"}}},
      {"an escaped member name", R"({"layout\u005fdata":{"v":5}})", {{"v", 5}}},
  };
  for (const auto& k : cases) {
    Reply r = RawCall("PUT", "/layouts/" + id, k.body);
    ASSERT_EQ(r.status, 200) << k.what << ": " << r.raw;
    EXPECT_EQ(r.body.value("layout_data", json()), k.want) << k.what;
    EXPECT_EQ(ReadBack(id), k.want) << k.what;
  }
  // A document of several pieces as the store reads it out, characters of two bytes
  // cut between them, reads back whole.
  std::string accents;
  for (int i = 0; i < 700000; ++i) accents += "\xC3\xA9";
  Reply wide = RawCall("PUT", "/layouts/" + id, json{{"layout_data", {{"s", accents}, {"t", "<end>"}}}}.dump());
  ASSERT_EQ(wide.status, 200) << wide.raw.substr(0, 300);
  EXPECT_EQ(ReadBack(id), (json{{"s", accents}, {"t", "<end>"}}));

  // A creation reads its body the same way.
  Reply made = RawCall("POST", "/layouts?scope_type=area&scope_id=" + c.area,
                       bom + "\n" + R"({"name":"marked","layout_data":{"v":[1e2]}})");
  ASSERT_EQ(made.status, 201) << made.raw;
  EXPECT_EQ(ReadBack(made.body.value("id", "")), json::parse(R"({"v":[100]})"));

  // Near the limit: 1e308 is kept as 309 digits, so 60,000 of them (360 kB sent) are
  // about 18.6 MB stored and 70,000 about 21.7 MB, past the 20 MiB a request may carry.
  auto many = [](int n) {
    std::string out = R"({"layout_data":{"a":[)";
    for (int i = 0; i < n; ++i) out += i ? ",1e308" : "1e308";
    return out + "]}}";
  };
  Reply fits = RawCall("PUT", "/layouts/" + id, many(60000));
  ASSERT_EQ(fits.status, 200) << fits.raw.substr(0, 300);
  json back = ReadBack(id);
  ASSERT_TRUE(back.is_object() && back["a"].is_array());
  EXPECT_EQ(back["a"].size(), 60000u);
  EXPECT_EQ(back["a"][59999], json(1e308));
  EXPECT_LE(std::stoll(One("SELECT octet_length(layout_data::text)::text FROM topology_layout WHERE id = $1::uuid",
                           store::postgres::Args(id))),
            store::kMaxLayoutDataText);
  for (const char* method : {"PUT", "POST"}) {
    Reply past = std::string(method) == "PUT"
                     ? RawCall("PUT", "/layouts/" + id, many(70000))
                     : RawCall("POST", "/layouts?scope_type=area&scope_id=" + c.area,
                               R"({"name":"too large",)" + many(70000).substr(1));
    EXPECT_EQ(past.status, 413) << method << ": " << past.raw.substr(0, 300);
    EXPECT_EQ(past.body["error"].value("field", ""), "layout_data") << past.raw.substr(0, 300);
    EXPECT_NE(past.Message().find("layout_data"), std::string::npos) << past.raw.substr(0, 300);
  }
  // The refused write changed nothing and created nothing.
  EXPECT_EQ(ReadBack(id)["a"].size(), 60000u);
  EXPECT_EQ(One("SELECT count(*)::text FROM topology_layout WHERE name = 'too large'"), "0");
  // A null document keeps the stored one.
  Reply kept = RawCall("PUT", "/layouts/" + id, R"({"layout_data":null,"name":"forms-kept"})");
  ASSERT_EQ(kept.status, 200) << kept.raw.substr(0, 300);
  EXPECT_EQ(ReadBack(id)["a"].size(), 60000u);
}

TEST_F(LayoutHTTP, ConcurrentDefaultsOfOneScopeLeaveExactlyOne) {
  Chain c = MakeChain(64606);
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(Create("area", c.area, "candidate-" + std::to_string(i), Admin(), true));
  std::vector<int> statuses(ids.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] { statuses[i] = Call("PUT", "/layouts/" + ids[i] + "/set-default", nullptr, Admin()).status; });
  }
  for (auto& t : threads) t.join();
  int ok = 0;
  for (int st : statuses) {
    EXPECT_TRUE(st == 200 || st == 409) << st;
    ok += st == 200;
  }
  EXPECT_GE(ok, 1);
  EXPECT_EQ(One("SELECT count(*)::text FROM topology_layout WHERE scope_id = $1::uuid AND is_area_default",
                store::postgres::Args(c.area)),
            "1");
  const std::string shown = ActiveName("scope_type=area&scope_id=" + c.area);
  EXPECT_EQ(shown.rfind("candidate-", 0), 0u) << shown;
}

}  // namespace
}  // namespace lantix::api
