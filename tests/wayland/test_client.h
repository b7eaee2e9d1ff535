#pragma once
// Runs tests/wayland/client's wl_test_client against a GnomeStack's
// compositor: commands go to its stdin, its log lines are kept and waited on.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace palomir::testing {

class TestClient {
 public:
  // Starts the client painting `rgb` ("RRGGBB") and waits for its "ready".
  static std::unique_ptr<TestClient> start(const std::string& wayland_socket, const std::string& rgb);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  void send(const std::string& command);
  // The first line from now on, or from the start with `from_start`, that
  // `match` accepts; empty at the timeout.
  std::string wait_line(const std::function<bool(const std::string&)>& match,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string wait_prefix(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every line so far.
  const std::vector<std::string>& lines() const { return lines_; }
  // Lines read after index `from`, reading what the pipe holds now.
  std::vector<std::string> lines_since(size_t from);
  size_t mark();  // index of the next line

 private:
  TestClient() = default;
  bool read_more(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
  size_t cursor_ = 0;  // lines before this were handed to a waiter already
  int width_ = 0, height_ = 0;
};

}  // namespace palomir::testing
