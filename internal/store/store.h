// The store contract: one interface composed of the domain interfaces, with the
// transaction wrappers. The PostgreSQL store is its only implementation; everything
// else reaches the database through it.
#pragma once

#include <functional>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/isis_bootstrap.h"
#include "internal/store/alerts.h"
#include "internal/store/api_keys.h"
#include "internal/store/audit.h"
#include "internal/store/bgp.h"
#include "internal/store/auth_providers.h"
#include "internal/store/collector.h"
#include "internal/store/common.h"
#include "internal/store/eigrp.h"
#include "internal/store/events.h"
#include "internal/store/graph_version.h"
#include "internal/store/hierarchy.h"
#include "internal/store/interfaces.h"
#include "internal/store/isis.h"
#include "internal/store/layout.h"
#include "internal/store/login_attempts.h"
#include "internal/store/lsdb.h"
#include "internal/store/memberships.h"
#include "internal/store/mfa.h"
#include "internal/store/mpls.h"
#include "internal/store/mpls_vpn.h"
#include "internal/store/routes.h"
#include "internal/store/scim.h"
#include "internal/store/search.h"
#include "internal/store/segment_routing.h"
#include "internal/store/sessions.h"
#include "internal/store/settings.h"
#include "internal/store/snapshots.h"
#include "internal/store/snmp.h"
#include "internal/store/srlg.h"
#include "internal/store/ssh.h"
#include "internal/store/reports.h"
#include "internal/store/scenarios.h"
#include "internal/store/stubs.h"
#include "internal/store/topology.h"
#include "internal/store/users.h"
// Administration stores (SRLGs, SNMP targets and profiles, EIGRP recorders).
#include "internal/store/eigrp_recorders.h"
#include "internal/store/icon_packs.h"
#include "internal/store/l2.h"
#include "internal/store/bgp_analytics.h"
#include "internal/store/snmp_targets.h"
// BGP-LS peers and staging.
#include "internal/store/bgpls.h"
// EVPN observations and services.
#include "internal/store/evpn.h"
// Interface statistics and utilisation history.
#include "internal/store/traffic.h"

namespace lantix::store {

class Store : public HierarchyStore,
              public TopologyStore,
              public InterfaceStore,
              public StubNetworkStore,
              public MembershipStore,
              public RouteStore,
              public SearchStore,
              public CollectorStore,
              public EventStore,
              public SnapshotStore,
              public IncidentStore,
              public AlertStore,
              public AuditStore,
              public LSDBStore,
              public EigrpStore,
              public SNMPStore,
              public UserStore,
              public MFAStore,
              public SettingsStore,
              public LoginAttemptStore,
              public APIKeyStore,
              public UserSessionStore,
              public AuthProviderStore,
              public SCIMStore,
              public SSHStore,
              public LayoutStore,
              public RoutingHierarchyStore,
              public SegmentRoutingStore,
              public ISISStore,
              public ISISBootstrapStore,
              public BGPStore,
              public GraphVersionStore,
              public ReportStore,
              public ScenarioStore,
              public SRLGStore,
              public SNMPTargetStore,
              public EigrpRecorderStore,
              public IconPackStore,
              public L2Store,
              public MPLSTunnelStore,
              public MPLSVPNStore,
              public BGPLSStore,
              public EVPNStore,
              public BGPAnalyticsStore,
              public TrafficStore {
 public:
  // Receives the store bound to the running transaction; an error rolls it back.
  using TxFunc = std::function<Status(Store& tx)>;

  ~Store() override = default;

  // Runs `fn` in a new transaction, or joins the caller's open one.
  virtual Status WithTx(const Context& ctx, const TxFunc& fn) = 0;
  // Runs `fn` under a savepoint of the open transaction (as WithTx outside one): a
  // failing `fn` undoes only its own changes.
  virtual Status WithSavepoint(const Context& ctx, const TxFunc& fn) = 0;
  // As WithTx, a new transaction at isolation level "repeatable read".
  virtual Status WithTxRepeatableRead(const Context& ctx, const TxFunc& fn) = 0;
  // The open transaction's snapshot under a name that WithSideReader takes, valid until
  // that transaction ends; only inside a transaction, outside its savepoints.
  virtual Result<std::string> ExportSnapshot(const Context& ctx) = 0;
  // Runs `fn`'s reads on a connection of their own, in a read-only transaction beside
  // (never inside) the caller's that sees exactly what the snapshot ExportSnapshot
  // named saw, which holds none of the exporting transaction's uncommitted writes.
  // False, and nothing run, when no connection is free now: the caller then reads on
  // its own transaction rather than wait for one.
  virtual Result<bool> WithSideReader(const Context& ctx, const std::string& snapshot, const TxFunc& fn) = 0;
  // Closes the pool; no operation may run afterwards.
  virtual void Close() = 0;
};

}  // namespace lantix::store
