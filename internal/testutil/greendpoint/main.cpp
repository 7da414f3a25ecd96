// lantix-gre-endpoint --mode ip|isis-llc --name IF --local A --remote B [--mtu N]
//                     [--address CIDR ...]
// Runs a user-space GRE endpoint until SIGTERM or SIGINT. Logs one line with
// "gre endpoint ready" on stderr once the device is up and packets flow.
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>

#include "internal/testutil/greendpoint/greendpoint.h"

namespace {

void Ready(const lantix::greendpoint::Options& o) {
  std::fprintf(stderr, "lantix-gre-endpoint: %s: name=%s mode=%s local=%s remote=%s mtu=%d\n",
               lantix::greendpoint::kReadyText, o.name.c_str(),
               o.mode == lantix::greendpoint::Mode::kIP ? "ip" : "isis-llc", o.local.c_str(),
               o.remote.c_str(), o.mtu);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = lantix::greendpoint::ParseArgs(std::span<char* const>(argv + 1, argc - 1));
  if (!opts) {
    std::fprintf(stderr, "lantix-gre-endpoint: %s\n", opts.error().message().c_str());
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::stop_source stop;
  std::jthread signals([&] {
    int sig = 0;
    sigwait(&set, &sig);
    stop.request_stop();
  });
  auto res = lantix::greendpoint::Run(*opts, stop.get_token(), Ready);
  if (!res) {
    std::fprintf(stderr, "lantix-gre-endpoint: %s\n", res.error().message().c_str());
    // Wake the signal thread so that the process can end.
    pthread_kill(signals.native_handle(), SIGTERM);
    return 1;
  }
  std::fprintf(stderr,
               "lantix-gre-endpoint: stopped: to_underlay=%llu from_underlay=%llu dropped=%llu\n",
               static_cast<unsigned long long>(res->to_underlay),
               static_cast<unsigned long long>(res->from_underlay),
               static_cast<unsigned long long>(res->dropped));
  return 0;
}
