#pragma once
// Starts a private X server for one test and stops it again.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace palomir::testing {

class XServer {
 public:
  // Xvfb with one screen of w x h; `extra` are further server options
  // ("-extension", "MIT-SHM" ...).
  static std::unique_ptr<XServer> xvfb(int width = 1280, int height = 800,
                                       const std::vector<std::string>& extra = {});
  // A dummy-driver server with RandR monitors, layout as the shared
  // xdummy-monitors tool takes it ("1440x900+0+0*" ...); empty = its default.
  static std::unique_ptr<XServer> monitors(const std::vector<std::string>& layout = {});
  // A dummy-driver server of 1024 x 768 with a second keyboard beside the
  // XTest one: Xorg's inputtest driver, fed through the socket `keyboard()`
  // names (see test_keyboard.h). It stands in for the customer's own
  // keyboard.
  static std::unique_ptr<XServer> with_keyboard();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  const std::string& name() const { return name_; }  // ":93"
  const std::string& keyboard() const { return keyboard_; }

 private:
  XServer(int number, pid_t pid);
  std::string name_;
  pid_t pid_;
  std::string directory_;  // removed with the server, when set
  std::string keyboard_;
};

}  // namespace palomir::testing
