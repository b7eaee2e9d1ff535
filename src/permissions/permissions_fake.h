#pragma once
// Scriptable permission answers for tests.
#include <optional>
#include <string>

#include "permissions/permissions.h"

namespace palomir::permissions {

class FakePermissions : public PermissionService {
 public:
  bool screen = false;
  bool input = false;
  bool grant_on_request = false;  // request_screen_capture grants and answers true
  std::optional<std::string> path;
  int requests = 0;

  bool screen_capture_granted() override { return screen; }
  bool request_screen_capture() override {
    ++requests;
    if (grant_on_request) screen = true;
    return screen;
  }
  bool input_trusted() override { return input; }
  std::optional<std::string> executable_path() override { return path; }
};

}  // namespace palomir::permissions
