#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "permissions/permissions.h"
#include "commands/restart.h"

using namespace palomir;

namespace {

TEST(Restart, LaunchCommandIsThisProcess) {
  auto launch = commands::read_launch_command();
  ASSERT_TRUE(launch) << launch.error();
  EXPECT_EQ(launch->executable, permissions::read_self_executable());
  ASSERT_FALSE(launch->arguments.empty());
  EXPECT_TRUE(launch->arguments[0].ends_with("native_tests")) << launch->arguments[0];
}

// Runs exec_fresh_instance in a child whose standard output is captured.
std::string exec_in_child(const commands::LaunchCommand& launch, int* status) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  // What this process has buffered must not reach the child's output.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    // State a fresh instance must not inherit: a leaked descriptor, a
    // blocked signal, an ignored one.
    [[maybe_unused]] int leaked = open("/dev/null", O_RDONLY);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    signal(SIGTERM, SIG_IGN);
    commands::exec_fresh_instance(launch);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  waitpid(pid, status, 0);
  return text;
}

TEST(Restart, FreshInstanceGetsOnlyStandardStreamsAndDefaultSignals) {
  // Each reader is the exec'd image itself, so it reports the state the exec
  // handed over, not that of a shell between fork and exec.
  int status = 0;
  const std::string fds = exec_in_child({"/bin/ls", {"ls", "/proc/self/fd"}}, &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << fds;
  // 0, 1, 2 and ls's own handle on the listed directory, which takes the
  // lowest free number: 3 when nothing leaked.
  EXPECT_EQ(fds, "0\n1\n2\n3\n");

  const std::string signals = exec_in_child(
      {"/bin/grep", {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}}, &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << signals;
  EXPECT_NE(signals.find("SigBlk:\t0000000000000000"), std::string::npos) << signals;
  EXPECT_NE(signals.find("SigIgn:\t0000000000000000"), std::string::npos) << signals;
}

TEST(Restart, VanishedExecutableStillRestartsTheRunningImage) {
  int status = 0;
  const std::string out = exec_in_child(
      {"/nonexistent/agent", {"native_tests", "--gtest_filter=NoSuchTest.AtAll"}}, &status);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("NoSuchTest.AtAll"), std::string::npos) << out;
}

TEST(Restart, ChildrenLeftBehindAreReaped) {
  const pid_t child = fork();
  if (child == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    _exit(0);
  }
  commands::ChildReaper reaper;
  commands::reap_inherited_children(reaper);
  EXPECT_EQ(reaper.watched(), 1u);
  const std::string proc = "/proc/" + std::to_string(child);
  // The reaper counts a child off only after waitid, which is when /proc
  // drops it: wait for both.
  for (int i = 0; i < 1500 && (std::filesystem::exists(proc) || reaper.watched() != 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Reaped: not even a zombie is left.
  EXPECT_FALSE(std::filesystem::exists(proc));
  EXPECT_EQ(reaper.watched(), 0u);
}

TEST(ChildReaper, StopsAtOnceWithChildrenStillRunningAndIgnoresStrangers) {
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  {
    commands::ChildReaper reaper;
    reaper.adopt(child);
    reaper.adopt(1);          // not a child: watched, never waited for
    reaper.adopt(999999999);  // no such process: ignored
  }  // joins without waiting for the child
  kill(child, SIGKILL);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
}

}  // namespace
