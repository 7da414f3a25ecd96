// The topology drawing on the whole road: frr routers in namespaces (a broadcast
// segment of three routers in area 0), `lantix collector`, a real nats-server, `lantix
// engine`, PostgreSQL and `lantix api`; the download of POST /export/visio opens in
// LibreOffice and shows the routers, the segment as one pseudonode named by its
// subnet, the title and the backbone legend row.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/auth/tokens.h"
#include "internal/e2e/harness.h"
#include "internal/e2e/ospfv2_lab.h"
#include "internal/logging/logging.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

using nlohmann::json;

// Owns the throwaway database. In the test it is declared before ViewsStore and the lab, so C++
// destroys it after both, and the drop comes once the store has closed. An empty url, which the
// test treats as a failed creation, leaves nothing to drop.
struct ViewsDatabase {
  std::string admin_url, url;
  ~ViewsDatabase() {
    if (!url.empty()) testutil::DropTestDatabase(admin_url, url);
  }
};
// Closes the store on every way out of the test, including an ASSERT that returns early. st is
// null until the store has opened, hence the check.
struct ViewsStore {
  std::unique_ptr<store::postgres::Store> st;
  ~ViewsStore() {
    if (st) st->Close();
  }
};

TEST(VisioE2E, TheCollectedTopologyDownloadsAsADrawingLibreOfficeOpens) {
  LANTIX_E2E_REQUIRE(std::vector<std::string>{"ospfd", "staticd"});
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin_url);
  // The shell's command -v prints nothing for an unknown tool, so empty output means it is
  // missing. This runs before any database or lab exists.
  for (const char* tool : {"soffice", "pdftotext", "curl"}) {
    if (testutil::CommandOutput(std::string("command -v ") + tool).empty()) {
      LANTIX_MISSING_PEER() << tool << " is not installed (scripts/deps)";
    }
  }
  const std::string binary = LantixBinary();
  // The process ID keeps the network and collector names of concurrent runs apart on a shared
  // nats-server.
  const std::string network = "visio" + std::to_string(getpid());
  const std::string collector_id = "visio-ospfv2-" + std::to_string(getpid());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());

  ViewsDatabase db{admin_url, testutil::CreateTestDatabase(admin_url, "visioe2e")};
  ASSERT_FALSE(db.url.empty());
  // The binary under test creates the schema itself, and this must succeed before the store below
  // is used.
  auto migrated = RunCommand({binary, "migrate", "--db-url", db.url}, 120s);
  ASSERT_TRUE(migrated.ok()) << migrated.output << migrated.errors;
  ViewsStore vs;
  {
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    // The inner st is the result of opening; its store moves into vs, which outlives the block,
    // and the name st is then free for the reference below.
    auto st = store::postgres::New(ctx, db.url, logging::Logger(quiet));
    ASSERT_TRUE(st) << st.error().message();
    vs.st = std::move(*st);
  }
  store::Store& st = *vs.st;
  // The network name goes into the collector's file below as well, so what it reports belongs to
  // this hierarchy. The area ID returned here is the one its configuration row is tied to.
  auto home = st.EnsureHierarchy(
      ctx, store::HierarchySpec{network, 65010, "core", "global", "ospfv2", "1", "ipv4", "0.0.0.0", ""});
  ASSERT_TRUE(home) << home.error().message();
  // Area 1 as another collector would have recorded it: r3 known there, so that the
  // engine can tie r3's external routes to a device of the protocol instance.
  auto area1 = st.EnsureHierarchy(
      ctx, store::HierarchySpec{network, 65010, "core", "global", "ospfv2", "1", "ipv4", "0.0.0.1", ""});
  ASSERT_TRUE(area1) << area1.error().message();
  {
    store::Device r3;
    r3.RouterID = kR3;
    r3.Hostname = "r3";
    ASSERT_TRUE(st.UpsertDevice(ctx, r3, "ospfv2"));
    store::DeviceAreaMembership m;
    // r3.ID is read only after the upsert of the device, so these two steps cannot change places.
    m.DeviceID = r3.ID;
    m.AreaID = area1->AreaID;
    m.AreaLabel = "0.0.0.1";
    m.Role = "asbr";
    m.Protocol = "ospfv2";
    ASSERT_TRUE(st.UpsertDeviceAreaMembership(ctx, m));
  }
  store::CollectorConfig cfg;
  // Must equal co.id below: the row registers the collector under the ID it will present, before
  // it starts.
  cfg.Name = collector_id;
  cfg.Enabled = true;
  cfg.Config = nlohmann::json::object();
  cfg.AreaID = home->AreaID;
  ASSERT_TRUE(st.CreateCollectorConfig(ctx, cfg));

  Lab lab("views");
  OSPFv2LabOptions lo;
  // The segment supplies the transit links counted below and the subnet label looked for in the
  // drawing.
  lo.broadcast_segment = true;
  lo.redistribute_static = true;
  auto built = BuildOSPFv2Lab(lab, lo);
  ASSERT_TRUE(built) << built.error().message();

  auto server_yaml = lab.WriteFile("server.yaml", fmt::format("database:\n  url: \"{}\"\nnats:\n  url: {}\n"
                                                              "metrics:\n  enabled: false\n"
                                                              "logging:\n  level: info\n  format: json\n",
                                                              db.url, nats_url));
  ASSERT_TRUE(server_yaml) << server_yaml.error().message();
  auto engine = lab.StartLantix("", "engine", {"engine", "-c", *server_yaml});
  ASSERT_TRUE(engine) << engine.error().message();
  // Waiting here has the engine running before the collector starts to publish.
  ASSERT_TRUE((*engine)->WaitForOutput("engine started", 30s)) << (*engine)->Stderr();
  // One key on both sides: the API reads it from api.yaml and the test signs its own token with
  // it, so no login is needed.
  const std::string api_secret = "visio-signing-key-of-32-bytes-ok";
  const int api_port = FreeTCPPort();
  auto api_yaml = lab.WriteFile("api.yaml", fmt::format("database:\n  url: \"{}\"\nnats:\n  url: {}\n"
                                                        "metrics:\n  enabled: false\n"
                                                        "api:\n  listen: \"127.0.0.1:{}\"\n"
                                                        "encryption_key: \"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\"\n"
                                                        "auth:\n  jwt_secret: \"{}\"\n  bcrypt_cost: 4\n"
                                                        "logging:\n  level: info\n  format: json\n",
                                                        db.url, nats_url, api_port, api_secret));
  ASSERT_TRUE(api_yaml) << api_yaml.error().message();
  auto api = lab.StartLantix("", "api", {"api", "-c", *api_yaml});
  ASSERT_TRUE(api) << api.error().message();
  ASSERT_TRUE((*api)->WaitForOutput("WebSocket hub started", 30s)) << (*api)->Stderr();

  // The collector runs inside node col, so its NATS address is the relay's port on that node's
  // loopback and not nats_url.
  auto relay = lab.RelayToNode("col", nats_url);
  ASSERT_TRUE(relay) << relay.error().message();
  CollectorFileOptions co;
  co.id = collector_id;
  co.network = network;
  co.nats_url = "nats://127.0.0.1:" + std::to_string((*relay)->port());
  co.log_level = "info";
  auto collector_yaml = lab.WriteFile("collector.yaml", OSPFv2CollectorFile(co));
  ASSERT_TRUE(collector_yaml) << collector_yaml.error().message();
  auto col = lab.StartLantix("col", "collector", {"collector", "-c", *collector_yaml});
  ASSERT_TRUE(col) << col.error().message();
  // Captures by reference and reads the output only when a check fails. Each substr keeps the
  // start of a log, not its end.
  auto logs = [&] {
    return "engine stderr:\n" + (*engine)->Stderr().substr(0, 8000) + "\ncollector stderr:\n" +
           (*col)->Stderr().substr(0, 6000) + "\napi stderr:\n" + (*api)->Stderr().substr(0, 4000);
  };

  // A signed-in reader.
  store::AppUser viewer;
  viewer.Username = "visio-viewer";
  viewer.Role = "operator";
  viewer.AuthSource = "oidc";
  viewer.IsActive = true;
  // The user is stored first because the token carries viewer.ID.
  ASSERT_TRUE(st.CreateUser(ctx, viewer));
  auth::Config ac;
  ac.JWTSecret = api_secret;
  auto token = auth::IssueAccessToken(ac, viewer.ID, viewer.Username, viewer.Role);
  ASSERT_TRUE(token) << token.error().message();

  // The collector's area, once the engine has written it.
  std::string area;
  // Polls r4 because r3 would prove nothing: its row and its area 1 membership were seeded above,
  // so a look-up would succeed before the engine had written anything.
  ASSERT_TRUE(WaitUntil([&] {
    auto dev = st.GetDeviceByRouterID(ctx, kR4);
    if (!dev) return false;
    auto members = st.ListMembershipsByDevice(ctx, dev->ID);
    if (!members || members->empty()) return false;
    area = members->front().AreaID;
    return true;
  }, 60s)) << logs();
  const std::string scope = "?area_id=" + area;

  // Once the engine has written all four routers and the segment, the drawing.
  ASSERT_TRUE(WaitUntil([&] {
    for (const char* rid : {kR1, kR2, kR3, kR4}) {
      if (!st.GetDeviceByRouterID(ctx, rid)) return false;
    }
    auto g = st.GetTopologyGraphMulti(ctx, {area});
    if (!g) return false;
    int transit = 0;
    // The comparison adds 1 for each transit link; three are needed, one for each router on the
    // segment.
    for (const auto& l : g->Links) transit += l.LinkType == "transit";
    return transit >= 3;
  }, 60s)) << logs();
  std::string out = lab.dir() + "/topology.vsdx";
  // The body goes to the file and -w prints just the status, so r.output is exactly "200" on
  // success. Without -f curl also exits with 0 on an HTTP error, so the status has to be compared.
  // Its 60 s limit ends before RunCommand's 90 s.
  auto r = RunCommand({"curl", "-sS", "-m", "60", "-X", "POST", "-o", out, "-w", "%{http_code}", "-H",
                       "Cookie: lantix_access=" + *token,
                       fmt::format("http://127.0.0.1:{}/api/v1/export/visio{}", api_port, scope)},
                      90s);
  ASSERT_EQ(r.output, "200") << r.errors << logs();
  // A profile inside the lab directory keeps the conversion apart from the user's own LibreOffice.
  // Its output is discarded; if no PDF appears, pdftotext's error lands in text and is printed by
  // the failing checks.
  testutil::CommandOutput("cd '" + lab.dir() + "' && soffice --headless --norestore -env:UserInstallation=file://" +
                          lab.dir() + "/lo-profile --convert-to pdf --outdir '" + lab.dir() + "' '" + out +
                          "' >/dev/null 2>&1");
  std::string text = testutil::CommandOutput("pdftotext '" + lab.dir() + "/topology.pdf' - 2>&1");
  // LibreOffice wraps a label that does not fit its box: compare without white space.
  auto squeeze = [](std::string t) {
    std::erase_if(t, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    return t;
  };
  for (const char* want : {kR1, kR2, kR4, "LANTIX", "0.0.0.0 (backbone)", "198.18.65.0/24"}) {
    EXPECT_NE(squeeze(text).find(squeeze(want)), std::string::npos) << want << "\n" << text;
  }
  // A vsdx is a ZIP package, so the page's XML can be read directly for what the PDF text does not
  // show. The ABR check also guards the next one, which an empty page would pass: no LineColor
  // value may begin with RGB(.
  std::string page = testutil::CommandOutput("unzip -p '" + out + "' visio/pages/page1.xml");
  EXPECT_NE(page.find("ABR"), std::string::npos);
  EXPECT_EQ(page.find("N='LineColor' V='RGB("), std::string::npos);
}

}  // namespace
}  // namespace lantix::e2e
