// The Wayland (GNOME) tests: a Qt application object for QtDBus's signals,
// and this process as the subreaper of what the tests start, so a session's
// processes that outlive their parent are still ours to end and reap.
#include <signal.h>
#include <sys/prctl.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // A test client that died with its compositor must not take us along
  // when we write to it.
  signal(SIGPIPE, SIG_IGN);
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
