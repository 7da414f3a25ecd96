/*
 * Runs the republisher against fake buses that fail, stall or deliver straight back into the
 * logger, and once against a NATS server. The tests attach to a root logger with a fixed clock,
 * log some lines, call Close and then compare what reached the bus with what reached the writer.
 * Close matters to these checks: it joins the worker, after which the fakes' records no longer
 * change.
 */
#include "internal/bus/loghook/loghook.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "internal/bus/json.h"
#include "internal/bus/log_entry.h"
#include "internal/testutil/testutil.h"

namespace lantix::bus::loghook {
namespace {

using namespace std::chrono_literals;
using logging::Logger;

// Stands in for standard error. It needs the lock because the test thread and the republisher's
// worker both write log lines; Lines returns a copy for the same reason.
class CaptureWriter : public logging::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// With a fixed clock the expected JSON can be compared as exact text, timestamp included.
const Time kFixedTime = Time(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14) + 9h + 26min + 53s + 589ms);

// The default rate is far above what the tests log, so that lines go missing through the rate
// limiter only where a test asks for it.
Logger TestLogger(std::shared_ptr<CaptureWriter> writer, int max_rate = 100000) {
  logging::Options o;
  o.level = logging::Level::kDebug;
  o.writer = std::move(writer);
  o.max_rate = max_rate;
  o.now = [] { return kFixedTime; };
  return Logger(o);
}

// Records what is published; optionally fails, logs from inside Publish (as a bus
// transport reporting trouble would) or blocks until released.
class FakeBus : public MessageBus {
 public:
  // The call is counted before the wait, so WaitCalls can return while the publisher is still held
  // here. Waiting gives up the mutex, which lets Release in. The inner log line is written with
  // the mutex held, which works because logging does not call back into this bus.
  Status Publish(std::string_view subject, std::string_view data) override {
    std::unique_lock lock(mu);
    ++calls;
    cv.notify_all();
    cv.wait(lock, [&] { return !blocked; });
    if (log_inside) log_inside->Error("bus trouble inside publish", {logging::String("subject", subject)});
    if (fail) return Fail(Code::kUnavailable, "nats: connection closed");
    messages.emplace_back(std::string(subject), std::string(data));
    return Ok();
  }
  Result<std::unique_ptr<Subscription>> Subscribe(std::string_view, Handler) override {
    return Fail(Code::kInternal, "not used");
  }
  void Close() override {}

  // The limit keeps a publisher that never arrives from hanging the test.
  void WaitCalls(int n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return calls >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    blocked = false;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  // Counts attempts, including blocked and refused ones, while messages holds just the accepted
  // lines.
  int calls = 0;
  bool blocked = false;
  bool fail = false;
  const Logger* log_inside = nullptr;
  std::vector<std::pair<std::string, std::string>> messages;
};

TEST(Republisher, PublishesEachAcceptedLineAsLogEntry) {
  auto writer = std::make_shared<CaptureWriter>();
  Logger root = TestLogger(writer, 10);  // 10 debug/info lines a second
  FakeBus bus;
  auto rep = Republisher::Attach(root, bus, "engine");
  Logger log = root.Component("engine");
  log.Info("snapshot stored", {logging::Int("devices", 3), logging::String("note", "a\"b\nc")});
  log.Warn("area stale", {});
  root.Error("plain");
  for (int i = 0; i < 20; ++i) log.Debug("flood");  // 9 accepted, 11 dropped by the limiter
  // The worker has ended once this returns, so bus.messages is read below without the lock.
  rep->Close();
  root.Warn("after close");  // written, not republished

  // One info, one warning, one error and nine debug lines. The info line used one of the limiter's
  // 10 places, and the warning and the error used none.
  ASSERT_EQ(bus.messages.size(), 12u);
  EXPECT_EQ(bus.messages[0].first, "lantix.logs.engine.info");
  // The note is escaped twice: once as a value inside the fields text, and again because that text
  // is itself a JSON string.
  EXPECT_EQ(bus.messages[0].second,
            R"({"type":"log","timestamp":"2026-03-14T09:26:53.589Z","level":"info","service":"engine",)"
            R"("message":"snapshot stored","fields":"{\"component\":\"engine\",\"devices\":3,\"note\":\"a\\\"b\\nc\"}"})");
  EXPECT_EQ(bus.messages[1].first, "lantix.logs.engine.warn");
  EXPECT_EQ(bus.messages[2].first, "lantix.logs.engine.error");
  EXPECT_EQ(bus.messages[2].second,
            R"({"type":"log","timestamp":"2026-03-14T09:26:53.589Z","level":"error","service":"engine","message":"plain"})");
  for (size_t i = 3; i < 12; ++i) EXPECT_EQ(bus.messages[i].first, "lantix.logs.engine.debug");
  // The fields text is itself the JSON of the line's fields.
  auto entry = DecodeJSON<LogEntry>(bus.messages[0].second);
  ASSERT_TRUE(entry);
  auto fields = Json::parse(entry->Fields);
  EXPECT_EQ(fields["note"], "a\"b\nc");
  EXPECT_EQ(rep->Published(), 12u);
  // The 11 lines the rate limiter refused never reached the hook, so they do not count as dropped
  // here.
  EXPECT_EQ(rep->Dropped(), 0u);
}

TEST(Republisher, FailingBusThatLogsDoesNotLoop) {
  auto writer = std::make_shared<CaptureWriter>();
  Logger root = TestLogger(writer);
  FakeBus bus;
  bus.fail = true;
  // This is the logger the republisher is attached to, so without the suppression on the worker
  // thread each refused publish would queue a further line for the bus.
  bus.log_inside = &root;
  auto rep = Republisher::Attach(root, bus, "api");
  for (int i = 0; i < 5; ++i) root.Info("hello");
  rep->Close();

  // Only the five lines were offered to the bus; the bus's own lines and the
  // republisher's warning went to standard error only.
  EXPECT_EQ(bus.calls, 5);
  EXPECT_EQ(rep->Failed(), 5u);
  auto lines = writer->Lines();
  int inside = 0, warnings = 0;
  for (const auto& l : lines) {
    if (l.find("bus trouble inside publish") != std::string::npos) ++inside;
    if (l.find("failed to republish log lines on the bus") != std::string::npos) {
      ++warnings;
      EXPECT_NE(l.find(R"("error":"nats: connection closed")"), std::string::npos);
    }
  }
  EXPECT_EQ(inside, 5);
  EXPECT_EQ(warnings, 1);  // once when failing starts, not per line
}

TEST(Republisher, StalledBusNeverBlocksLogging) {
  auto writer = std::make_shared<CaptureWriter>();
  Logger root = TestLogger(writer);
  FakeBus bus;
  bus.blocked = true;
  auto rep = Republisher::Attach(root, bus, "bmp-server", Options{.queue_size = 8});
  root.Info("first");
  // "first" must have left the queue before the flood begins. If it still held one of the 8
  // places, 993 lines would be dropped instead of 992.
  bus.WaitCalls(1);  // the publisher thread is now stuck inside Publish
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) root.Info("more");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s);  // a generous bound: a blocking hook would never finish
  EXPECT_EQ(rep->Dropped(), 1000u - 8u);
  // The one line before the flood and the 1000 in it: a line dropped from the queue is still
  // written.
  EXPECT_EQ(writer->Lines().size(), 1001u);  // standard error got every line

  // The bus has to be released before Close, which joins a worker that is still waiting inside
  // Publish.
  bus.Release();
  rep->Close();
  EXPECT_EQ(bus.messages.size(), 9u);  // "first" and the 8 queued
  EXPECT_EQ(rep->Published(), 9u);
}

// A loopback bus delivers on the publisher's thread straight into a handler that
// logs and reads the republisher: no lock is held and nothing loops.
class LoopbackBus : public MessageBus {
 public:
  Status Publish(std::string_view subject, std::string_view data) override {
    if (handler) handler(std::string(subject), data);
    return Ok();
  }
  // Keeps the handler although it reports failure, since there is no subscription object to hand
  // out; the test discards the result.
  Result<std::unique_ptr<Subscription>> Subscribe(std::string_view, Handler h) override {
    handler = std::move(h);
    return Fail(Code::kInternal, "no subscription object in this fake");
  }
  void Close() override {}
  Handler handler;
};

TEST(Republisher, HandlerThatLogsOnDeliveryDoesNotRecurse) {
  auto writer = std::make_shared<CaptureWriter>();
  Logger root = TestLogger(writer);
  LoopbackBus bus;
  // The handler needs the republisher, which does not exist yet when the handler is registered.
  // The pointer is set before the first line is logged, and the queue's mutex makes that write
  // visible to the worker.
  Republisher* rep_ptr = nullptr;
  std::atomic<int> delivered{0};
  (void)bus.Subscribe("lantix.logs.>", [&](const std::string& subject, std::string_view) {
    ++delivered;
    root.Info("log line received", {logging::String("subject", subject),
                                     logging::Int("published", rep_ptr->Published())});
  });
  auto rep = Republisher::Attach(root, bus, "api");
  rep_ptr = rep.get();
  root.Info("one");
  root.Info("two");
  rep->Close();
  EXPECT_EQ(delivered.load(), 2);
  // Two lines from the test and two from the handler. The handler runs on the worker thread, so
  // its lines are written but not published again.
  EXPECT_EQ(writer->Lines().size(), 4u);
}

// ---- end to end against a real server ----

class NatsPublisher : public MessageBus {
 public:
  explicit NatsPublisher(natsConnection* nc) : nc_(nc) {}
  Status Publish(std::string_view subject, std::string_view data) override {
    std::string subj(subject);
    natsStatus s = natsConnection_Publish(nc_, subj.c_str(), data.data(), static_cast<int>(data.size()));
    if (s != NATS_OK) return Fail(Code::kUnavailable, natsStatus_GetText(s));
    return Ok();
  }
  Result<std::unique_ptr<Subscription>> Subscribe(std::string_view, Handler) override {
    return Fail(Code::kInternal, "not used");
  }
  void Close() override {}

 private:
  natsConnection* nc_;
};

TEST(Republisher, EndToEndThroughNATS) {
  LANTIX_REQUIRE_NATS(url);
  natsConnection* pub_conn = nullptr;
  natsConnection* sub_conn = nullptr;
  natsSubscription* sub = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&pub_conn, url.c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_ConnectTo(&sub_conn, url.c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_SubscribeSync(&sub, sub_conn, "lantix.logs.>"), NATS_OK);
  // The flush returns once the server has handled the subscription. Without it, lines sent over
  // the other connection could arrive first and be lost, as core NATS does not keep messages for
  // later subscribers.
  ASSERT_EQ(natsConnection_Flush(sub_conn), NATS_OK);

  auto writer = std::make_shared<CaptureWriter>();
  Logger root = TestLogger(writer);
  NatsPublisher bus(pub_conn);
  auto rep = Republisher::Attach(root, bus, "snmp-poller");
  Logger log = root.Component("snmp-poller");
  log.Info("poll finished", {logging::Duration("elapsed", 2500ms), logging::Bool("partial", false)});
  log.Error("poll failed", {logging::Err(Error(Code::kDeadlineExceeded, "snmp get: timeout"))});
  rep->Close();
  // Close has handed the lines to the client library, which buffers them; this pushes them out to
  // the server.
  ASSERT_EQ(natsConnection_Flush(pub_conn), NATS_OK);

  struct Want {
    const char* subject;
    const char* data;
  };
  // One worker publishes over one connection, so the lines arrive in the order they were logged.
  // The 2500ms duration appears as the plain number 2500.
  const Want want[] = {
      {"lantix.logs.snmp-poller.info",
       R"({"type":"log","timestamp":"2026-03-14T09:26:53.589Z","level":"info","service":"snmp-poller",)"
       R"("message":"poll finished","fields":"{\"component\":\"snmp-poller\",\"elapsed\":2500,\"partial\":false}"})"},
      {"lantix.logs.snmp-poller.error",
       R"({"type":"log","timestamp":"2026-03-14T09:26:53.589Z","level":"error","service":"snmp-poller",)"
       R"("message":"poll failed","fields":"{\"component\":\"snmp-poller\",\"error\":\"snmp get: timeout\"}"})"},
  };
  for (const auto& w : want) {
    natsMsg* msg = nullptr;
    ASSERT_EQ(natsSubscription_NextMsg(&msg, sub, 5000), NATS_OK);
    EXPECT_EQ(std::string(natsMsg_GetSubject(msg)), w.subject);
    // The length is passed explicitly, so the comparison covers the whole payload and does not
    // rely on a terminating zero.
    EXPECT_EQ(std::string(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)), w.data);
    natsMsg_Destroy(msg);
  }
  // The subscription is destroyed before the connection it belongs to.
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(sub_conn);
  natsConnection_Destroy(pub_conn);
}

}  // namespace
}  // namespace lantix::bus::loghook
