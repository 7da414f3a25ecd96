// The shared context of the handler groups, its options and the display settings cache.
#include "internal/api/handlers/context.h"

#include "internal/api/handlers/call_slots.h"
#include "internal/api/handlers/hash_slots.h"
#include "internal/auth/password.h"
#include "internal/iconrender/iconrender.h"
#include "internal/store/settings.h"

namespace lantix::api::handlers {

namespace {
// A fixed 21-character text no one uses as a password: only its hash is kept, to make
// refusals that no stored hash can judge cost as much as a real check.
constexpr std::string_view kDummyPassword = "lantix-timing-dummy-1";
// A bcrypt cost is an exponent, so 12 means 4096 rounds. Checking takes as long as the cost inside
// the hash says, so this must match the cost of the stored password hashes for the timing to be
// equal.
constexpr int kDummyCost = 12;
}  // namespace

// The display cache gets a lambda that reads the clock from the options at each call, so a clock
// replaced later takes effect. It captures this context, which therefore cannot be copied.
HandlerContext::HandlerContext(store::SettingsStore& settings, store::AuditStore& audit_log_store, auth::Config c,
                               logging::Logger l, Options o, const std::vector<HandlerOpt>& with)
    : cfg(std::move(c)),
      log(l.Component("handlers")),
      opts(std::move(o)),
      audit_log(audit_log_store),
      display(settings, [this] { return opts.clock(); }) {
  // Every icon endpoint renders through one renderer: without one given, the
  // documented default (rsvg-convert with the renderer's defaults).
  if (!opts.icon_renderer) opts.icon_renderer = std::make_shared<iconrender::Renderer>();
  // The options run before the slots are built, so one that changes a slot count still counts.
  for (const auto& opt : with)
    if (opt) opt(*this);
  hash_slots = std::make_shared<HashSlots>(HashSlots::ForSlots(opts.login_hash_slots, opts.http_workers));
  // Two separate pools of the same size: with 2 slots, two directory binds and two provider calls
  // can run together, and neither kind holds up the other.
  directory_slots = std::make_shared<CallSlots>(opts.directory_slots);
  provider_slots = std::make_shared<CallSlots>(opts.directory_slots);
  auto h = auth::BcryptHash(kDummyPassword, kDummyCost);
  // If hashing fails, the dummy hash stays empty and construction continues.
  if (h) dummy_hash = *h;
}

// The lock is held during the store read, so concurrent callers wait and share one result. A
// failed or empty read caches the fallback for 30 seconds too: read at 12:00:00, it is served
// until just before 12:00:30. An entry does not record its key, so each must be used with one key
// only.
std::string DisplaySettings::get(const Context& ctx, Cached& c, const std::string& key, std::string_view fallback) {
  std::lock_guard lock(c.mu);
  Time now = clock_();
  if (c.expiry > now) return c.value;
  auto v = st_.GetSystemSetting(ctx, key);
  c.value = v && !v->empty() ? *v : std::string(fallback);
  c.expiry = now + std::chrono::seconds(30);
  return c.value;
}

std::string DisplaySettings::NameMode(const Context& ctx) {
  return get(ctx, name_mode_, "display.device_name_mode", "hostname");
}

std::string DisplaySettings::AreaColoring(const Context& ctx) {
  return get(ctx, area_coloring_, "display.area_coloring_preference", "ospf");
}

// Waits for a read in progress, then expires its result, so a value read before the update cannot
// outlast this call.
void DisplaySettings::Expire() {
  for (Cached* c : {&name_mode_, &area_coloring_}) {
    std::lock_guard lock(c->mu);
    c->expiry = Time{};
  }
}

HandlerOpt WithSSHRecording(bool on) {
  return [on](HandlerContext& h) { h.ssh_recording = on; };
}

// The pointer is stored as it is, so the bus must outlive the context.
HandlerOpt WithMessageBus(bus::MessageBus* mb) {
  return [mb](HandlerContext& h) { h.bus = mb; };
}

HandlerOpt WithUserAuthChanged(std::function<void(const std::string&)> fn) {
  // The function is copied into the context, not moved, so the same option can be applied again.
  return [fn = std::move(fn)](HandlerContext& h) { h.user_auth_changed = fn; };
}

HandlerOpt WithSideWrites(SideWrites* writes) {
  return [writes](HandlerContext& h) { h.side_writes = writes; };
}

HandlerOpt WithMaxRestoreSize(int64_t bytes) {
  return [bytes](HandlerContext& h) { h.max_restore_size = bytes; };
}

HandlerOpt WithRestoreStagingDir(std::string dir) {
  return [dir = std::move(dir)](HandlerContext& h) { h.restore_stage_dir = dir; };
}

HandlerOpt WithRestoreDiskPolicy(std::string dir, int64_t min_free_bytes, int min_free_percent) {
  return [dir = std::move(dir), min_free_bytes, min_free_percent](HandlerContext& h) {
    h.restore_database_dir = dir;
    h.restore_min_free_bytes = min_free_bytes;
    h.restore_min_free_percent = min_free_percent;
  };
}

HandlerOpt WithDatabaseURL(std::string url) {
  return [url = std::move(url)](HandlerContext& h) { h.database_url = url; };
}

HandlerOpt WithEncryptor(std::shared_ptr<const crypto::Encryptor> enc) {
  return [enc = std::move(enc)](HandlerContext& h) { h.encryptor = enc; };
}

}  // namespace lantix::api::handlers
