#pragma once
// On X11 there is no privacy permission to grant: the screen counts as
// granted when the root window can be read, input when the server offers
// XTest. Each answer opens its own short-lived connection, so it reflects the
// server as it is at the moment of the call.
#include <string>

#include "permissions/permissions.h"

namespace palomir::permissions {

class X11Permissions : public PermissionService {
 public:
  // `display_name` empty: $DISPLAY.
  explicit X11Permissions(std::string display_name = {});
  bool screen_capture_granted() override;
  bool request_screen_capture() override;  // nothing to ask: same as granted
  bool input_trusted() override;
  std::optional<std::string> executable_path() override;

 private:
  std::string display_name_;
};

}  // namespace palomir::permissions
