// `lantix bmp-server` for the end-to-end tests: its configuration file on the test's
// own database and bus, the process started in a lab node (which reaches both through
// relays into the node) or in the test's own namespace, and the wait until it listens.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "internal/e2e/harness.h"
#include "internal/store/postgres/store.h"

namespace lantix::e2e {

struct BMPServerSetup {
  std::string node;      // the lab node it runs in; "" for the test's own namespace
  std::string db_url;    // the test database: postgres://user@host:port/name?options
  std::string nats_url;  // the test's nats-server: nats://host:port
  std::string listen = "0.0.0.0:11019";
  std::string allowed_cidrs;  // one CIDR the server accepts exporters from
  std::string log_level = "debug";
  std::string file = "bmp.yaml";  // the configuration's name in the lab directory
  std::vector<std::string> wrapper = {};  // a command the binary runs under (see Lab::StartLantix)
};

// Starts the server and returns it once it logged that it listens; the error names
// what failed (and carries the server's output when it did not come up).
inline Result<Process*> StartBMPServer(Lab& lab, const BMPServerSetup& s) {
  // postgres://user@host:port/name?options: the user part, the port and the name.
  const size_t at = s.db_url.rfind('@');
  const size_t slash = s.db_url.find('/', at == std::string::npos ? 0 : at);
  const size_t colon = s.db_url.rfind(':', slash);
  if (at == std::string::npos || slash == std::string::npos || colon == std::string::npos || colon < at) {
    return Fail(Code::kInvalid, "database URL without user@host:port/name: " + s.db_url);
  }
  const std::string user = s.db_url.substr(0, at + 1);
  std::string pg_host = s.db_url.substr(at + 1, colon - at - 1);
  std::string pg_port = s.db_url.substr(colon + 1, slash - colon - 1);
  std::string db_name = s.db_url.substr(slash + 1);
  db_name = db_name.substr(0, db_name.find('?'));
  std::string nats = s.nats_url;
  if (!s.node.empty()) {
    // Inside a namespace both servers are reached on the node's own loopback.
    auto pg_relay = lab.RelayToNode(s.node, fmt::format("nats://{}:{}", pg_host, pg_port));
    if (!pg_relay) return Fail(Wrap(pg_relay.error(), "relay to the database"));
    auto nats_relay = lab.RelayToNode(s.node, s.nats_url);
    if (!nats_relay) return Fail(Wrap(nats_relay.error(), "relay to the bus"));
    pg_host = "127.0.0.1";
    pg_port = std::to_string((*pg_relay)->port());
    nats = fmt::format("nats://127.0.0.1:{}", (*nats_relay)->port());
  }
  auto yaml = lab.WriteFile(
      s.file, fmt::format("database:\n  url: \"{}{}:{}/{}?sslmode=disable\"\n"
                          "nats:\n  url: {}\n"
                          "metrics:\n  enabled: false\n"
                          "logging:\n  level: {}\n  format: json\n"
                          "bmp:\n  listen_address: \"{}\"\n  allowed_cidrs: [\"{}\"]\n",
                          user, pg_host, pg_port, db_name, nats, s.log_level, s.listen, s.allowed_cidrs));
  if (!yaml) return Fail(Wrap(yaml.error(), "write the BMP server configuration"));
  auto srv = lab.StartLantix(s.node, "bmp-server", {"bmp-server", "-c", *yaml}, s.wrapper);
  if (!srv) return srv;
  if (!(*srv)->WaitForOutput("BMP server listening", 30s)) {
    return Fail(Code::kUnavailable, "bmp-server did not start listening:\n" + (*srv)->Stderr());
  }
  return srv;
}

// One network ("<network>", AS 65000, an OSPFv2 backbone) with a device "feed" at
// 198.18.200.254 and an enabled BMP target for it that exporters on 127.0.0.1 reach,
// post-policy Adj-RIB-In and no history. Returns the stored target.
inline Result<store::BMPTarget> SeedFeedTarget(const Context& ctx, store::postgres::Store& st,
                                               const std::string& network, int max_initial_dump_seconds) {
  auto home =
      st.EnsureHierarchy(ctx, store::HierarchySpec{network, 65000, "core", "global", "ospfv2", "1", "", "0.0.0.0", ""});
  if (!home) return Fail(Wrap(home.error(), "seed the hierarchy"));
  auto dev = st.QueryRow(ctx, "INSERT INTO device (router_id, hostname) VALUES ('198.18.200.254', 'feed') RETURNING id::text",
                         {});
  if (!dev) return Fail(Wrap(dev.error(), "seed the feed device"));
  store::BMPTarget target;
  if (!dev->Scan(target.DeviceID)) return Fail(Code::kInternal, "read the feed device's ID");
  target.Name = "feed";
  target.RouterIP = "127.0.0.1";
  target.ASID = home->ASID;
  target.RoutingDomainID = home->RoutingDomainID;
  target.RIBMode = "adj_rib_in_post";
  target.Enabled = true;
  target.HistoryMode = "off";
  target.MaxInitialDumpSeconds = max_initial_dump_seconds;
  if (auto s = st.CreateBMPTarget(ctx, target); !s) return Fail(Wrap(s.error(), "seed the BMP target"));
  return target;
}

}  // namespace lantix::e2e
