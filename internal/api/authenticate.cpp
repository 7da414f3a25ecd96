/*
 * Turns a request's X-API-Key header or access cookie into claims in the request context, or
 * answers 401, 403 or 503 without calling the next handler. A key is looked up in the store on
 * each request, while a cookie's account state comes from UserStateCache, which uses generation
 * numbers to discard reads overtaken by an invalidation. Last-use stamps and audit entries pass
 * through SideWriteQueue: request threads put them in memory under a mutex and one writer thread
 * takes them out and calls the store without holding it. Denials of read-only keys take a
 * separate, synchronous path through APIKeyDenialRecorder. The store, recorder, queue and cache
 * are held by reference or raw pointer, so they must outlive the handlers built here.
 */
#include "internal/api/authenticate.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "internal/api/authz.h"
#include "internal/base/json_depth.h"
#include "internal/store/errors.h"
#include "internal/store/session_limits.h"

namespace lantix::api {

namespace {

// Holds only a reference, so the store must outlive the adapter that StoreAuth hands out.
class StoreAuthAdapter : public AuthStore {
 public:
  explicit StoreAuthAdapter(store::Store& st) : st_(st) {}
  Result<store::APIKey> GetAPIKeyByHash(const Context& ctx, const std::string& hash) override {
    return st_.GetAPIKeyByHash(ctx, hash);
  }
  Status UpdateAPIKeyLastUsed(const Context& ctx, const std::string& id) override {
    return st_.UpdateAPIKeyLastUsed(ctx, id);
  }
  Status UpdateSCIMTokenLastUsed(const Context& ctx, const std::string& id) override {
    return st_.UpdateSCIMTokenLastUsed(ctx, id);
  }
  Status InsertAuditLog(const Context& ctx, store::AuditLog& entry) override { return st_.InsertAuditLog(ctx, entry); }
  // All or none.
  Status InsertAuditLogs(const Context& ctx, std::vector<store::AuditLog>& entries, size_t* written) override {
    *written = 0;
    auto st = st_.InsertAuditLogs(ctx, entries);
    // On failure the count stays 0, and SideWriteQueue::WriteAudit then keeps the whole batch as
    // unwritten.
    if (st) *written = entries.size();
    return st;
  }
  Result<store::UserAuthState> GetUserAuthState(const Context& ctx, const std::string& user_id) override {
    return st_.GetUserAuthState(ctx, user_id);
  }

 private:
  store::Store& st_;
};

// Parses and prints the address again, so that one address has one spelling in logs and audit
// entries: "2001:DB8:0:0::1" becomes "2001:db8::1". Text that is neither IPv4 nor IPv6, such as
// one with a port, gives an empty string.
std::string CanonicalIP(const std::string& text) {
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1 && inet_ntop(AF_INET, buf, out, sizeof out)) return out;
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1 && inet_ntop(AF_INET6, buf, out, sizeof out)) return out;
  return "";
}

}  // namespace

std::unique_ptr<AuthStore> StoreAuth(store::Store& st) { return std::make_unique<StoreAuthAdapter>(st); }

APIKeyDenialRecorder::APIKeyDenialRecorder(AuthStore& st, logging::Logger log, Clock clock)
    : store_(st), log_(std::move(log)), now_(std::move(clock)) {}

// Decides under the lock whether this denial gets a record, then logs and writes it with the lock
// released. The store write runs on the calling request's thread, before its 403 is sent.
void APIKeyDenialRecorder::Record(const httpd::Request& req, const store::APIKey& key) {
  uint64_t handed_out = 0;
  {
    std::lock_guard lock(mu_);
    Time now = now_();
    // The refill clock starts at the first denial; measured from a default Time, the elapsed span
    // would mean nothing.
    if (!started_) {
      started_ = true;
      last_refill_ = now;
    }
    // A key with a record less than 60 seconds old is turned away before it can use up a token, so
    // one noisy key does not spend the allowance of the others.
    auto it = next_.find(key.ID);
    if (it != next_.end() && it->second > now) {
      ++suppressed_;
      return;
    }
    // Expired keys are dropped before the size check, so the 256 places are held only by keys
    // recorded within the last minute.
    std::erase_if(next_, [&](const auto& e) { return e.second <= now; });
    if (next_.size() >= 256 || inflight_ >= 2) {
      ++suppressed_;
      return;
    }
    double elapsed = std::chrono::duration<double>(now - last_refill_).count();
    // One token comes back every 6 seconds, up to 10. With 0.5 left and 3 seconds gone the bucket
    // reaches 1.0 and this denial is recorded. A clock that stepped back adds nothing.
    if (elapsed > 0) tokens_ = std::min(10.0, tokens_ + elapsed / 6.0);
    last_refill_ = now;
    if (tokens_ < 1.0) {
      ++suppressed_;
      return;
    }
    tokens_ -= 1.0;
    ++inflight_;
    next_[key.ID] = now + std::chrono::seconds(60);
    // The count moves into this record and restarts at zero under the same lock, so two records
    // cannot both report the same suppressed denials.
    handed_out = suppressed_;
    suppressed_ = 0;
  }
  // The method is text sent by the client; anything outside this list is recorded as OTHER, which
  // keeps the set of recorded values fixed.
  static constexpr std::string_view kKnown[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"};
  std::string method = "OTHER";
  for (auto m : kKnown)
    if (req.method == m) method = req.method;
  std::string ip = CanonicalIP(req.ClientIP());
  bool upgrade = !req.Header("Upgrade").empty();
  log_.Warn("read-only API key request denied",
            {logging::String("action", "api_key.read_only_denied"), logging::String("key_id", key.ID),
             logging::String("user_id", key.UserID), logging::String("method", method),
             logging::String("client_ip", ip), logging::Int("status", 403),
             logging::Int("suppressed_since_last_record", handed_out)});
  store::AuditLog e;
  e.UserID = key.UserID;
  e.Username = key.OwnerUsername;
  e.Action = "api_key.read_only_denied";
  e.EntityType = "api_key";
  e.EntityID = key.ID;
  e.IPAddress = ip;
  e.Detail = nlohmann::json{{"method", method}, {"status", 403}, {"upgrade", upgrade},
                            {"suppressed_since_last_record", handed_out}};
  // Built on the background context, so a client that hangs up does not cancel the audit write;
  // the 250 ms limit bounds what the write may add to the denied request.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(250));
  if (auto st = store_.InsertAuditLog(ctx, e); !st) {
    log_.Warn("API key denial audit persistence failed",
              {logging::String("action", "api_key.read_only_denied"), logging::String("key_id", key.ID)});
  }
  cancel();
  // Gives back the in-flight place taken above; without this, two records would be enough to
  // suppress all later ones.
  std::lock_guard lock(mu_);
  --inflight_;
}

Status AuthStore::InsertAuditLogs(const Context& ctx, std::vector<store::AuditLog>& entries, size_t* written) {
  *written = 0;
  // Stops at the first failure, so `*written` is the length of an unbroken prefix. If the third of
  // five entries fails it is 2, and the caller can drop exactly those two and retry the rest.
  for (auto& e : entries) {
    if (auto st = InsertAuditLog(ctx, e); !st) return st;
    ++*written;
  }
  return Ok();
}

namespace {
// A write that may well go through later: a lock given up on, a time-out, the
// database away. Anything else the store would refuse again.
bool TryAgain(const Error& err) {
  return err.Is(Code::kDeadlineExceeded) || err.Is(Code::kCanceled) || err.Is(Code::kUnavailable) ||
         store::IsOutage(err);
}

// What is logged of entries given up, in one line: lines stay well below what a log
// reader takes in one piece.
constexpr size_t kLostLineBytes = 64 << 10;
// Entries not kept wait for the writer to log them up to this many bytes; past it
// they are logged by the request that offered them.
constexpr size_t kLostBytes = 1 << 20;
}  // namespace

// An estimate for the spill's limit, not an exact heap size. OfferAudit takes it once and stores
// it in the entry, so the same amount is added on spilling and subtracted in Refill.
size_t SideWriteQueue::EntryBytes(const store::AuditLog& e) {
  size_t n = sizeof(Entry) + e.ID.size() + e.Username.size() + e.Action.size() + e.EntityType.size() +
             e.EntityID.size() + e.IPAddress.size() + (e.UserID ? e.UserID->size() : 0);
  // The detail's tree costs about its text's size again in the nodes that hold it.
  if (!e.Detail->is_null()) n += 2 * e.Detail->dump().size();
  return n;
}

SideWriteQueue::SideWriteQueue(AuthStore& st, logging::Logger log, Options opts)
    : store_(st), log_(std::move(log)), opts_([&] {
        Options o = opts;
        // Zero would stall the writer: with no capacity, entries would sit in the spill and Refill
        // could not move them on; with an empty batch size, Run would take nothing and loop.
        o.capacity = std::max<size_t>(1, o.capacity);
        o.batch = std::max<size_t>(1, o.batch);
        return o;
      }()) {
  // Started in the body, once the other members are initialised, because Run uses them at once.
  writer_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

SideWriteQueue::~SideWriteQueue() { Stop(); }

// Refuses new offers first, then wakes the writer and waits for its final drain. A later call,
// such as the destructor's after an explicit Stop, finds no thread to join.
void SideWriteQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  writer_.request_stop();
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

bool SideWriteQueue::Offer(const std::string& key_id) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    // Only a new ID can be refused here: one already pending takes no extra room, so it is
    // accepted even when the map is full.
    if (!stamps_.contains(key_id) && stamps_.size() >= opts_.stamp_keys) return false;
    // The value tells WriteStamps which table the ID belongs to: false for an API key, true for a
    // SCIM token.
    stamps_[key_id] = false;
  }
  cv_.notify_one();
  return true;
}

bool SideWriteQueue::OfferSCIMTokenUse(const std::string& token_id) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    if (!stamps_.contains(token_id) && stamps_.size() >= opts_.stamp_keys) return false;
    stamps_[token_id] = true;
  }
  cv_.notify_one();
  return true;
}

// Returns true when the entry was queued or spilled, and false when it will only be logged. The
// copy and the size are made before taking the lock, since dumping the detail can be slow and
// would hold up other requests.
bool SideWriteQueue::OfferAudit(const store::AuditLog& entry) {
  Entry e{entry, 0};
  // The time is fixed at the offer, so an entry written much later after retries still carries the
  // time of its event.
  if (e.log.CreatedAt == Time{}) e.log.CreatedAt = Now();
  e.bytes = EntryBytes(e.log);
  const char* not_kept = nullptr;
  bool logged_by_writer = false;
  size_t mark = 0;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      // The queue is used only while the spill is empty. Otherwise a new entry would overtake
      // older spilled ones and break the order of writing.
      not_kept = "the writer stopped";
    } else if (spill_.empty() && queue_.size() < opts_.capacity) {
      queue_.push_back(std::move(e));
    } else if (spill_bytes_ + e.bytes <= opts_.spill_bytes) {
      spill_bytes_ += e.bytes;
      spill_.push_back(std::move(e));
      audit_spilled.fetch_add(1, std::memory_order_relaxed);
      if (spill_bytes_ > audit_spill_high_bytes.load(std::memory_order_relaxed))
        audit_spill_high_bytes.store(spill_bytes_, std::memory_order_relaxed);
      // Said when the spill starts and each time its high mark doubles.
      if (spill_bytes_ > 2 * logged_mark_) {
        logged_mark_ = spill_bytes_;
        mark = spill_bytes_;
      }
    } else if (lost_bytes_ + e.bytes <= kLostBytes) {
      // Counted now, logged by the writer.
      audit_failures.fetch_add(1, std::memory_order_relaxed);
      // The entry is parked for the writer to log. Its failure is already counted above, which is
      // why Run passes `counted` as true to GiveUp.
      lost_bytes_ += e.bytes;
      lost_.push_back(std::move(e.log));
      logged_by_writer = true;
    } else {
      not_kept = "the queue and its spill are full";
    }
  }
  cv_.notify_one();
  // Logging happens after the lock is released, so a slow log does not block other offers or the
  // writer.
  if (mark > 0)
    log_.Warn("auth audit entries spill past the writer's queue",
              {logging::Int("queue", opts_.capacity), logging::Int("spilled_bytes", mark),
               logging::Int("spill_bytes_limit", opts_.spill_bytes)});
  if (not_kept) {
    // Said at once on the request's thread, which never waits out the log's limit.
    GiveUp({std::move(e.log)}, not_kept, nullptr, false);
    return false;
  }
  return !logged_by_writer;
}

size_t SideWriteQueue::Pending() const {
  std::lock_guard lock(mu_);
  // `writing_` stands for the batch Run has taken out of the queue, so entries being written do
  // not vanish from the count.
  return queue_.size() + spill_.size() + writing_ + stamps_.size();
}

size_t SideWriteQueue::Spilled() const {
  std::lock_guard lock(mu_);
  return spill_.size();
}

size_t SideWriteQueue::SpilledBytes() const {
  std::lock_guard lock(mu_);
  return spill_bytes_;
}

// Moves from the front of the spill to the back of the queue, which keeps entries in the order
// they were offered.
void SideWriteQueue::Refill() {
  while (!spill_.empty() && queue_.size() < opts_.capacity) {
    spill_bytes_ -= spill_.front().bytes;
    queue_.push_back(std::move(spill_.front()));
    spill_.pop_front();
  }
  if (spill_.empty()) logged_mark_ = 0;
}

// Takes the entries by value and packs them into log lines. `cause` may be null; otherwise it must
// stay valid for the call. The three-second limit covers the whole call, not each line: once it
// has passed, each remaining line is still written once, without repeats.
void SideWriteQueue::GiveUp(std::vector<store::AuditLog> entries, std::string_view reason, const Error* cause,
                            bool wait_out_limit, bool counted) {
  if (entries.empty()) return;
  if (!counted) audit_failures.fetch_add(entries.size(), std::memory_order_relaxed);
  // A few entries to a line, each whole. A line the log's rate limit may have dropped
  // (lines were dropped meanwhile, perhaps others') is written again after a moment, a
  // few times at most, so that a burst of them gets out.
  size_t at = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (at < entries.size()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    size_t bytes = 0;
    const size_t first = at;
    // The size is tested before an entry is added, so a line takes at least one entry and may pass
    // the limit by its last one: entries of 30 KiB go three to a line, about 90 KiB.
    while (at < entries.size() && (at == first || bytes < kLostLineBytes)) {
      nlohmann::ordered_json j;
      store::to_json(j, entries[at]);
      j.erase("id");
      std::string text = j.dump();
      bytes += text.size();
      list.push_back(std::move(j));
      ++at;
    }
    const std::string text = list.dump();
    for (int tries = 1;; ++tries) {
      // Read before the line is written, so that a higher count afterwards shows a drop in
      // between. At most four attempts are made, with 200 ms pauses.
      const uint64_t dropped = log_.DroppedLines();
      if (cause) {
        log_.Warn("auth audit entries not written", {logging::String("reason", reason), logging::Err(*cause),
                                                     logging::Int("count", at - first), logging::String("entries", text)});
      } else {
        log_.Warn("auth audit entries not written", {logging::String("reason", reason),
                                                     logging::Int("count", at - first), logging::String("entries", text)});
      }
      if (!wait_out_limit || tries >= 4 || log_.DroppedLines() == dropped || std::chrono::steady_clock::now() >= until)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
}

Context SideWriteQueue::WriteContext(const Context& deadline, std::chrono::milliseconds limit) const {
  // The writer's own connection; a lock wait no longer than the write may take.
  return store::WithSessionLimits(deadline, {.lock_timeout = limit, .writer = true});
}

// Empties `stamps` whatever the outcome; those not reached before the time limit are dropped with
// the failed ones.
void SideWriteQueue::WriteStamps(std::vector<std::pair<std::string, bool>>& stamps, std::chrono::milliseconds limit) {
  if (stamps.empty()) return;
  // One round shares one time limit: a locked key table costs the round, not each stamp.
  auto [deadline, cancel] = Context::WithTimeout(Context::Background(), limit);
  Context ctx = WriteContext(deadline, limit);
  for (const auto& [id, scim] : stamps) {
    if (ctx.Done()) break;
    // An exception leaving the writer's thread would end the process, so a throwing stamp is
    // swallowed and the round goes on.
    try {
      (void)(scim ? store_.UpdateSCIMTokenLastUsed(ctx, id) : store_.UpdateAPIKeyLastUsed(ctx, id));
    } catch (...) {
    }
  }
  cancel();
  stamps.clear();
}

// Tries the batch as a whole, and goes entry by entry only when the failure is not one that may
// pass. What stays in `batch` is for the caller to put back. `last_try` changes only the logged
// will_retry field.
bool SideWriteQueue::WriteAudit(std::vector<Entry>& batch, std::chrono::milliseconds limit, bool last_try) {
  auto write = [&](std::vector<store::AuditLog>& logs, size_t* written) {
    // Each store call gets its own full time limit, so single retries do not inherit what the
    // failed batch used up.
    auto [deadline, cancel] = Context::WithTimeout(Context::Background(), limit);
    Status st = Ok();
    try {
      st = store_.InsertAuditLogs(WriteContext(deadline, limit), logs, written);
    } catch (...) {
      st = Fail(Code::kInternal, "insert audit logs: side write failed");
    }
    cancel();
    return st;
  };
  std::vector<store::AuditLog> logs;
  // Copied, not moved: the batch must stay intact in case the write fails.
  for (auto& e : batch) logs.push_back(e.log);
  size_t written = 0;
  Status st = write(logs, &written);
  if (st) {
    batch.clear();
    return true;
  }
  // Drops the prefix the store reports as written, since sending it again would duplicate those
  // entries.
  batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(std::min(written, batch.size())));
  if (TryAgain(st.error())) {
    log_.Warn("auth audit log insert failed", {logging::Err(st.error()), logging::Int("entries", batch.size()),
                                               logging::Bool("will_retry", !last_try)});
    return true;
  }
  // Refused: one entry at a time, so that only what the store refuses is given up.
  while (!batch.empty()) {
    // With A, B and C in the batch and B refused, A is written, B is logged and counted, and C is
    // still written.
    std::vector<store::AuditLog> one = {batch.front().log};
    size_t n = 0;
    Status st1 = write(one, &n);
    if (st1) {
      batch.erase(batch.begin());
      continue;
    }
    // The store became unavailable part way through: this entry and those behind it stay in the
    // batch, in order, for a later attempt.
    if (TryAgain(st1.error())) return true;
    GiveUp({batch.front().log}, "the store refused it", &st1.error());
    batch.erase(batch.begin());
  }
  return true;
}

// The writer's thread. Each round takes stamps, lost entries and at most one batch under the lock,
// then works on them unlocked. Once a stop is requested it leaves the loop and drains what
// remains.
void SideWriteQueue::Run(std::stop_token stop) {
  using SteadyClock = std::chrono::steady_clock;
  auto pause = opts_.first_retry;
  SteadyClock::time_point retry_at{};
  std::vector<std::pair<std::string, bool>> stamps;
  std::vector<store::AuditLog> lost;
  std::vector<Entry> batch;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      auto ready = [&] {
        // Stamps and lost entries wake the writer even during a retry pause; queued audit entries
        // have to wait until `retry_at`.
        return !stamps_.empty() || !lost_.empty() || (!queue_.empty() && SteadyClock::now() >= retry_at);
      };
      // With nothing queued, or the pause over, there is no time to wake for, so the wait has no
      // deadline. Otherwise it ends at `retry_at` at the latest, even if no offer comes in.
      if (queue_.empty() || SteadyClock::now() >= retry_at) {
        if (!cv_.wait(lock, stop, ready)) break;
      } else if (!cv_.wait_until(lock, stop, retry_at, ready)) {
        continue;
      }
      // Leaves before taking anything, so the drain below finds all entries still in the shared
      // containers.
      if (stop.stop_requested()) break;
      for (auto& [id, scim] : stamps_) stamps.emplace_back(id, scim);
      stamps_.clear();
      // `lost` is empty here, as each round clears it, so the swap leaves an empty list for new
      // offers.
      lost.swap(lost_);
      lost_bytes_ = 0;
      if (!queue_.empty() && SteadyClock::now() >= retry_at) {
        while (!queue_.empty() && batch.size() < opts_.batch) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        writing_ = batch.size();
        // Fills the room the batch just left, before later offers can see it; the batch may still
        // come back to the front.
        Refill();
      }
    }
    GiveUp(std::move(lost), "the queue and its spill are full", nullptr, true, true);
    lost.clear();
    WriteStamps(stamps, opts_.write_limit);
    if (batch.empty()) continue;
    (void)WriteAudit(batch, opts_.write_limit, false);
    // Putting the batch back and clearing `writing_` happen under one lock, so Pending does not
    // count entries twice or miss them.
    std::lock_guard lock(mu_);
    if (!batch.empty()) {
      // Held back: it goes first again after a pause; what came after it waits in order.
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue_.push_front(std::move(*it));
      batch.clear();
      // The queue may now hold more than its room; the spill waits behind it.
      retry_at = SteadyClock::now() + pause;
      // Takes effect at the next failure: with the defaults the pauses run 100, 200, 400, 800 and
      // then 1000 ms. A batch written in full resets them.
      pause = std::min(opts_.most_retry, pause * 2);
    } else {
      pause = opts_.first_retry;
      retry_at = {};
    }
    writing_ = 0;
  }
  // Stopping: what is left is written within the drain limit in all; what is not
  // written then is logged whole and counted.
  const auto until = SteadyClock::now() + opts_.drain_limit;
  std::deque<Entry> left;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // The queue goes first and the spill after it, since spilled entries are the younger ones.
    left.swap(queue_);
    for (auto& e : spill_) left.push_back(std::move(e));
    spill_.clear();
    spill_bytes_ = 0;
    for (auto& [id, scim] : stamps_) stamps.emplace_back(id, scim);
    stamps_.clear();
    lost.swap(lost_);
    lost_bytes_ = 0;
    writing_ = 0;
  }
  GiveUp(std::move(lost), "the queue and its spill are full", nullptr, true, true);
  auto rest = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
  };
  if (rest().count() > 0) WriteStamps(stamps, std::min(rest(), opts_.write_limit));
  while (!left.empty() && rest().count() > 0) {
    // Entries moved back into `left` leave empty shells in the batch, which must go before it is
    // filled again.
    batch.clear();
    while (!left.empty() && batch.size() < opts_.batch) {
      batch.push_back(std::move(left.front()));
      left.pop_front();
    }
    (void)WriteAudit(batch, std::max(std::chrono::milliseconds(1), std::min(rest(), opts_.write_limit)), true);
    // What failed for a cause that may go is tried again while there is time.
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) left.push_front(std::move(*it));
    if (!batch.empty() && rest().count() > 0)
      std::this_thread::sleep_for(std::min(rest(), opts_.first_retry));
  }
  std::vector<store::AuditLog> unwritten;
  // Still unwritten when time ran out; GiveUp counts them here, as they were accepted when
  // offered.
  for (auto& e : left) unwritten.push_back(std::move(e.log));
  GiveUp(std::move(unwritten), "the writer stopped");
}

UserStateCache::UserStateCache(AuthStore& st, Options opts) : store_(st), opts_(std::move(opts)) {}

// The store is read without the lock, so a slow read does not block other accounts; requests that
// miss at the same moment each make their own read. Errors are returned but not kept, so the next
// request reads again.
Result<store::UserAuthState> UserStateCache::Get(const Context& ctx, const std::string& user_id) {
  uint64_t started;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(user_id);
    if (it != entries_.end() && it->second.held && opts_.clock() - it->second.read_at < opts_.ttl)
      return it->second.state;
    // Noted before the read starts, to tell afterwards whether an invalidation came in meanwhile.
    started = generation_;
  }
  reads_.fetch_add(1, std::memory_order_relaxed);
  auto state = store_.GetUserAuthState(ctx, user_id);
  if (!state) return state;
  std::lock_guard lock(mu_);
  // An invalidation that arrived while the read ran may describe a change the read did
  // not see: answer this request with it, but do not keep it.
  if (started < evicted_through_) return state;
  auto it = entries_.find(user_id);
  // If the read began at generation 7 and this account was invalidated as number 8, the result is
  // not kept; a last invalidation numbered 5 came before the read and does no harm.
  if (it != entries_.end() && it->second.generation > started) return state;
  if (it == entries_.end() && entries_.size() >= opts_.capacity) {
    // A full map is emptied whole. That also loses the generations of invalidated accounts, so
    // `evicted_through_` makes reads that began before the latest invalidation count as overtaken.
    entries_.clear();
    evicted_through_ = generation_;
  }
  Entry& e = entries_[user_id];
  e.state = *state;
  e.held = true;
  e.read_at = opts_.clock();
  return state;
}

// Leaves an entry with `held` false even for an account not in the map, because a read in progress
// can learn of the invalidation only from that entry's generation.
void UserStateCache::Invalidate(const std::string& user_id) {
  std::lock_guard lock(mu_);
  ++generation_;
  auto it = entries_.find(user_id);
  if (it == entries_.end()) {
    if (entries_.size() >= opts_.capacity) {
      entries_.clear();
      // With no room for a marker, reads begun before this invalidation are kept out for all
      // accounts, not just this one.
      evicted_through_ = generation_;
      return;
    }
    it = entries_.emplace(user_id, Entry{}).first;
  }
  it->second.held = false;
  it->second.generation = generation_;
}

// Counts invalidated entries too, as they take up capacity.
size_t UserStateCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::string UserAuthChangedPayload(std::string_view user_id) {
  return nlohmann::json{{"user_id", std::string(user_id)}}.dump();
}

std::string ParseUserAuthChanged(std::string_view payload) {
  // Depth is checked before parsing, so deeply nested input is turned away without building its
  // tree.
  if (!JSONDepthWithin(payload)) return "";
  // The last argument turns exceptions off: malformed text gives a discarded value, handled below
  // as an empty ID. {"user_id":"u1"} gives u1, {"user_id":7} gives an empty string.
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "";
  auto it = j.find("user_id");
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

namespace {
constexpr std::string_view kSignOutPath = "/api/v1/auth/logout";
}  // namespace

httpd::Middleware Authenticate(AuthStore& st, const auth::Config& cfg, APIKeyDenialRecorder* recorder,
                               SideWriteQueue* usage, UserStateCache& states, std::function<Time()> clock) {
  // `cfg` is copied into the handler, while `st` and `states` are captured by reference.
  // `recorder` and `usage` may be null, which turns off denial records and use stamps.
  return [&st, &states, cfg, recorder, usage, clock](httpd::Handler next) -> httpd::Handler {
    return [&st, &states, cfg, recorder, usage, clock, next = std::move(next)](httpd::Request& req,
                                                                              httpd::Response& res) {
      std::string_view key_text = req.Header("X-API-Key");
      // A key that is present decides the request alone: a bad one is refused even if a valid
      // cookie came with it.
      if (!key_text.empty()) {
        auto key = st.GetAPIKeyByHash(req.ctx, auth::HashAPIKey(key_text));
        if (!key) {
          // Only a key that names no row is the caller's fault; a lookup that gave up
          // (a lock, a time-out, the database down) is the server's.
          if (store::IsNotFound(key.error())) return httpd::JSONError(res, 401, "invalid API key");
          return httpd::JSONError(res, 503, "authentication is unavailable, try again");
        }
        if (!key->IsActive) return httpd::JSONError(res, 401, "API key is disabled");
        // A key without an expiry date does not expire, and one is still accepted at the exact
        // moment of its expiry.
        if (key->ExpiresAt && *key->ExpiresAt < clock()) return httpd::JSONError(res, 401, "API key has expired");
        if (key->ReadOnly && !ReadOnlyAPIRequest(req)) {
          if (recorder) recorder->Record(req, *key);
          return httpd::JSONError(res, 403, "this read-only API key does not allow this operation");
        }
        auth::Claims c;
        c.UserID = key->UserID;
        c.Username = key->OwnerUsername;
        c.Role = EffectiveAPIKeyRole(key->Role, key->OwnerRole);
        c.KeyName = key->Name;
        c.ReadOnlyAPIKey = key->ReadOnly;
        req.ctx = auth::WithClaims(req.ctx, std::move(c));
        // Reached only after all key checks, so a refused request leaves no stamp. The result is
        // ignored: a skipped stamp does not affect the answer.
        if (usage) usage->Offer(key->ID);
        next(req, res);
        return;
      }
      auto cookie = req.Cookie("lantix_access");
      if (!cookie || cookie->empty()) return httpd::JSONError(res, 401, "authentication required");
      // The token is checked before the account state is looked up, so an invalid one costs no
      // store read.
      auto claims = auth::ValidateAccessToken(cfg, *cookie);
      if (!claims) return httpd::JSONError(res, 401, "invalid or expired token");
      auto state = states.Get(req.ctx, claims->UserID);
      if (!state) {
        if (store::IsNotFound(state.error()) || state.error().code() == Code::kInvalid)
          return httpd::JSONError(res, 401, "invalid or expired token: the account no longer exists");
        // Signing out only ends access: with a token whose signature and expiry hold it
        // goes on when the account cannot be read (a locked row, the database down), so
        // that the cookies are cleared and what can be revoked is.
        if (req.method == "POST" && req.path == kSignOutPath) {
          req.ctx = auth::WithClaims(req.ctx, std::move(*claims));
          return next(req, res);
        }
        return httpd::JSONError(res, 503, "authentication is unavailable, try again");
      }
      if (!state->IsActive) return httpd::JSONError(res, 401, "invalid or expired token: the account is disabled");
      // Any difference ends the session, not just an older version: a token issued under version 3
      // stops working once the account reads 4.
      if (state->AuthVersion != claims->AuthVersion)
        return httpd::JSONError(res, 401, "invalid or expired token: the session has ended, sign in again");
      req.ctx = auth::WithClaims(req.ctx, std::move(*claims));
      next(req, res);
    };
  };
}

}  // namespace lantix::api
