#include "wayland/test_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "wayland/process_util.h"

namespace palomir::testing {

using namespace std::chrono_literals;

std::unique_ptr<TestClient> TestClient::start(const std::string& wayland_socket, const std::string& rgb) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::unique_ptr<TestClient> client(new TestClient());
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    // An absolute WAYLAND_DISPLAY is the socket itself.
    std::string display = "WAYLAND_DISPLAY=" + wayland_socket;
    char* argv[] = {const_cast<char*>(PALOMIR_WL_TEST_CLIENT), const_cast<char*>(rgb.c_str()), nullptr};
    char* envp[] = {display.data(), nullptr};
    execve(argv[0], argv, envp);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  client->pid_ = pid;
  client->in_ = in[1];
  client->out_ = out[0];
  const std::string ready = client->wait_prefix("ready ", 20s);
  if (ready.empty() || sscanf(ready.c_str(), "ready %d %d", &client->width_, &client->height_) != 2) {
    std::string all;
    for (auto& l : client->lines_) all += l + "\n";
    throw std::runtime_error("the test client did not come up:\n" + all);
  }
  return client;
}

TestClient::~TestClient() {
  if (in_ >= 0) {
    (void)!write(in_, "quit\n", 5);
    close(in_);
  }
  if (pid_ > 0 && !wait_child(pid_, 5s)) {
    kill(pid_, SIGKILL);
    wait_child(pid_, 5s);
  }
  if (out_ >= 0) close(out_);
}

void TestClient::send(const std::string& command) {
  std::string line = command + "\n";
  (void)!write(in_, line.data(), line.size());
}

bool TestClient::read_more(std::chrono::steady_clock::time_point deadline) {
  std::string line;
  if (!read_line(out_, buffer_, line, deadline)) return false;
  lines_.push_back(line);
  return true;
}

std::string TestClient::wait_line(const std::function<bool(const std::string&)>& match,
                                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (cursor_ < lines_.size()) {
      const std::string& l = lines_[cursor_++];
      if (match(l)) return l;
    }
    if (!read_more(deadline)) return {};
  }
}

std::string TestClient::wait_prefix(const std::string& prefix, std::chrono::milliseconds timeout) {
  return wait_line([&](const std::string& l) { return l.starts_with(prefix); }, timeout);
}

size_t TestClient::mark() {
  lines_since(lines_.size());
  cursor_ = lines_.size();
  return cursor_;
}

std::vector<std::string> TestClient::lines_since(size_t from) {
  // Take what is already in the pipe, without waiting.
  while (read_more(std::chrono::steady_clock::now())) {
  }
  return {lines_.begin() + static_cast<long>(std::min(from, lines_.size())), lines_.end()};
}

}  // namespace palomir::testing
