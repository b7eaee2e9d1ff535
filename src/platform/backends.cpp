#include "platform/platform.h"
#include "platform/x11/x11_platform.h"

namespace palomir::platform {

bool available(Kind kind) { return kind == Kind::X11; }

void before_toolkit(Kind kind) {
  if (kind == Kind::X11) x11::before_toolkit();
}

Result<Backends> make_backends(Kind kind, shell::ChildReaper* reaper) {
  if (kind == Kind::X11) return x11::make_backends(reaper);
  return fail("이 빌드에는 Wayland 백엔드가 없습니다");
}

}  // namespace palomir::platform
