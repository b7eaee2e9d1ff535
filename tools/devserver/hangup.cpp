#include "hangup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace palomir::devserver {

namespace {

volatile sig_atomic_t g_write_fd = -1;

void on_sighup(int) {
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a reload to do; dropping this one loses nothing.
  [[maybe_unused]] const ssize_t n = ::write(g_write_fd, &byte, 1);
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<HangupNotifier>> HangupNotifier::install() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    return fail(std::string("socketpair: ") + std::strerror(errno));
  }
  std::unique_ptr<HangupNotifier> notifier(new HangupNotifier(fds[0], fds[1]));
  g_write_fd = fds[1];
  struct sigaction action {};
  action.sa_handler = on_sighup;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGHUP, &action, nullptr) != 0) return fail(std::string("sigaction: ") + std::strerror(errno));
  return notifier;
}

HangupNotifier::HangupNotifier(int read_fd, int write_fd)
    : read_fd_(read_fd), write_fd_(write_fd), notifier_(read_fd, QSocketNotifier::Read) {
  connect(&notifier_, &QSocketNotifier::activated, this, [this] {
    char bytes[64];
    while (::read(read_fd_, bytes, sizeof bytes) > 0) {
    }
    emit hangup();
  });
}

HangupNotifier::~HangupNotifier() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGHUP, &action, nullptr);
  g_write_fd = -1;
  notifier_.setEnabled(false);
  ::close(read_fd_);
  ::close(write_fd_);
}

}  // namespace palomir::devserver
