#include "cmd/lantix/commands.h"

namespace lantix::cmd {

namespace {
int g_exit_code = 0;
}

void RegisterMigrate(CLI::App& app);  // migrate.cpp
void RegisterCollector(CLI::App& app);  // collector.cpp
void RegisterEngine(CLI::App& app);  // engine.cpp
void RegisterAuth(CLI::App& app);  // auth.cpp
void RegisterAPI(CLI::App& app);  // api.cpp
void RegisterBMPServer(CLI::App& app);  // bmp_server.cpp
void RegisterCollectorManager(CLI::App& app);  // collector_manager.cpp
void RegisterSNMPPoller(CLI::App& app);  // snmp_poller.cpp

int ExitCode() { return g_exit_code; }
void SetExitCode(int code) { g_exit_code = code; }

void RegisterCommands(CLI::App& app) {
  // Role sub-commands register here as their roles are built.
  RegisterMigrate(app);
  RegisterCollector(app);
  RegisterEngine(app);
  RegisterAuth(app);
  RegisterAPI(app);
  RegisterBMPServer(app);
  RegisterCollectorManager(app);
  RegisterSNMPPoller(app);
}

}  // namespace lantix::cmd
