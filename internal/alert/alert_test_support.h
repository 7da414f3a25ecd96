// Shared by the alert tests: a webhook receiver of our own in a network namespace
// (the outbound guard refuses loopback, so the receiver sits on a 198.18.x address
// behind a veth pair), an aiosmtpd server with a certificate made by the openssl
// CLI, and a migrated database with the rows a delivery needs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/e2e/harness.h"
#include "internal/store/postgres/test_support.h"
#include "internal/testutil/testutil.h"

namespace lantix::alert::testing {

using namespace std::chrono_literals;

inline std::string SourceDir() {
  const char* s = std::getenv("LANTIX_SOURCE_DIR");
  return s ? s : LANTIX_SOURCE_DIR_DEFAULT;
}

inline std::vector<nlohmann::json> ReadJSONLines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// Why the namespace tests cannot run ("" when they can).
inline std::string LabSkipReason() {
  if (geteuid() != 0) return "needs root for network namespaces";
  if (!std::filesystem::exists("/usr/bin/python3")) return "needs /usr/bin/python3";
  if (e2e::RunCommand({"ip", "-V"}).status != 0) return "needs iproute2";
  return "";
}

#define LANTIX_ALERT_LAB_REQUIRE()                                       \
  do {                                                                   \
    std::string why = ::lantix::alert::testing::LabSkipReason();        \
    if (!why.empty()) {                                                  \
      LANTIX_MISSING_PEER() << why;                                      \
    }                                                                    \
  } while (0)

// A namespace "lxalert-<pid>" joined to this one by a veth pair: this side
// 198.18.200.1/30, the namespace 198.18.200.2/30. Nothing else is routed.
class WebhookLab {
 public:
  WebhookLab() : ns_("lxalert-" + std::to_string(getpid())), dir_(::testing::TempDir() + "lantix-alert-" + std::to_string(getpid())) {}
  ~WebhookLab() { Stop(); }

  Status Start() {
    Stop();
    std::filesystem::create_directories(dir_);
    const std::string host_if = "lxah" + std::to_string(getpid() % 100000);
    host_if_ = host_if;
    std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", ns_},
        {"ip", "-n", ns_, "link", "set", "lo", "up"},
        {"ip", "link", "add", host_if, "type", "veth", "peer", "name", "eth0", "netns", ns_},
        {"ip", "addr", "add", "198.18.200.1/30", "dev", host_if},
        {"ip", "link", "set", host_if, "up"},
        {"ip", "-n", ns_, "addr", "add", "198.18.200.2/30", "dev", "eth0"},
        {"ip", "-n", ns_, "link", "set", "eth0", "up"},
    };
    for (const auto& s : steps) {
      auto r = e2e::RunCommand(s);
      if (!r.ok()) return Fail(Code::kUnavailable, s[1] + " " + s[2] + ": " + r.errors);
    }
    log_ = dir_ + "/requests.jsonl";
    std::filesystem::remove(log_);
    auto p = e2e::Spawn({"ip", "netns", "exec", ns_, "/usr/bin/python3", SourceDir() + "/testdata/alert/http_receiver.py",
                         "198.18.200.2", "8080", log_},
                        dir_ + "/receiver.out", dir_ + "/receiver.err");
    if (!p) return Fail(p.error());
    receiver_ = std::move(*p);
    if (!receiver_->WaitForOutput("ready", 10s, true)) {
      return Fail(Code::kUnavailable, "receiver not ready: " + receiver_->Stderr());
    }
    return Ok();
  }

  void Stop() {
    if (receiver_) {
      receiver_->Stop(1s);
      receiver_.reset();
    }
    if (!host_if_.empty()) (void)e2e::RunCommand({"ip", "link", "del", host_if_});
    (void)e2e::RunCommand({"ip", "netns", "del", ns_});
  }

  std::string URL(const std::string& path) const { return "http://198.18.200.2:8080" + path; }
  std::vector<nlohmann::json> Requests() const { return ReadJSONLines(log_); }
  // Waits until at least `n` requests arrived.
  std::vector<nlohmann::json> WaitRequests(size_t n, std::chrono::milliseconds timeout = 15s) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto r = Requests();
      if (r.size() >= n || std::chrono::steady_clock::now() > until) return r;
      std::this_thread::sleep_for(50ms);
    }
  }

 private:
  std::string ns_, dir_, host_if_, log_;
  std::unique_ptr<e2e::Process> receiver_;
};

// A self-signed certificate for 127.0.0.2 (and localhost), made with the openssl CLI.
struct TestCert {
  std::string cert, key;
};
inline Result<TestCert> MakeCert(const std::string& dir) {
  std::filesystem::create_directories(dir);
  TestCert c{dir + "/cert.pem", dir + "/key.pem"};
  auto r = e2e::RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", c.key, "-out", c.cert,
                            "-days", "1", "-subj", "/CN=127.0.0.2", "-addext",
                            "subjectAltName=IP:127.0.0.2,IP:127.0.0.1,DNS:localhost"});
  if (!r.ok()) return Fail(Code::kUnavailable, "openssl: " + r.errors);
  return c;
}

// An aiosmtpd server on `host`:`port` (mode "starttls", "plain" or "implicit").
class SMTPServer {
 public:
  ~SMTPServer() {
    if (proc_) proc_->Stop(1s);
  }
  Status Start(const std::string& dir, const TestCert& cert, const std::string& host, int port, const std::string& mode) {
    log_ = dir + "/smtp-" + mode + ".jsonl";
    std::filesystem::remove(log_);
    auto p = e2e::Spawn({"/usr/bin/python3", SourceDir() + "/testdata/alert/smtp_server.py", host, std::to_string(port),
                         mode, cert.cert, cert.key, "alice", "s3cret", log_},
                        dir + "/smtp-" + mode + ".out", dir + "/smtp-" + mode + ".err");
    if (!p) return Fail(p.error());
    proc_ = std::move(*p);
    if (!proc_->WaitForOutput("ready", 15s, true)) return Fail(Code::kUnavailable, "smtp not ready: " + proc_->Stderr());
    return Ok();
  }
  std::vector<nlohmann::json> Records() const { return ReadJSONLines(log_); }

 private:
  std::string log_;
  std::unique_ptr<e2e::Process> proc_;
};

}  // namespace lantix::alert::testing
