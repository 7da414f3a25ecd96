// The handler options: each keeps its argument in the handler and does nothing else
// (no check, no default, no copy of what it points at).
#include "internal/api/handlers/handler.h"

namespace lantix::api::handlers {

HandlerOpt WithSSHRecording(bool on) {
  return [on](Handler& h) { h.sshRecording_ = on; };
}

// Only the pointer is stored and no ownership passes, so the bus has to outlive the handler that
// uses it.
HandlerOpt WithMessageBus(bus::MessageBus* mb) {
  return [mb](Handler& h) { h.mb_ = mb; };
}

// The closure's fn is const when the option runs, so the handler gets a copy and the option keeps
// its own; applying it again still finds the callback in place.
HandlerOpt WithUserAuthChanged(std::function<void(const std::string&)> fn) {
  return [fn = std::move(fn)](Handler& h) { h.userAuthChanged_ = fn; };
}

HandlerOpt WithMaxRestoreSize(int64_t bytes) {
  return [bytes](Handler& h) { h.maxRestoreSize_ = bytes; };
}

HandlerOpt WithRestoreStagingDir(std::string dir) {
  return [dir = std::move(dir)](Handler& h) { h.restoreStageDir_ = dir; };
}

HandlerOpt WithRestoreDiskPolicy(std::string dir, int64_t min_free_bytes, int min_free_percent) {
  return [dir = std::move(dir), min_free_bytes, min_free_percent](Handler& h) {
    h.restoreDatabaseDir_ = dir;
    h.restoreMinFreeBytes_ = min_free_bytes;
    h.restoreMinFreePercent_ = min_free_percent;
  };
}

HandlerOpt WithDatabaseURL(std::string url) {
  return [url = std::move(url)](Handler& h) { h.databaseURL_ = url; };
}

// Shared ownership keeps the encryptor alive for as long as the option or a handler holds it.
HandlerOpt WithEncryptor(std::shared_ptr<const crypto::Encryptor> enc) {
  return [enc = std::move(enc)](Handler& h) { h.encryptor_ = enc; };
}

// The options are passed on to the Handler constructor unapplied; st goes by reference, so the
// caller keeps the store.
std::unique_ptr<Handler> New(store::Store& st, auth::Config cfg, logging::Logger log,
                             const std::vector<HandlerOpt>& with, Options opts) {
  return std::make_unique<Handler>(st, std::move(cfg), log, std::move(opts), with);
}

}  // namespace lantix::api::handlers
