#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/x11/x11_platform.h"
#ifdef PALOMIR_HAVE_GNOME
#include "platform/gnome/gnome_platform.h"
#include "platform/wlroots/wlr_platform.h"
#endif

namespace palomir::platform {

bool available(Kind kind) {
#ifdef PALOMIR_HAVE_GNOME
  if (kind == Kind::Wayland) return true;
#endif
  return kind == Kind::X11;
}

void before_toolkit(Kind kind) {
  if (kind == Kind::X11) x11::before_toolkit();
#ifdef PALOMIR_HAVE_GNOME
  if (kind == Kind::Wayland) gnome::before_toolkit();
#endif
}

Result<Backends> make_backends(Kind kind, commands::ChildReaper* reaper) {
  if (kind == Kind::X11) return x11::make_backends(reaper);
#ifdef PALOMIR_HAVE_GNOME
  auto gnome = gnome::make_backends(reaper);
  if (gnome) {
    std::fprintf(stderr, "Palomir Agent: 화면과 입력은 GNOME(mutter)의 원격 데스크톱 서비스로\n");
    return gnome;
  }
  // A wlroots compositor: its own capture and virtual-input protocols.
  auto wlr = wlroots::make_backends(reaper);
  if (wlr) {
    std::fprintf(stderr, "Palomir Agent: 화면과 입력은 wlroots 컴포지터의 화면 복사와 가상 입력 프로토콜로\n");
    return wlr;
  }
  // Another Wayland desktop: what its X server (Xwayland) offers, as before
  // there was a choice.
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0') {
    std::fprintf(stderr, "Palomir Agent: %s; %s X11(Xwayland)로 대신함\n", gnome.error().c_str(), wlr.error().c_str());
    return x11::make_backends(reaper);
  }
  return fail(gnome.error());
#else
  return fail("이 빌드에는 Wayland 백엔드가 없습니다");
#endif
}

}  // namespace palomir::platform
