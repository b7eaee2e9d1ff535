// A Wayland client for the GNOME tests: one fullscreen xdg-shell toplevel on
// wl_shm that paints what stdin asks and logs pointer and keyboard events to
// stdout, one line each, so a test can compare pixels and input exactly.
//
// stdin:  "fill RRGGBB"            whole surface one colour
//         "rect X Y W H RRGGBB"    a rectangle over what is there
//         "quit"
// stdout: "ready W H"              first buffer committed at that size
//         "painted N"              the N-th repaint committed
//         "keymap LAYOUT"          the layout name xkb gives for group 0
//         "pointer enter X Y" / "motion X Y"
//         "button CODE pressed|released"
//         "axis_discrete AXIS N" / "axis AXIS VALUE"
//         "key CODE pressed|released SYMNAME U+XXXX..."  (evdev code; text as code points)
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xdg-shell-client-protocol.h"

namespace {

struct Client {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  wl_seat* seat = nullptr;
  wl_pointer* pointer = nullptr;
  wl_keyboard* keyboard = nullptr;
  xdg_wm_base* wm_base = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* xsurface = nullptr;
  xdg_toplevel* toplevel = nullptr;

  xkb_context* xkb = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;

  int width = 0, height = 0;       // from the last configure
  int buf_width = 0, buf_height = 0;
  uint32_t* pixels = nullptr;      // the image we keep; copied into each buffer
  bool configured = false;
  bool announced = false;
  bool quit = false;
  int repaints = 0;
  uint32_t fill = 0xff000000;
};

Client c;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  fputc('\n', stdout);
  fflush(stdout);
}

void buffer_release(void*, wl_buffer* buffer) { wl_buffer_destroy(buffer); }
const wl_buffer_listener kBufferListener = {buffer_release};

// A fresh buffer per commit: simple, and the compositor never sees a buffer
// we are still writing. Damage names only what changed (a negative width:
// all of it), as a real client's would.
void commit_image(int dx = 0, int dy = 0, int dw = -1, int dh = -1) {
  const int stride = c.buf_width * 4;
  const size_t size = static_cast<size_t>(stride) * c.buf_height;
  int fd = memfd_create("wl-test-client", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    say("error memfd");
    exit(1);
  }
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  memcpy(data, c.pixels, size);
  munmap(data, size);
  wl_shm_pool* pool = wl_shm_create_pool(c.shm, fd, static_cast<int32_t>(size));
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, c.buf_width, c.buf_height, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  wl_buffer_add_listener(buffer, &kBufferListener, nullptr);
  wl_surface_attach(c.surface, buffer, 0, 0);
  if (dw < 0) wl_surface_damage_buffer(c.surface, 0, 0, c.buf_width, c.buf_height);
  else wl_surface_damage_buffer(c.surface, dx, dy, dw, dh);
  wl_surface_commit(c.surface);
  wl_display_flush(c.display);
}

void resize_image(int w, int h) {
  if (w == c.buf_width && h == c.buf_height && c.pixels) return;
  free(c.pixels);
  c.buf_width = w;
  c.buf_height = h;
  c.pixels = static_cast<uint32_t*>(malloc(static_cast<size_t>(w) * h * 4));
  for (int i = 0; i < w * h; ++i) c.pixels[i] = c.fill;
}

void paint_rect(int x, int y, int w, int h, uint32_t rgb) {
  for (int row = y; row < y + h && row < c.buf_height; ++row)
    for (int col = x; col < x + w && col < c.buf_width; ++col)
      if (row >= 0 && col >= 0) c.pixels[row * c.buf_width + col] = 0xff000000 | rgb;
}

// ---- xdg-shell ----
void wm_ping(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmListener = {wm_ping};

void xsurface_configure(void*, xdg_surface* s, uint32_t serial) {
  xdg_surface_ack_configure(s, serial);
  int w = c.width > 0 ? c.width : 640, h = c.height > 0 ? c.height : 480;
  // A new state at the same size (focus, activation) changes no pixel:
  // acknowledged without a new buffer, so the compositor sees no damage.
  if (c.configured && w == c.buf_width && h == c.buf_height) {
    wl_surface_commit(c.surface);
    wl_display_flush(c.display);
    return;
  }
  resize_image(w, h);
  commit_image();
  c.configured = true;
  if (!c.announced) {
    c.announced = true;
    say("ready %d %d", w, h);
  }
}
const xdg_surface_listener kXsurfaceListener = {xsurface_configure};

void toplevel_configure(void*, xdg_toplevel*, int32_t w, int32_t h, wl_array*) {
  c.width = w;
  c.height = h;
}
void toplevel_close(void*, xdg_toplevel*) { c.quit = true; }
void toplevel_bounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void toplevel_caps(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener kToplevelListener = {toplevel_configure, toplevel_close, toplevel_bounds, toplevel_caps};

// ---- pointer ----
void p_enter(void*, wl_pointer*, uint32_t, wl_surface*, wl_fixed_t x, wl_fixed_t y) {
  say("pointer enter %.2f %.2f", wl_fixed_to_double(x), wl_fixed_to_double(y));
}
void p_leave(void*, wl_pointer*, uint32_t, wl_surface*) { say("pointer leave"); }
void p_motion(void*, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
  say("motion %.2f %.2f", wl_fixed_to_double(x), wl_fixed_to_double(y));
}
void p_button(void*, wl_pointer*, uint32_t, uint32_t, uint32_t button, uint32_t state) {
  say("button %u %s", button, state == WL_POINTER_BUTTON_STATE_PRESSED ? "pressed" : "released");
}
void p_axis(void*, wl_pointer*, uint32_t, uint32_t axis, wl_fixed_t value) {
  say("axis %u %.2f", axis, wl_fixed_to_double(value));
}
void p_frame(void*, wl_pointer*) {}
void p_axis_source(void*, wl_pointer*, uint32_t) {}
void p_axis_stop(void*, wl_pointer*, uint32_t, uint32_t) {}
void p_axis_discrete(void*, wl_pointer*, uint32_t axis, int32_t n) { say("axis_discrete %u %d", axis, n); }
void p_axis_value120(void*, wl_pointer*, uint32_t, int32_t) {}
const wl_pointer_listener kPointerListener = {p_enter, p_leave, p_motion, p_button, p_axis,
                                              p_frame, p_axis_source, p_axis_stop, p_axis_discrete,
                                              p_axis_value120};

// ---- keyboard ----
void k_keymap(void*, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
    close(fd);
    return;
  }
  char* text = static_cast<char*>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
  close(fd);
  if (text == MAP_FAILED) return;
  if (c.state) xkb_state_unref(c.state);
  if (c.keymap) xkb_keymap_unref(c.keymap);
  c.keymap = xkb_keymap_new_from_string(c.xkb, text, XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  munmap(text, size);
  if (!c.keymap) return;
  c.state = xkb_state_new(c.keymap);
  const char* name = xkb_keymap_layout_get_name(c.keymap, 0);
  say("keymap %s", name ? name : "?");
}
void k_enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) { say("keyboard enter"); }
void k_leave(void*, wl_keyboard*, uint32_t, wl_surface*) { say("keyboard leave"); }
void k_key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t state) {
  const bool pressed = state == WL_KEYBOARD_KEY_STATE_PRESSED;
  char name[64] = "?";
  std::string text;
  if (c.state) {
    xkb_keysym_t sym = xkb_state_key_get_one_sym(c.state, key + 8);
    xkb_keysym_get_name(sym, name, sizeof name);
    uint32_t cp = xkb_keysym_to_utf32(sym);
    if (cp) {
      char hex[16];
      snprintf(hex, sizeof hex, "U+%04X", cp);
      text = hex;
    }
  }
  say("key %u %s %s %s", key, pressed ? "pressed" : "released", name, text.empty() ? "-" : text.c_str());
}
void k_modifiers(void*, wl_keyboard*, uint32_t, uint32_t dep, uint32_t lat, uint32_t lock, uint32_t group) {
  if (c.state) xkb_state_update_mask(c.state, dep, lat, lock, 0, 0, group);
}
void k_repeat(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener kKeyboardListener = {k_keymap, k_enter, k_leave, k_key, k_modifiers, k_repeat};

// After a round trip the compositor knows our new pointer or keyboard:
// events from then on reach us. Tests wait for this line.
void bound_done(void* data, wl_callback* cb, uint32_t) {
  say("seat ready %s", static_cast<const char*>(data));
  wl_callback_destroy(cb);
}
const wl_callback_listener kBoundListener = {bound_done};

void announce_when_bound(const char* what) {
  wl_callback* cb = wl_display_sync(c.display);
  wl_callback_add_listener(cb, &kBoundListener, const_cast<char*>(what));
}

void seat_caps(void*, wl_seat* seat, uint32_t caps) {
  if ((caps & WL_SEAT_CAPABILITY_POINTER) && !c.pointer) {
    c.pointer = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(c.pointer, &kPointerListener, nullptr);
    announce_when_bound("pointer");
  } else if (!(caps & WL_SEAT_CAPABILITY_POINTER) && c.pointer) {
    wl_pointer_release(c.pointer);
    c.pointer = nullptr;
  }
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !c.keyboard) {
    c.keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(c.keyboard, &kKeyboardListener, nullptr);
    announce_when_bound("keyboard");
  } else if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD) && c.keyboard) {
    wl_keyboard_release(c.keyboard);
    c.keyboard = nullptr;
  }
  say("seat %s%s", (caps & WL_SEAT_CAPABILITY_POINTER) ? "pointer " : "", (caps & WL_SEAT_CAPABILITY_KEYBOARD) ? "keyboard" : "");
}
void seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {seat_caps, seat_name};

void global(void*, wl_registry* r, uint32_t name, const char* iface, uint32_t version) {
  auto is = [&](const wl_interface& i) { return strcmp(iface, i.name) == 0; };
  if (is(wl_compositor_interface)) {
    c.compositor = static_cast<wl_compositor*>(wl_registry_bind(r, name, &wl_compositor_interface, 4));
  } else if (is(wl_shm_interface)) {
    c.shm = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
  } else if (is(wl_seat_interface)) {
    c.seat = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, version < 5 ? version : 5));
    wl_seat_add_listener(c.seat, &kSeatListener, nullptr);
  } else if (is(xdg_wm_base_interface)) {
    c.wm_base = static_cast<xdg_wm_base*>(wl_registry_bind(r, name, &xdg_wm_base_interface, 1));
    xdg_wm_base_add_listener(c.wm_base, &kWmListener, nullptr);
  }
}
void global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {global, global_remove};

bool parse_rgb(const char* s, uint32_t* out) {
  char* end = nullptr;
  unsigned long v = strtoul(s, &end, 16);
  if (!end || *end || strlen(s) != 6) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

void handle_command(char* line) {
  char colour[16];
  int x, y, w, h;
  uint32_t rgb;
  int dx = 0, dy = 0, dw = -1, dh = -1;
  if (sscanf(line, "fill %15s", colour) == 1 && parse_rgb(colour, &rgb)) {
    c.fill = 0xff000000 | rgb;
    paint_rect(0, 0, c.buf_width, c.buf_height, rgb);
  } else if (sscanf(line, "rect %d %d %d %d %15s", &x, &y, &w, &h, colour) == 5 && parse_rgb(colour, &rgb)) {
    paint_rect(x, y, w, h, rgb);
    dx = x, dy = y, dw = w, dh = h;
  } else if (strncmp(line, "quit", 4) == 0) {
    c.quit = true;
    return;
  } else {
    say("error command %s", line);
    return;
  }
  if (c.configured) {
    commit_image(dx, dy, dw, dh);
    say("painted %d", ++c.repaints);
  }
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 1; i < argc; ++i) {
    uint32_t rgb;
    if (parse_rgb(argv[i], &rgb)) c.fill = 0xff000000 | rgb;
  }
  c.display = wl_display_connect(nullptr);
  if (!c.display) {
    say("error connect");
    return 1;
  }
  c.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  c.registry = wl_display_get_registry(c.display);
  wl_registry_add_listener(c.registry, &kRegistryListener, nullptr);
  wl_display_roundtrip(c.display);
  if (!c.compositor || !c.shm || !c.wm_base) {
    say("error globals");
    return 1;
  }
  c.surface = wl_compositor_create_surface(c.compositor);
  c.xsurface = xdg_wm_base_get_xdg_surface(c.wm_base, c.surface);
  xdg_surface_add_listener(c.xsurface, &kXsurfaceListener, nullptr);
  c.toplevel = xdg_surface_get_toplevel(c.xsurface);
  xdg_toplevel_add_listener(c.toplevel, &kToplevelListener, nullptr);
  xdg_toplevel_set_title(c.toplevel, "palomir wayland test client");
  xdg_toplevel_set_fullscreen(c.toplevel, nullptr);
  wl_surface_commit(c.surface);

  std::string pending;
  while (!c.quit) {
    while (wl_display_prepare_read(c.display) != 0) wl_display_dispatch_pending(c.display);
    wl_display_flush(c.display);
    pollfd fds[2] = {{wl_display_get_fd(c.display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      wl_display_cancel_read(c.display);
      break;
    }
    if (fds[0].revents & POLLIN) {
      if (wl_display_read_events(c.display) != 0) break;
    } else {
      wl_display_cancel_read(c.display);
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) break;
    if (wl_display_dispatch_pending(c.display) < 0) break;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char chunk[512];
      ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
      if (n <= 0) break;  // the test went away
      pending.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        handle_command(line.data());
      }
    }
  }
  say("bye");
  wl_display_disconnect(c.display);
  return 0;
}
