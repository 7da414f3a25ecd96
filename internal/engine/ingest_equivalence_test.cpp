// What the engine stores and publishes for a sequence of snapshots arriving on the
// bus: a first one, the same again (skipped), a one-link cost change, and the same
// content again after the unchanged window (written in full). Every table of a
// database of its own is dumped after each step, with identifiers and times made
// comparable between runs, and compared with the recorded result in
// testdata/engine/ingest_equivalence.json; faster ways of writing must leave every
// row and every message exactly as they were. LANTIX_UPDATE_GOLDEN=1 records anew.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/bus/json.h"
#include "internal/bus/subjects.h"
#include "internal/engine/engine_test_support.h"
#include "internal/metrics/engine_metrics.h"
#include "internal/store/migrations/migrated_copy.h"
#include "internal/store/migrations/migrations.h"
#include "internal/testutil/testutil.h"
#include "internal/topology/hash.h"
#include "internal/topology/snapshot.h"
#include "internal/topology/synthetic_area.h"

namespace lantix::engine {
namespace {

using testing::Eventually;
using testing::SubjectRecorder;
using json = nlohmann::ordered_json;

// Longer than one step takes to settle, so the second step is still inside it.
constexpr std::chrono::seconds kWindow{8};

bus::TopologySnapshotEvent GridSnapshot(uint32_t first_link_cost) {
  topology::Topology t = topology::GridArea(3, 4, false, 10);
  t.Links[0].CostAtoB = first_link_cost;
  t.Interfaces[0].Cost = first_link_cost;
  bus::TopologySnapshotEvent ev;
  ev.Type = std::string(bus::kTopologySnapshotType);
  ev.Timestamp = ParseRFC3339("2026-01-02T03:04:05Z").value();
  ev.CollectorID = "";
  ev.Network = "equiv";
  ev.ASN = 64512;
  ev.Domain = "equiv-domain";
  ev.Protocol = "ospfv2";
  ev.ProcessID = FlexProcessID("1");
  ev.AddressFamily = "ipv4";
  ev.AreaID = t.AreaID;
  topology::PopulateSnapshotEvent(ev, t);
  ev.TopoHash = topology::HashTopology(t);
  return ev;
}

// Turns times into the step they fall in and database identifiers into labels that
// do not depend on the run.
class Normaliser {
 public:
  explicit Normaliser(std::vector<Time> step_starts) : starts_(std::move(step_starts)) {}

  // rows: table -> rows as JSON objects (column -> value).
  json Tables(std::map<std::string, std::vector<json>> tables) {
    // Devices are known by router ID and single-row tables by their name; every other
    // row's own ID gets a label from its place among its table's rows, sorted by
    // content. Two rounds, so that rows told apart only by the rows they point at
    // are sorted by those rows' labels.
    labels_.clear();
    for (auto& [name, rows] : tables) {
      for (auto& r : rows) {
        if (!r.contains("id") || !r["id"].is_string()) continue;
        if (name == "devices" && r.contains("router_id")) labels_[r["id"].get<std::string>()] = "device:" + r["router_id"].get<std::string>();
        else if (rows.size() == 1) labels_[r["id"].get<std::string>()] = name;
      }
    }
    for (int round = 0; round < 2; ++round) {
      for (auto& [name, rows] : tables) {
        std::vector<std::pair<std::string, std::string>> keyed;  // text without own id, id
        for (auto& r : rows) {
          if (!r.contains("id") || !r["id"].is_string()) continue;
          const std::string id = r["id"].get<std::string>();
          if (labels_.contains(id) && (labels_[id].starts_with("device:") || labels_[id] == name)) continue;
          json copy = r;
          copy.erase("id");
          keyed.emplace_back(Text(copy.dump()), id);
        }
        std::sort(keyed.begin(), keyed.end());
        for (size_t i = 0; i < keyed.size(); ++i) labels_[keyed[i].second] = name + "#" + std::to_string(i);
      }
    }
    json out = json::object();
    for (auto& [name, rows] : tables) {
      std::vector<std::string> texts;
      for (auto& r : rows) {
        // Lists inside a stored document (a snapshot record's graph) come in the order
        // the database read them, which follows random IDs: compared as sets.
        json doc = json::parse(Text(r.dump()));
        SortLists(doc);
        texts.push_back(doc.dump());
      }
      std::sort(texts.begin(), texts.end());
      json list = json::array();
      for (auto& t : texts) list.push_back(json::parse(t));
      out[name] = list;
    }
    return out;
  }

  // Bus messages of one subject, in arrival order.
  json Messages(const std::vector<nlohmann::json>& msgs) {
    json list = json::array();
    for (const auto& m : msgs) list.push_back(json::parse(Text(m.dump())));
    return list;
  }

 private:
  std::string Step(const std::string& stamp) const {
    auto t = ParseRFC3339(stamp);
    if (!t) {
      // PostgreSQL's form: "2026-12-19T09:40:12.345678+00:00" is RFC 3339 too; a
      // value without an offset is UTC.
      t = ParseRFC3339(stamp + "Z");
      if (!t) return stamp;
    }
    if (*t < starts_.front()) return "<before>";
    size_t k = 0;
    while (k + 1 < starts_.size() && *t >= starts_[k + 1]) ++k;
    return "<step " + std::to_string(k) + ">";
  }

  static void SortLists(json& j) {
    if (j.is_object()) {
      for (auto& [k, v] : j.items()) SortLists(v);
    } else if (j.is_array()) {
      for (auto& v : j) SortLists(v);
      std::sort(j.begin(), j.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
    }
  }

  std::string Text(std::string s) const {
    static const std::regex stamp(R"(\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}(:\d{2})?)?)");
    static const std::regex uuid(R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
    std::string out;
    std::sregex_iterator end;
    size_t last = 0;
    for (std::sregex_iterator it(s.begin(), s.end(), stamp); it != end; ++it) {
      out.append(s, last, static_cast<size_t>(it->position()) - last);
      std::string m = it->str();
      std::replace(m.begin(), m.end(), ' ', 'T');
      if (m.size() >= 3 && (m[m.size() - 3] == '+' || m[m.size() - 3] == '-')) m += ":00";
      out += Step(m);
      last = static_cast<size_t>(it->position() + it->length());
    }
    out.append(s, last, std::string::npos);
    std::string done;
    last = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), uuid); it != end; ++it) {
      done.append(out, last, static_cast<size_t>(it->position()) - last);
      auto l = labels_.find(it->str());
      done += l == labels_.end() ? "<id>" : "<" + l->second + ">";
      last = static_cast<size_t>(it->position() + it->length());
    }
    done.append(out, last, std::string::npos);
    return done;
  }

  std::vector<Time> starts_;
  std::map<std::string, std::string> labels_;
};

class IngestEquivalence : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_NATS(nats_url);
    LANTIX_REQUIRE_DATABASE(db_admin_url);
    admin_ = db_admin_url;
    std::string err;
    url_ = store::testing::NewMigratedDatabase(admin_, "ingesteq", &err);
    ASSERT_TRUE(err.empty()) << err;
    auto root = Context::WithCancel(Context::Background());
    ctx_ = root.first;
    cancel_ = root.second;
    auto mb = bus::nats::Connect(ctx_, nats_url, "");
    ASSERT_TRUE(mb) << mb.error().message();
    bus_ = std::move(*mb);
    auto st = store::postgres::New(ctx_, url_, log_);
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    engine_.reset();
    if (store_) store_->Close();
    if (bus_) bus_->Close();
    if (!url_.empty()) testutil::DropTestDatabase(admin_, url_);
  }

  // Every table with rows, each row as JSON.
  std::map<std::string, std::vector<json>> DumpTables() {
    std::map<std::string, std::vector<json>> out;
    auto names = store_->Query(ctx_,
                               "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                               "WHERE n.nspname = 'public' AND c.relkind = 'r' AND NOT c.relispartition "
                               "AND c.relname <> 'schema_migrations' ORDER BY 1");
    EXPECT_TRUE(names) << names.error().message();
    if (!names) return out;
    std::vector<std::string> tables;
    for (auto row : *names) tables.emplace_back(row.Text(0));
    // Partitioned tables are read through their parent.
    auto parents = store_->Query(ctx_,
                                 "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                                 "WHERE n.nspname = 'public' AND c.relkind = 'p' ORDER BY 1");
    if (parents) {
      for (auto row : *parents) tables.emplace_back(row.Text(0));
    }
    // Rows carried under an area sighting are dumped with the times every read gives
    // them (the later of the row's and the sighting's), as rows whose times were
    // rewritten on each renewal: the sightings themselves are how those times are
    // kept, not rows of their own.
    auto sighted = store_->Query(ctx_,
                                 "SELECT table_name FROM information_schema.columns "
                                 "WHERE table_schema = 'public' AND column_name = 'sighting_id'");
    std::set<std::string> withSighting;
    if (sighted) {
      for (auto row : *sighted) withSighting.emplace(row.Text(0));
    }
    for (const auto& t : tables) {
      if (t == "area_sighting") continue;
      // The name comes from the catalogue and is quoted as an identifier by the server.
      auto q = store_->QueryRow(ctx_, "SELECT quote_ident($1)", store::postgres::Args(t));
      if (!q) continue;
      std::string ident(q->operator[](0).Text(0));
      std::string sql = "SELECT row_to_json(x)::text FROM " + ident + " x";
      if (withSighting.contains(t)) {
        // The columns in the table's order, the sighting's own left out.
        auto cols = store_->Query(ctx_,
                                  "SELECT string_agg(CASE WHEN column_name IN ('last_seen', 'updated_at') "
                                  "THEN format('GREATEST(t.%1$I, s.seen_at) AS %1$I', column_name) "
                                  "ELSE format('t.%I', column_name) END, ', ' ORDER BY ordinal_position) "
                                  "FROM information_schema.columns WHERE table_schema = 'public' "
                                  "AND table_name = $1 AND column_name <> 'sighting_id'",
                                  store::postgres::Args(t));
        EXPECT_TRUE(cols && cols->size() == 1) << t;
        if (!cols || cols->size() != 1) continue;
        sql = "SELECT row_to_json(x)::text FROM (SELECT " + std::string((*cols)[0].Text(0)) + " FROM " + ident +
              " t LEFT JOIN area_sighting s ON s.id = t.sighting_id) x";
      }
      auto rows = store_->Query(ctx_, sql);
      EXPECT_TRUE(rows) << t << ": " << rows.error().message();
      if (!rows || rows->empty()) continue;
      for (auto row : *rows) out[t].push_back(json::parse(row.Text(0)));
    }
    return out;
  }

  // Waits until the stored rows stop changing (background record and correlation
  // tasks included) and gives them.
  std::map<std::string, std::vector<json>> SettledTables() {
    auto prev = DumpTables();
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(750));
      auto next = DumpTables();
      if (next == prev) {
        // Quiet for longer than the correlation debounce.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        auto again = DumpTables();
        if (again == next) return again;
        next = again;
      }
      prev = std::move(next);
    }
    ADD_FAILURE() << "stored rows kept changing";
    return prev;
  }

  std::string admin_, url_;
  Context ctx_ = Context::Background();
  std::function<void()> cancel_;
  std::shared_ptr<testing::CaptureWriter> writer_ = std::make_shared<testing::CaptureWriter>();
  logging::Logger log_ = testing::CaptureLogger(writer_);
  std::unique_ptr<bus::MessageBus> bus_;
  std::unique_ptr<store::postgres::Store> store_;
  std::unique_ptr<Engine> engine_;
  std::thread runner_;
};

TEST_F(IngestEquivalence, SkipOneLinkChangeAndFullRewriteStoreTheRecordedRowsAndMessages) {
  metrics::Registry registry;
  auto em = metrics::NewEngineMetrics(registry);
  ASSERT_TRUE(em);
  std::vector<Option> options{WithUnchangedWindow(kWindow)};
  if (auto r = NewCaresResolver({.servers = "127.0.0.1:9", .tries = 1})) options.push_back(WithReverseResolver(*r));
  engine_ = NewEngine(*bus_, *store_, em->get(), 90, log_, options);
  runner_ = std::thread([this] { (void)engine_->Run(ctx_); });
  ASSERT_TRUE(Eventually([&] { return !writer_->Matching({"engine started"}).empty(); }));

  const auto base = GridSnapshot(10);
  const auto changed = GridSnapshot(25);
  const std::string subject = "lantix.topology.equiv.64512.equiv-domain.ospfv2";
  struct Step {
    const char* name;
    const bus::TopologySnapshotEvent* evt;
    bool skipped;
    bool after_window;  // starts once the window since the previous step has passed
  };
  const Step steps[] = {
      {"first snapshot", &base, false, false},
      {"unchanged within the window", &base, true, false},
      {"one link cost changed", &changed, false, false},
      {"unchanged after the window", &changed, false, true},
  };

  std::vector<Time> starts;
  auto lastWritten = std::chrono::steady_clock::now();
  json result = json::object();
  std::vector<std::map<std::string, std::vector<json>>> dumps;
  std::vector<std::map<std::string, std::vector<nlohmann::json>>> messages;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.after_window) std::this_thread::sleep_until(lastWritten + kWindow + std::chrono::milliseconds(500));
    SubjectRecorder diffs(*bus_, bus::kTopologyDiffSubject);
    SubjectRecorder events(*bus_, bus::kEventSubject);
    SubjectRecorder discover(*bus_, bus::kSNMPDiscoverNowSubject);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // subscriptions in place
    const double skippedBefore = em->get()->SnapshotsSkipped().Value();
    starts.push_back(Now());
    ASSERT_TRUE(bus_->Publish(subject, bus::EncodeJSON(*step.evt)));
    if (step.skipped) {
      ASSERT_TRUE(Eventually([&] { return em->get()->SnapshotsSkipped().Value() > skippedBefore; }));
    } else {
      ASSERT_TRUE(Eventually([&] { return !diffs.All().empty(); }, std::chrono::seconds(20))) << writer_->All();
      lastWritten = std::chrono::steady_clock::now();
    }
    dumps.push_back(SettledTables());
    messages.push_back({{"lantix.topology.diff", diffs.All()},
                        {"lantix.event", events.All()},
                        {"lantix.snmp.discover_now", discover.All()}});
  }
  ASSERT_TRUE(writer_->Matching({"\"level\":\"error\""}).empty()) << writer_->All();

  Normaliser norm(starts);
  for (size_t i = 0; i < dumps.size(); ++i) {
    json step = json::object();
    step["tables"] = norm.Tables(dumps[i]);
    json bus = json::object();
    for (const auto& [subj, msgs] : messages[i]) bus[subj] = norm.Messages(msgs);
    step["messages"] = bus;
    result[steps[i].name] = step;
  }
  // One line per row, so that a difference names its table and row.
  std::ostringstream text;
  text << "{\n";
  bool firstStep = true;
  for (auto& [stepName, step] : result.items()) {
    text << (firstStep ? "" : ",\n") << " " << json(stepName).dump() << ": {\n";
    firstStep = false;
    bool firstPart = true;
    for (auto& [part, groups] : step.items()) {
      text << (firstPart ? "" : ",\n") << "  " << json(part).dump() << ": {\n";
      firstPart = false;
      bool firstGroup = true;
      for (auto& [group, rows] : groups.items()) {
        text << (firstGroup ? "" : ",\n") << "   " << json(group).dump() << ": [";
        firstGroup = false;
        for (size_t r = 0; r < rows.size(); ++r) text << (r ? "," : "") << "\n    " << rows[r].dump();
        text << "]";
      }
      text << "\n  }";
    }
    text << "\n }";
  }
  text << "\n}\n";

  const std::string golden = testutil::SourceDir() + "/testdata/engine/ingest_equivalence.json";
  if (testutil::UpdateGolden()) {
    std::ofstream(golden) << text.str();
    GTEST_SKIP() << "recorded " << golden;
  }
  std::ifstream in(golden);
  ASSERT_TRUE(in) << "missing " << golden;
  std::stringstream want;
  want << in.rdbuf();
  if (want.str() != text.str()) {
    std::istringstream a(want.str()), b(text.str());
    std::string la, lb;
    int line = 0;
    while (true) {
      ++line;
      bool ga = static_cast<bool>(std::getline(a, la)), gb = static_cast<bool>(std::getline(b, lb));
      if (!ga && !gb) break;
      if (la != lb || ga != gb) {
        ADD_FAILURE() << "first difference at line " << line << "\nrecorded: " << (ga ? la : "<end>")
                      << "\nnow:      " << (gb ? lb : "<end>");
        break;
      }
    }
  }
}

}  // namespace
}  // namespace lantix::engine
