/*
 * Blocks SIGINT and SIGTERM and reads them from a signalfd on a thread that hands them to the
 * callback as text. The destructor wakes that thread through an eventfd and waits for it to end.
 */
#include "internal/base/signals.h"

#include <csignal>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <poll.h>
#include <unistd.h>

namespace lantix {

SignalWatcher::SignalWatcher(std::function<void(const std::string&)> on_signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The signals must be blocked before they can be read from the signalfd; unblocked, their
  // default action would end the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([sfd, wake = wake_fd_, cb = std::move(on_signal)] {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) continue;
      // The wake-up is looked at first, so a signal pending at destruction is not reported.
      if (fds[1].revents) break;
      if (fds[0].revents) {
        signalfd_siginfo info{};
        if (read(sfd, &info, sizeof info) == sizeof info) {
          cb(info.ssi_signo == SIGINT ? "interrupt" : "terminated");
        }
      }
    }
    close(sfd);
  });
}

SignalWatcher::~SignalWatcher() {
  uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) < 0) {
  }
  // The thread polls wake_fd_, so it has to end before the descriptor is closed; a callback still
  // running is waited for.
  if (thread_.joinable()) thread_.join();
  close(wake_fd_);
}

}  // namespace lantix
