#include "internal/snmp/bulkwalk.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/snmp/oid.h"

namespace lantix::snmp {

using client::Packet;
using client::Varbind;

namespace {

class NullWriter final : public logging::Writer {
 public:
  void Write(std::string_view) override {}
};

bool IsException(uint8_t t) {
  return t == client::ber::kNoSuchObject || t == client::ber::kNoSuchInstance || t == client::ber::kEndOfMibView;
}

bool UnderRoot(std::string_view name, std::string_view root) {
  return name.size() > root.size() && name.substr(0, root.size()) == root && name[root.size()] == '.';
}

// The walk of one subtree as a state machine: the caller asks for the next request,
// sends it however it likes (blocking or not) and hands back the result. The blocking
// walk and the concurrent walks drive the same machine.
class WalkMachine {
 public:
  enum class Kind { kGetBulk, kGet, kProbe };
  struct Request {
    Kind kind;
    std::string oid;
    uint32_t repetitions;
  };

  WalkMachine(std::string_view root, uint32_t repetitions, const client::WalkFunc& fn, const logging::Logger& log,
              client::Session* tunable)
      : root_(NormalizeRoot(root)),
        cursor_(root_),
        reps_(repetitions == 0 ? kDefaultWalkRepetitions : repetitions),
        fn_(fn),
        log_(log),
        session_(tunable) {
    // A root that is not a numeric OID would fail every request and probe the device
    // for nothing: end at once with the reason.
    if (auto parsed = client::ParseOID(root_); !parsed) Finish(true, parsed.error());
  }

  ~WalkMachine() { Untune(); }
  WalkMachine(const WalkMachine&) = delete;
  WalkMachine& operator=(const WalkMachine&) = delete;

  bool done() const { return done_; }
  WalkOutcome outcome() const { return outcome_; }

  // The request to send now; none once the walk has ended.
  std::optional<Request> Next() {
    if (done_) return std::nullopt;
    if (probing_) return Request{Kind::kProbe, std::string(kProbeOID), 0};
    if (requests_ >= kWalkRequestCap) {
      log_.Warn("bulk walk aborted at the request cap",
                {logging::String("root", root_), logging::Int("requests", kWalkRequestCap)});
      Finish(true, std::nullopt);
      return std::nullopt;
    }
    return Request{get_mode_ ? Kind::kGet : Kind::kGetBulk, cursor_, reps_};
  }

  // Ends the walk from outside (the caller's context ended).
  void Abort(const Error& err) {
    if (!done_) Finish(true, err);
  }

  void OnResult(Result<Packet> r) {
    if (done_) return;
    if (probing_) {
      probing_ = false;
      if (!r) {
        // The device is gone: the request's error says what the caller asked for.
        Finish(true, request_error_);
        return;
      }
      Ladder(*request_error_);
      return;
    }
    if (!r) {
      if (halvings_ == 0 && !probed_) {
        probed_ = true;
        Tune();
        request_error_ = r.error();
        probing_ = true;
        return;
      }
      Ladder(r.error());
      return;
    }
    OnPacket(*r);
  }

 private:
  // After the first drop every later request of this walk, and the probe, run with a
  // short time-out and no retries: a dead device costs one probe, not a retry cycle.
  void Tune() {
    if (!session_ || tuned_) return;
    saved_timeout_ = session_->Timeout();
    saved_retries_ = session_->Retries();
    session_->SetTimeout(kProbeTimeout);
    session_->SetRetries(0);
    tuned_ = true;
  }

  void Untune() {
    if (!tuned_) return;
    session_->SetTimeout(saved_timeout_);
    session_->SetRetries(saved_retries_);
    tuned_ = false;
  }

  void Ladder(const Error& err) {
    if (halvings_ >= kMaxHalvings || reps_ <= 1) {
      Finish(true, err);
      return;
    }
    ++halvings_;
    reps_ = std::max<uint32_t>(1, reps_ / 2);
    log_.Debug("bulk walk response dropped — halving repetitions and resuming",
               {logging::String("root", root_), logging::String("resume_at", cursor_), logging::Int("reps", reps_)});
    ++requests_;
  }

  bool Deliver(const Varbind& vb) {
    if (Status st = fn_(vb); !st) {
      Finish(true, st.error());
      return false;
    }
    ++delivered_;
    return true;
  }

  void OnPacket(const Packet& p) {
    const bool first_response = responses_++ == 0;
    if (p.Variables.empty()) {
      Finish(false, std::nullopt);
      return;
    }
    if (p.ErrorStatus != 0) {
      log_.Debug("bulk walk terminated by response error status",
                 {logging::String("root", root_), logging::Int("status", p.ErrorStatus)});
      Finish(false, std::nullopt);
      return;
    }
    for (size_t i = 0; i < p.Variables.size(); ++i) {
      const Varbind& vb = p.Variables[i];
      if (IsException(vb.Type)) {
        Finish(false, std::nullopt);
        return;
      }
      if (UnderRoot(vb.Name, root_)) {
        // Each name must pass the one before it, within a response too: an agent that
        // goes back inside one response would otherwise have rows delivered twice.
        if (oidNumericCompare(cursor_, vb.Name) >= 0) {
          log_.Warn("bulk walk aborted: OID not increasing",
                    {logging::String("root", root_), logging::String("at", cursor_), logging::String("got", vb.Name)});
          Finish(true, std::nullopt);
          return;
        }
        if (!Deliver(vb)) return;
        cursor_ = vb.Name;
        continue;
      }
      if (i == 0 && first_response && !get_mode_) {
        // The root is an instance itself, or the table is empty: one GET of the root.
        get_mode_ = true;
        ++requests_;
        return;
      }
      if (vb.Name == root_ && !Deliver(vb)) return;
      Finish(false, std::nullopt);
      return;
    }
    if (get_mode_) {
      Finish(false, std::nullopt);
      return;
    }
    ++requests_;
  }

  void Finish(bool truncated, std::optional<Error> err) {
    Untune();
    done_ = true;
    outcome_ = WalkOutcome{.Truncated = truncated,
                           .Err = std::move(err),
                           .Delivered = delivered_,
                           .Repetitions = reps_,
                           .Halvings = halvings_};
  }

  const std::string root_;
  std::string cursor_;
  uint32_t reps_;
  const client::WalkFunc& fn_;
  const logging::Logger& log_;
  client::Session* session_;

  int requests_ = 0;
  int responses_ = 0;
  int halvings_ = 0;
  int64_t delivered_ = 0;
  bool get_mode_ = false;
  bool probing_ = false;
  bool probed_ = false;
  std::optional<Error> request_error_;
  bool tuned_ = false;
  std::chrono::milliseconds saved_timeout_{0};
  int saved_retries_ = 0;
  bool done_ = false;
  WalkOutcome outcome_;
};

// Answers of concurrent requests, handed from the I/O thread to the caller's thread.
struct CompletionQueue {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::pair<size_t, Result<Packet>>> ready;

  void Push(size_t slot, Result<Packet> r) {
    {
      std::lock_guard lock(mu);
      ready.emplace_back(slot, std::move(r));
    }
    cv.notify_one();
  }

  // Waits for the next answer; none when the context ended first.
  std::optional<std::pair<size_t, Result<Packet>>> Pop(const Context& ctx) {
    std::unique_lock lock(mu);
    auto pred = [&] { return !ready.empty(); };
    std::stop_token st = ctx.StopToken();
    if (auto dl = ctx.Deadline()) {
      cv.wait_until(lock, st, *dl, pred);
    } else {
      cv.wait(lock, st, pred);
    }
    if (ready.empty()) return std::nullopt;
    auto out = std::move(ready.front());
    ready.pop_front();
    return out;
  }
};

}  // namespace

std::string NormalizeRoot(std::string_view root) {
  if (root.empty() || root == ".") return ".1.3.6.1";
  if (root.front() != '.') return "." + std::string(root);
  return std::string(root);
}

const logging::Logger& DiscardLogger() {
  static const logging::Logger* log = [] {
    logging::Options o;
    o.level = logging::Level::kError;
    o.writer = std::make_shared<NullWriter>();
    return new logging::Logger(std::move(o));
  }();
  return *log;
}

WalkOutcome resumableBulkWalk(const Context& ctx, client::SNMPClient& c, std::string_view root, uint32_t repetitions,
                              const client::WalkFunc& fn, const logging::Logger& log) {
  auto* bulk = dynamic_cast<client::BulkGetter*>(&c);
  if (!bulk) {
    Status st = c.BulkWalk(ctx, NormalizeRoot(root), fn);
    WalkOutcome out;
    out.Truncated = !st;
    out.Repetitions = repetitions;
    if (!st) out.Err = st.error();
    return out;
  }
  WalkMachine m(root, repetitions, fn, log, dynamic_cast<client::Session*>(&c));
  while (auto req = m.Next()) {
    if (Status st = ctx.Err(); !st) {
      m.Abort(st.error());
      break;
    }
    Result<Packet> r = req->kind == WalkMachine::Kind::kGetBulk ? bulk->GetBulk(ctx, {req->oid}, 0, req->repetitions)
                                                                : c.Get(ctx, {req->oid});
    // A request cut short by the caller's context is not a drop by the agent.
    if (!r && ctx.Done()) {
      m.Abort(r.error());
      break;
    }
    m.OnResult(std::move(r));
  }
  return m.outcome();
}

Status resumableWalkErr(const Context& ctx, client::SNMPClient& c, std::string_view root, const client::WalkFunc& fn) {
  WalkOutcome o = resumableBulkWalk(ctx, c, root, 0, fn, DiscardLogger());
  if (o.Err) return std::unexpected(*o.Err);
  if (o.Truncated) {
    return Fail(Code::kUnavailable,
                fmt::format("walk truncated after {} varbinds ({} backoffs)", o.Delivered, o.Halvings));
  }
  return Ok();
}

void walkSessionsConcurrently(const Context& ctx, std::span<SessionWalk> walks, const logging::Logger& log) {
  auto queue = std::make_shared<CompletionQueue>();
  std::vector<std::unique_ptr<WalkMachine>> machines;
  machines.reserve(walks.size());
  for (SessionWalk& w : walks) machines.push_back(std::make_unique<WalkMachine>(w.Root, w.Repetitions, w.Fn, log, w.Session));

  size_t running = 0;
  // Sends slot i's next request; false once that walk has ended.
  auto send_next = [&](size_t i) {
    WalkMachine& m = *machines[i];
    auto req = m.Next();
    if (!req) return false;
    client::Completion done = [queue, i](Result<Packet> r) { queue->Push(i, std::move(r)); };
    if (req->kind == WalkMachine::Kind::kGetBulk) {
      walks[i].Session->GetBulkAsync({req->oid}, 0, req->repetitions, std::move(done));
    } else {
      walks[i].Session->GetAsync({req->oid}, std::move(done));
    }
    return true;
  };
  for (size_t i = 0; i < walks.size(); ++i) {
    if (!walks[i].Session) {
      machines[i]->Abort(Error(Code::kInvalid, "walk without a session"));
      continue;
    }
    if (send_next(i)) ++running;
  }
  while (running > 0) {
    auto next = queue->Pop(ctx);
    if (!next) {
      // The answers still in flight land in the queue, which outlives this call.
      Status st = ctx.Err();
      Error err = st ? Error(Code::kCanceled, "context canceled") : st.error();
      for (auto& m : machines) m->Abort(err);
      break;
    }
    auto& [i, r] = *next;
    machines[i]->OnResult(std::move(r));
    if (!send_next(i)) --running;
  }
  for (size_t i = 0; i < walks.size(); ++i) walks[i].Outcome = machines[i]->outcome();
}

WalkOutcome WalkTuning::walk(const Context& ctx, client::SNMPClient& c, std::string_view root, const std::string& key,
                             const client::WalkFunc& fn, const logging::Logger& log) {
  auto it = Reps.find(key);
  WalkOutcome o = resumableBulkWalk(ctx, c, root, it == Reps.end() ? 0 : it->second, fn, log);
  Learn(key, o);
  return o;
}

void WalkTuning::Learn(const std::string& key, const WalkOutcome& o) {
  Truncated[key] = o.Truncated;
  int& streak = successes_[key];
  if (o.Err || o.Truncated) {
    streak = 0;
    Reps[key] = o.Repetitions;
    return;
  }
  if (o.Repetitions >= kMaxGrownRepetitions) {
    Reps[key] = o.Repetitions;
    return;
  }
  if (++streak >= kGrowthStreak) {
    streak = 0;
    Reps[key] = std::min<uint32_t>(2 * o.Repetitions, kMaxGrownRepetitions);
  } else {
    Reps[key] = o.Repetitions;
  }
}

void WalkTuning::RestoreReps(const std::map<std::string, uint32_t>& stored) {
  if (stored.empty()) return;
  Reps = stored;
}

int WalkTuning::Successes(const std::string& key) const {
  auto it = successes_.find(key);
  return it == successes_.end() ? 0 : it->second;
}

WalkOutcome walk(WalkTuning* tuning, const Context& ctx, client::SNMPClient& c, std::string_view root,
                 const std::string& key, const client::WalkFunc& fn, const logging::Logger& log) {
  if (!tuning) return resumableBulkWalk(ctx, c, root, 0, fn, log);
  return tuning->walk(ctx, c, root, key, fn, log);
}

}  // namespace lantix::snmp
