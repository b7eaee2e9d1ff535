#pragma once
// SIGHUP as a Qt signal on the main thread: the handler only writes a byte
// to a socket pair that the event loop watches.
#include <QObject>
#include <QSocketNotifier>
#include <memory>

#include "common/result.h"

namespace palomir::devserver {

class HangupNotifier : public QObject {
  Q_OBJECT
 public:
  // One per process: the handler reaches it through a static descriptor.
  static Result<std::unique_ptr<HangupNotifier>> install();
  ~HangupNotifier() override;

 signals:
  void hangup();

 private:
  HangupNotifier(int read_fd, int write_fd);
  int read_fd_;
  int write_fd_;
  QSocketNotifier notifier_;
};

}  // namespace palomir::devserver
