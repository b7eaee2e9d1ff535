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
  ~XServer();
  const std::string& name() const { return name_; }  // ":93"

 private:
  XServer(std::string name, pid_t pid) : name_(std::move(name)), pid_(pid) {}
  std::string name_;
  pid_t pid_;
};

}  // namespace palomir::testing
