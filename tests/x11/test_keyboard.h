#pragma once
// The customer's own keyboard in tests: Xorg's inputtest input driver
// (XServer::with_keyboard) takes key events over a Unix socket and posts
// them from a keyboard device of its own, beside the XTest one. Its
// messages are a 32-bit length (of the whole message) and a 32-bit kind,
// then the kind's fields, all in host order; a sync request is answered
// once the server has handled everything sent before it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace palomir::testing {

class TestKeyboard {
 public:
  explicit TestKeyboard(const std::string& socket_path) {
    // The driver opens its socket once the server has enabled the device.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
      ::close(fd_);
      fd_ = -1;
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("test keyboard: no socket");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Protocol 1.0; the answer is the server's version.
    send(kClientVersion, {uint32_t{1} | (uint32_t{0} << 16)});
    receive(12);
  }
  ~TestKeyboard() {
    if (fd_ >= 0) ::close(fd_);
  }
  TestKeyboard(const TestKeyboard&) = delete;
  TestKeyboard& operator=(const TestKeyboard&) = delete;

  // Presses or releases the key with this X key code; returns once the
  // server has handled it.
  void key(int code, bool down) {
    send(kKey, {static_cast<uint32_t>(code), down ? 1u : 0u});
    send(kSync, {});
    receive(8);
  }

 private:
  static constexpr uint32_t kClientVersion = 0;
  static constexpr uint32_t kSync = 1;
  static constexpr uint32_t kKey = 5;

  void send(uint32_t kind, const std::vector<uint32_t>& fields) {
    std::vector<uint32_t> message = {static_cast<uint32_t>(8 + 4 * fields.size()), kind};
    message.insert(message.end(), fields.begin(), fields.end());
    const auto* bytes = reinterpret_cast<const char*>(message.data());
    std::size_t left = message.size() * 4;
    while (left > 0) {
      const ssize_t n = ::write(fd_, bytes, left);
      if (n <= 0) throw std::runtime_error("test keyboard: write failed");
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void receive(std::size_t size) {
    std::vector<char> buffer(size);
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd_, buffer.data() + got, size - got);
      if (n <= 0) throw std::runtime_error("test keyboard: read failed");
      got += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
};

}  // namespace palomir::testing
