// linkwire: an emulated network link between two network namespaces.
//
//   linkwire --a NETNS:IFNAME --b NETNS:IFNAME [--seed N]
//
// Opens a TUN device IFNAME in each namespace (NETNS is a path such as
// /proc/PID/ns/net) and carries every IP packet from one to the other with
// the delay and loss currently set, or drops it while the link is down. The
// devices exist as long as the wire runs; the caller gives them addresses.
// Prints "ready" once both are open, then reads commands from standard input,
// one a line, and answers each with one line ("ok", "ok {stats}" or
// "error: ..."):
//   delay <a-to-b ms> <b-to-a ms>
//   loss <a-to-b share> <b-to-a share>
//   link down | link up
//   stats
// Ends when standard input closes, which takes the devices with it.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link_model.h"

using namespace palomir::testnet;
using palomir::Result;
using palomir::fail;

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

Micros now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Micros>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A TUN device created inside the namespace at `netns`; this thread returns
// to its own namespace afterwards.
Result<Fd> open_tun(const std::string& netns, const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return fail("interface name must have 1 to 15 characters");
  Fd home(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  if (home.get() < 0) return fail(errno_text("open /proc/self/ns/net"));
  Fd target(::open(netns.c_str(), O_RDONLY | O_CLOEXEC));
  if (target.get() < 0) return fail(errno_text(("open " + netns).c_str()));
  if (::setns(target.get(), CLONE_NEWNET) != 0) return fail(errno_text("setns"));
  Fd tun(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  std::string error;
  if (tun.get() < 0) {
    error = errno_text("open /dev/net/tun");
  } else {
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(tun.get(), TUNSETIFF, &ifr) != 0) error = errno_text("TUNSETIFF");
  }
  if (::setns(home.get(), CLONE_NEWNET) != 0) return fail(errno_text("setns back"));
  if (!error.empty()) return fail(error);
  return tun;
}

struct End {
  std::string netns;
  std::string name;
};

std::optional<End> parse_end(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  return End{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Moves every packet waiting on `from` into `direction`.
void take(int from, Direction& direction, std::vector<uint8_t>& buffer) {
  // Bounded per wake-up so that one busy side cannot starve the other.
  for (int i = 0; i < 256; ++i) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n <= 0) return;
    direction.push(now_us(), Packet(buffer.begin(), buffer.begin() + n));
  }
}

void deliver(Direction& direction, int to) {
  const Micros t = now_us();
  while (auto packet = direction.pop_due(t)) {
    // A full or down device loses the packet, like a wire with no one
    // listening.
    (void)!::write(to, packet->data(), packet->size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<End> a, b;
  uint64_t seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    if (key == "--a") a = parse_end(argv[i + 1]);
    else if (key == "--b") b = parse_end(argv[i + 1]);
    else if (key == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (!a || !b || argc % 2 == 0) {
    std::fprintf(stderr, "usage: linkwire --a NETNS:IFNAME --b NETNS:IFNAME [--seed N]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  auto tun_a = open_tun(a->netns, a->name);
  if (!tun_a) {
    std::fprintf(stderr, "linkwire: %s: %s\n", a->name.c_str(), tun_a.error().c_str());
    return 1;
  }
  auto tun_b = open_tun(b->netns, b->name);
  if (!tun_b) {
    std::fprintf(stderr, "linkwire: %s: %s\n", b->name.c_str(), tun_b.error().c_str());
    return 1;
  }
  Direction a_to_b(seed);
  Direction b_to_a(seed * 0x100000001b3ull + 7);
  say("ready");

  std::vector<uint8_t> buffer(65536);
  std::string input;
  char chunk[4096];
  for (;;) {
    // Sleep until a packet arrives, a command comes in or the next packet
    // on the way is due.
    std::optional<Micros> due;
    for (const Direction* d : {&a_to_b, &b_to_a}) {
      if (auto next = d->next_due(); next && (!due || *next < *due)) due = next;
    }
    timespec timeout{};
    timespec* wait = nullptr;
    if (due) {
      const Micros left = std::max<Micros>(0, *due - now_us());
      timeout.tv_sec = left / 1000000;
      timeout.tv_nsec = (left % 1000000) * 1000;
      wait = &timeout;
    }
    pollfd fds[3] = {{tun_a->get(), POLLIN, 0}, {tun_b->get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::ppoll(fds, 3, wait, nullptr) < 0 && errno != EINTR) {
      std::perror("linkwire: ppoll");
      return 1;
    }
    if (fds[0].revents & POLLIN) take(tun_a->get(), a_to_b, buffer);
    if (fds[1].revents & POLLIN) take(tun_b->get(), b_to_a, buffer);
    if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n <= 0) return 0;
      input.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = input.find('\n')) != std::string::npos; input.erase(0, nl + 1)) {
        const auto command = parse_command(std::string_view(input).substr(0, nl));
        if (!command) {
          say("error: " + command.error());
          continue;
        }
        switch (command->kind) {
          case Command::Kind::Delay:
            a_to_b.set({static_cast<Micros>(command->a_to_b * 1000), a_to_b.settings().loss});
            b_to_a.set({static_cast<Micros>(command->b_to_a * 1000), b_to_a.settings().loss});
            say("ok");
            break;
          case Command::Kind::Loss:
            a_to_b.set({a_to_b.settings().delay, command->a_to_b});
            b_to_a.set({b_to_a.settings().delay, command->b_to_a});
            say("ok");
            break;
          case Command::Kind::LinkDown:
          case Command::Kind::LinkUp:
            a_to_b.set_down(command->kind == Command::Kind::LinkDown);
            b_to_a.set_down(command->kind == Command::Kind::LinkDown);
            say("ok");
            break;
          case Command::Kind::Stats:
            say("ok " + stats_json(a_to_b, b_to_a));
            break;
        }
      }
      if (input.size() > 4096) input.clear();  // no line is that long
    }
    deliver(a_to_b, tun_b->get());
    deliver(b_to_a, tun_a->get());
  }
}
