#include "platform/wlroots/wlr_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace palomir::platform::wlroots {

namespace {

using namespace std::chrono_literals;

constexpr char kGone[] = "Wayland 컴포지터와의 연결이 끊겼습니다";
constexpr char kNoMonitor[] = "모니터를 찾을 수 없습니다.";
constexpr char kCopyFailed[] = "화면을 가져오지 못했습니다";
constexpr char kNoInput[] = "이 컴포지터는 원격 입력을 허용하지 않습니다";

uint32_t now_ms() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// A file descriptor that closes itself.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A sealed memfd holding `bytes`: how keymaps reach the compositor.
Fd sealed_file(const std::string& bytes, size_t size) {
  Fd fd(memfd_create("palomir-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.fd < 0) return {};
  if (ftruncate(fd.fd, static_cast<off_t>(size)) != 0) return {};
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pwrite(fd.fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) return {};
    done += static_cast<size_t>(n);
  }
  fcntl(fd.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

struct Output {
  uint32_t global = 0;
  wl_output* proxy = nullptr;
  zxdg_output_v1* xdg = nullptr;
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;  // logical
  bool described = false;  // xdg-output's first done
  ~Output() {
    if (xdg != nullptr) zxdg_output_v1_destroy(xdg);
    if (proxy != nullptr) {
      if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(proxy)) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
        wl_output_release(proxy);
      else
        wl_output_destroy(proxy);
    }
  }
};

// Ends a share's images for good, once, saying why on standard error.
void end_frames(ShareFrames& f, const std::string& why) {
  {
    std::lock_guard lock(f.mutex);
    if (f.ended) return;
    f.ended = why;
  }
  std::fprintf(stderr, "capture error: %s\n", why.c_str());
  f.changed.notify_all();
}

}  // namespace

// What a share holds on the compositor, made, used and dropped on the
// connection's thread only.
struct ShareObjects {
  Connection* connection = nullptr;
  Share* share = nullptr;
  uint32_t output_global = 0;
  zwlr_screencopy_frame_v1* frame = nullptr;
  // The one shm buffer the frames are copied into, made for the size and
  // format the compositor asks.
  wl_buffer* buffer = nullptr;
  uint8_t* pixels = nullptr;
  size_t pixels_size = 0;
  uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool offered = false;  // a usable shm format this round
  bool y_invert = false;
  capture::Damage damage;
  zwlr_virtual_pointer_v1* pointer = nullptr;
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  // The keyboard's state under the customer's keymap: a virtual keyboard's
  // keys do not move the compositor's modifiers, its client says them.
  struct FreeState {
    void operator()(xkb_state* s) const { xkb_state_unref(s); }
  };
  std::unique_ptr<xkb_state, FreeState> state;
  xkb_mod_mask_t sent[4] = {0, 0, 0, 0};

  void send_key(uint32_t evdev, bool pressed) {
    zwp_virtual_keyboard_v1_key(keyboard, now_ms(), evdev, pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    if (!state) return;
    xkb_state_update_key(state.get(), evdev + 8, pressed ? XKB_KEY_DOWN : XKB_KEY_UP);
    const xkb_mod_mask_t now[4] = {xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED),
                                   xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_LATCHED),
                                   xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_LOCKED),
                                   xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE)};
    if (std::equal(now, now + 4, sent)) return;
    std::copy(now, now + 4, sent);
    zwp_virtual_keyboard_v1_modifiers(keyboard, now[0], now[1], now[2], now[3]);
  }

  ~ShareObjects() { drop(); }
  void drop() {
    if (frame != nullptr) zwlr_screencopy_frame_v1_destroy(frame);
    frame = nullptr;
    free_buffer();
    if (pointer != nullptr) zwlr_virtual_pointer_v1_destroy(pointer);
    pointer = nullptr;
    if (keyboard != nullptr) zwp_virtual_keyboard_v1_destroy(keyboard);
    keyboard = nullptr;
    state.reset();
  }
  void free_buffer() {
    if (buffer != nullptr) wl_buffer_destroy(buffer);
    buffer = nullptr;
    if (pixels != nullptr) munmap(pixels, pixels_size);
    pixels = nullptr;
    pixels_size = 0;
  }
};

class Connection {
 public:
  static Result<std::shared_ptr<Connection>> open(const WlrService::Options& options);
  ~Connection();

  // Runs `work` on the connection's thread and waits for it.
  Result<void> run(std::function<Result<void>()> work);

  std::vector<Monitor> monitors() const {
    std::lock_guard lock(mutex_);
    return monitors_;
  }
  bool screencopy() const { return screencopy_ != nullptr; }
  bool virtual_input() const { return pointer_manager_ != nullptr && keyboard_manager_ != nullptr && seat_ != nullptr; }
  const Keymap& keymap() const { return *keymap_; }

  // On the thread.
  Result<void> begin_share(ShareObjects& objects, const std::string& connector);
  void end_share(ShareObjects& objects);
  Result<void> upload_keymap(ShareObjects& objects, const std::string& text);
  void end_all(const std::string& why);

 private:
  Connection() = default;
  void loop();
  void publish_monitors();
  void request_frame(ShareObjects& o);
  Output* output_by_global(uint32_t global);

  static void registry_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  static void registry_remove(void* data, wl_registry*, uint32_t name);
  static const wl_registry_listener kRegistry;
  static const zxdg_output_v1_listener kXdgOutput;
  static const zwlr_screencopy_frame_v1_listener kFrame;
  static const wl_seat_listener kSeat;
  static const wl_keyboard_listener kKeyboard;
  static const wl_output_listener kOutput;
  void describe(Output& out);

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_shm* shm_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_keyboard* seat_keyboard_ = nullptr;  // only to read the seat's keymap at start
  std::string seat_keymap_;
  zxdg_output_manager_v1* xdg_manager_ = nullptr;
  zwlr_screencopy_manager_v1* screencopy_ = nullptr;
  zwlr_virtual_pointer_manager_v1* pointer_manager_ = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboard_manager_ = nullptr;
  std::vector<std::unique_ptr<Output>> outputs_;
  std::vector<ShareObjects*> shares_;
  std::optional<Keymap> keymap_;

  Fd wake_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;

  mutable std::mutex mutex_;
  std::vector<Monitor> monitors_;
};

// ---- the connection ----

const wl_registry_listener Connection::kRegistry = {Connection::registry_global, Connection::registry_remove};

const zxdg_output_v1_listener Connection::kXdgOutput = {
    [](void* data, zxdg_output_v1*, int32_t x, int32_t y) {
      auto* o = static_cast<Output*>(data);
      o->x = x;
      o->y = y;
    },
    [](void* data, zxdg_output_v1*, int32_t w, int32_t h) {
      auto* o = static_cast<Output*>(data);
      o->width = w;
      o->height = h;
    },
    [](void* data, zxdg_output_v1*) { static_cast<Output*>(data)->described = true; },
    [](void* data, zxdg_output_v1*, const char* name) { static_cast<Output*>(data)->name = name; },
    [](void*, zxdg_output_v1*, const char*) {},
};

// xdg-output 3 ends each description with wl_output's done, not its own.
const wl_output_listener Connection::kOutput = {
    [](void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*, int32_t) {},
    [](void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {},
    [](void* data, wl_output*) { static_cast<Output*>(data)->described = true; },
    [](void*, wl_output*, int32_t) {},
};

const wl_keyboard_listener Connection::kKeyboard = {
    [](void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
      Fd owned(fd);
      if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) return;
      void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (map == MAP_FAILED) return;
      static_cast<Connection*>(data)->seat_keymap_.assign(static_cast<const char*>(map), strnlen(static_cast<const char*>(map), size));
      munmap(map, size);
    },
    [](void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {},
    [](void*, wl_keyboard*, uint32_t, wl_surface*) {},
    [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {},
    [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {},
    [](void*, wl_keyboard*, int32_t, int32_t) {},
};

const wl_seat_listener Connection::kSeat = {
    [](void* data, wl_seat* seat, uint32_t caps) {
      auto* c = static_cast<Connection*>(data);
      // Read once, before any device of ours exists: the customer's keymap.
      if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && c->seat_keyboard_ == nullptr && !c->keymap_) {
        c->seat_keyboard_ = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(c->seat_keyboard_, &kKeyboard, c);
      }
    },
    [](void*, wl_seat*, const char*) {},
};

void Connection::registry_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                                 uint32_t version) {
  auto* c = static_cast<Connection*>(data);
  const std::string_view iface(interface);
  auto bind = [&](const wl_interface* want, uint32_t most) {
    return wl_registry_bind(registry, name, want, std::min(version, most));
  };
  if (iface == wl_output_interface.name) {
    auto out = std::make_unique<Output>();
    out->global = name;
    out->proxy = static_cast<wl_output*>(bind(&wl_output_interface, 3));
    wl_output_add_listener(out->proxy, &kOutput, out.get());
    c->outputs_.push_back(std::move(out));
    if (c->xdg_manager_ != nullptr) c->describe(*c->outputs_.back());
  } else if (iface == zxdg_output_manager_v1_interface.name) {
    c->xdg_manager_ = static_cast<zxdg_output_manager_v1*>(bind(&zxdg_output_manager_v1_interface, 3));
    for (auto& out : c->outputs_) c->describe(*out);
  } else if (iface == wl_shm_interface.name) {
    c->shm_ = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
  } else if (iface == wl_seat_interface.name && c->seat_ == nullptr) {
    c->seat_ = static_cast<wl_seat*>(bind(&wl_seat_interface, 5));
    wl_seat_add_listener(c->seat_, &kSeat, c);
  } else if (iface == zwlr_screencopy_manager_v1_interface.name) {
    c->screencopy_ = static_cast<zwlr_screencopy_manager_v1*>(bind(&zwlr_screencopy_manager_v1_interface, 3));
  } else if (iface == zwlr_virtual_pointer_manager_v1_interface.name) {
    c->pointer_manager_ =
        static_cast<zwlr_virtual_pointer_manager_v1*>(bind(&zwlr_virtual_pointer_manager_v1_interface, 2));
  } else if (iface == zwp_virtual_keyboard_manager_v1_interface.name) {
    c->keyboard_manager_ =
        static_cast<zwp_virtual_keyboard_manager_v1*>(bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
  }
}

void Connection::registry_remove(void* data, wl_registry*, uint32_t name) {
  auto* c = static_cast<Connection*>(data);
  auto it = std::find_if(c->outputs_.begin(), c->outputs_.end(), [&](auto& o) { return o->global == name; });
  if (it == c->outputs_.end()) return;
  // A share of the output that left ends as a monitor that is gone.
  for (ShareObjects* s : c->shares_) {
    if (s->output_global != name) continue;
    s->drop();
    end_frames(s->share->frames(), kNoMonitor);
  }
  c->outputs_.erase(it);
  c->publish_monitors();
}

void Connection::describe(Output& out) {
  out.xdg = zxdg_output_manager_v1_get_xdg_output(xdg_manager_, out.proxy);
  zxdg_output_v1_add_listener(out.xdg, &kXdgOutput, &out);
}

Output* Connection::output_by_global(uint32_t global) {
  for (auto& o : outputs_)
    if (o->global == global) return o.get();
  return nullptr;
}

void Connection::publish_monitors() {
  std::vector<Monitor> list;
  for (auto& o : outputs_) {
    if (!o->described || o->name.empty() || o->width <= 0 || o->height <= 0) continue;
    list.push_back({o->name, o->x, o->y, o->width, o->height, false});
  }
  // Wayland has no primary: the main monitor is the one at the layout's
  // origin, else the first; points start at its top-left.
  auto main = std::find_if(list.begin(), list.end(), [](const Monitor& m) { return m.x == 0 && m.y == 0; });
  if (main == list.end()) main = list.begin();
  if (main != list.end()) {
    std::rotate(list.begin(), main, main + 1);
    const int ox = list.front().x, oy = list.front().y;
    for (Monitor& m : list) {
      m.x -= ox;
      m.y -= oy;
    }
    list.front().main = true;
  }
  std::lock_guard lock(mutex_);
  monitors_ = std::move(list);
}

Result<std::shared_ptr<Connection>> Connection::open(const WlrService::Options& options) {
  std::shared_ptr<Connection> c(new Connection());
  c->display_ = wl_display_connect(options.display.empty() ? nullptr : options.display.c_str());
  if (c->display_ == nullptr) return fail("Wayland 컴포지터에 연결하지 못했습니다");
  c->registry_ = wl_display_get_registry(c->display_);
  wl_registry_add_listener(c->registry_, &kRegistry, c.get());
  // Globals, then what they announce (outputs' names and places, the seat's
  // capabilities), then the seat keyboard's keymap.
  for (int i = 0; i < 3; ++i)
    if (wl_display_roundtrip(c->display_) < 0) return fail("Wayland 컴포지터에 연결하지 못했습니다");
  if (c->screencopy_ == nullptr && c->pointer_manager_ == nullptr)
    return fail("이 Wayland 컴포지터는 wlroots의 화면 복사와 가상 입력을 제공하지 않습니다");
  if (c->seat_keyboard_ != nullptr) {
    wl_keyboard_release(c->seat_keyboard_);
    c->seat_keyboard_ = nullptr;
  }
  // The layout: asked for, else the seat's keymap, else xkbcommon's
  // defaults (the environment's XKB_DEFAULT_*, as the compositor's own).
  Result<Keymap> keymap = options.layout              ? Keymap::from_names(*options.layout)
                          : !c->seat_keymap_.empty() ? Keymap::from_text(c->seat_keymap_)
                                                      : Keymap::from_names({});
  if (!keymap && !c->seat_keymap_.empty()) keymap = Keymap::from_names({});
  if (!keymap) return fail(keymap.error());
  c->keymap_ = std::move(*keymap);
  c->publish_monitors();
  c->wake_ = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (c->wake_.fd < 0) return fail("Wayland 연결을 시작하지 못했습니다");
  c->thread_ = std::thread([p = c.get()] { p->loop(); });
  return c;
}

Connection::~Connection() {
  stopping_ = true;
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!write(wake_.fd, &one, sizeof one);
    thread_.join();
  }
  for (ShareObjects* s : shares_) s->drop();
  outputs_.clear();
  if (screencopy_ != nullptr) zwlr_screencopy_manager_v1_destroy(screencopy_);
  if (pointer_manager_ != nullptr) zwlr_virtual_pointer_manager_v1_destroy(pointer_manager_);
  if (keyboard_manager_ != nullptr) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboard_manager_));
  if (xdg_manager_ != nullptr) zxdg_output_manager_v1_destroy(xdg_manager_);
  if (seat_ != nullptr) wl_seat_release(seat_);
  if (shm_ != nullptr) wl_shm_destroy(shm_);
  if (registry_ != nullptr) wl_registry_destroy(registry_);
  if (display_ != nullptr) {
    wl_display_flush(display_);
    wl_display_disconnect(display_);
  }
}

Result<void> Connection::run(std::function<Result<void>()> work) {
  auto task = std::make_shared<std::packaged_task<Result<void>()>>(std::move(work));
  std::future<Result<void>> done = task->get_future();
  {
    std::lock_guard lock(queue_mutex_);
    if (stopping_) return fail(kGone);
    queue_.push_back([task] { (*task)(); });
  }
  const uint64_t one = 1;
  (void)!write(wake_.fd, &one, sizeof one);
  return done.get();
}

void Connection::end_all(const std::string& why) {
  for (ShareObjects* s : shares_) end_frames(s->share->frames(), why);
}

void Connection::loop() {
  const int fd = wl_display_get_fd(display_);
  bool alive = true;
  while (!stopping_) {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(queue_mutex_);
      work.swap(queue_);
    }
    for (auto& w : work) w();
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.fd, POLLIN, 0}};
    if (!alive) {
      // The connection is gone; work handed to us still runs (and finds
      // its share ended) until we are stopped.
      if (poll(&fds[1], 1, -1) > 0) {
        uint64_t n;
        (void)!read(wake_.fd, &n, sizeof n);
      }
      continue;
    }
    while (alive && wl_display_prepare_read(display_) != 0)
      if (wl_display_dispatch_pending(display_) < 0) alive = false;
    if (alive) {
      if (wl_display_flush(display_) < 0 && errno != EAGAIN) alive = false;
      if (alive && poll(fds, 2, -1) < 0 && errno != EINTR) alive = false;
      if (alive && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        if (wl_display_read_events(display_) < 0) alive = false;
      } else {
        wl_display_cancel_read(display_);
      }
      if (alive && wl_display_dispatch_pending(display_) < 0) alive = false;
      if ((fds[1].revents & POLLIN) != 0) {
        uint64_t n;
        (void)!read(wake_.fd, &n, sizeof n);
      }
    }
    publish_monitors();
    if (!alive && !stopping_) {
      // The compositor went away, or broke the connection: every share ends.
      std::fprintf(stderr, "Palomir Agent: Wayland 컴포지터와의 연결이 끊겼습니다 (%s)\n",
                   std::strerror(wl_display_get_error(display_)));
      end_all(kGone);
    }
  }
}

// ---- capture ----

const zwlr_screencopy_frame_v1_listener Connection::kFrame = {
    // buffer: a shm format the compositor can copy into.
    [](void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width, uint32_t height, uint32_t stride) {
      auto* o = static_cast<ShareObjects*>(data);
      const bool usable = format == WL_SHM_FORMAT_XRGB8888 || format == WL_SHM_FORMAT_ARGB8888 ||
                          format == WL_SHM_FORMAT_XBGR8888 || format == WL_SHM_FORMAT_ABGR8888;
      if (!usable || o->offered) return;
      o->offered = true;
      if (o->buffer == nullptr || o->format != format || o->width != width || o->height != height || o->stride != stride) {
        o->free_buffer();
        o->format = format;
        o->width = width;
        o->height = height;
        o->stride = stride;
      }
    },
    // flags
    [](void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
      static_cast<ShareObjects*>(data)->y_invert = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
    },
    // ready: the buffer holds the output's image.
    [](void* data, zwlr_screencopy_frame_v1* frame, uint32_t, uint32_t, uint32_t) {
      auto* o = static_cast<ShareObjects*>(data);
      zwlr_screencopy_frame_v1_destroy(frame);
      o->frame = nullptr;
      ShareFrames& f = o->share->frames();
      {
        std::lock_guard lock(f.mutex);
        const bool resized = f.width != o->width || f.height != o->height;
        f.width = o->width;
        f.height = o->height;
        f.image.resize(size_t{o->width} * o->height * 4);
        const bool swap = o->format == WL_SHM_FORMAT_XBGR8888 || o->format == WL_SHM_FORMAT_ABGR8888;
        for (uint32_t y = 0; y < o->height; ++y) {
          const uint8_t* src = o->pixels + size_t{o->y_invert ? o->height - 1 - y : y} * o->stride;
          uint8_t* dst = f.image.data() + size_t{y} * o->width * 4;
          // BGRX with the skip byte cleared, as every grab gives it.
          for (uint32_t x = 0; x < o->width; ++x) {
            dst[x * 4] = src[x * 4 + (swap ? 2 : 0)];
            dst[x * 4 + 1] = src[x * 4 + 1];
            dst[x * 4 + 2] = src[x * 4 + (swap ? 0 : 2)];
            dst[x * 4 + 3] = 0;
          }
        }
        // The first copy, a new size or a flipped image: all of it.
        if (f.count == 0 || resized || o->y_invert || o->damage.whole()) f.pending.set_whole();
        else f.pending.add(o->damage);
        ++f.count;
      }
      o->damage.clear();
      f.changed.notify_all();
      // The next copy waits in the compositor until something changes.
      o->connection->request_frame(*o);
    },
    // failed
    [](void* data, zwlr_screencopy_frame_v1* frame) {
      auto* o = static_cast<ShareObjects*>(data);
      zwlr_screencopy_frame_v1_destroy(frame);
      o->frame = nullptr;
      end_frames(o->share->frames(), kCopyFailed);
    },
    // damage: in the buffer's pixels.
    [](void* data, zwlr_screencopy_frame_v1*, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
      auto* o = static_cast<ShareObjects*>(data);
      const uint64_t x1 = std::min<uint64_t>(uint64_t{x} + w, o->width), y1 = std::min<uint64_t>(uint64_t{y} + h, o->height);
      if (x < o->width && y < o->height) o->damage.add({x, y, uint32_t(x1 - x), uint32_t(y1 - y)});
    },
    // linux_dmabuf: not used; shared memory works everywhere.
    [](void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {},
    // buffer_done: every buffer type is announced; copy into ours.
    [](void* data, zwlr_screencopy_frame_v1* frame) {
      auto* o = static_cast<ShareObjects*>(data);
      Connection* c = o->connection;
      auto give_up = [&] { end_frames(o->share->frames(), kCopyFailed); };
      if (!o->offered || c->shm_ == nullptr) return give_up();
      if (o->buffer == nullptr) {
        const size_t size = size_t{o->stride} * o->height;
        Fd fd(memfd_create("palomir-frame", MFD_CLOEXEC));
        if (fd.fd < 0 || ftruncate(fd.fd, static_cast<off_t>(size)) != 0) return give_up();
        void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.fd, 0);
        if (map == MAP_FAILED) return give_up();
        o->pixels = static_cast<uint8_t*>(map);
        o->pixels_size = size;
        wl_shm_pool* pool = wl_shm_create_pool(c->shm_, fd.fd, static_cast<int32_t>(size));
        o->buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<int32_t>(o->width), static_cast<int32_t>(o->height),
                                              static_cast<int32_t>(o->stride), o->format);
        wl_shm_pool_destroy(pool);
      }
      zwlr_screencopy_frame_v1_copy_with_damage(frame, o->buffer);
    },
};

void Connection::request_frame(ShareObjects& o) {
  Output* out = output_by_global(o.output_global);
  if (out == nullptr || screencopy_ == nullptr) return;
  o.offered = false;
  o.frame = zwlr_screencopy_manager_v1_capture_output(screencopy_, 0, out->proxy);
  zwlr_screencopy_frame_v1_add_listener(o.frame, &kFrame, &o);
}

Result<void> Connection::upload_keymap(ShareObjects& o, const std::string& text) {
  if (o.keyboard == nullptr) return fail(kNoInput);
  // The size counts the closing NUL, as the compositor reads a C string.
  Fd fd = sealed_file(text, text.size() + 1);
  if (fd.fd < 0) return fail("키보드 배열을 보내지 못했습니다");
  zwp_virtual_keyboard_v1_keymap(o.keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd.fd, static_cast<uint32_t>(text.size() + 1));
  return {};
}

Result<void> Connection::begin_share(ShareObjects& o, const std::string& connector) {
  auto out = std::find_if(outputs_.begin(), outputs_.end(), [&](auto& p) { return p->name == connector; });
  if (out == outputs_.end()) return fail(kNoMonitor);
  if (screencopy_ == nullptr) return fail("이 컴포지터는 화면 복사를 허용하지 않습니다");
  o.connection = this;
  o.output_global = (*out)->global;
  shares_.push_back(&o);
  request_frame(o);
  if (virtual_input()) {
    // The pointer keeps to the shared output: its absolute motion spans it.
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(pointer_manager_)) >= 2)
      o.pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer_with_output(pointer_manager_, seat_, (*out)->proxy);
    else
      o.pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointer_manager_, seat_);
    o.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboard_manager_, seat_);
    o.state.reset(xkb_state_new(keymap_->get()));
    if (auto up = upload_keymap(o, keymap_->text()); !up) return up;
  }
  return {};
}

void Connection::end_share(ShareObjects& o) {
  o.drop();
  std::erase(shares_, &o);
  wl_display_flush(display_);
}

// ---- the share ----

Share::Share(std::shared_ptr<Connection> connection, std::string connector)
    : connection_(std::move(connection)), connector_(std::move(connector)), objects_(std::make_unique<ShareObjects>()) {
  objects_->share = this;
}

Share::~Share() {
  // Nothing left on the compositor: no copy pending, the virtual devices gone.
  ShareObjects* o = objects_.get();
  Connection* c = connection_.get();
  auto done = connection_->run([o, c]() -> Result<void> {
    c->end_share(*o);
    return {};
  });
  (void)done;  // a dead connection took them with it
}

namespace {
Result<void> alive(ShareFrames& f) {
  std::lock_guard lock(f.mutex);
  if (f.ended) return fail(*f.ended);
  return {};
}
}  // namespace

Result<void> Share::pointer_motion(double x, double y, double width, double height) {
  ShareObjects* o = objects_.get();
  return connection_->run([&, o]() -> Result<void> {
    if (auto a = alive(frames_); !a) return a;
    if (o->pointer == nullptr) return fail(kNoInput);
    const uint32_t w = static_cast<uint32_t>(std::max(1.0, width)), h = static_cast<uint32_t>(std::max(1.0, height));
    // Inside the output: a point off it lands on its nearest edge.
    const uint32_t px = static_cast<uint32_t>(std::isfinite(x) ? std::clamp(x, 0.0, double(w - 1)) : 0.0);
    const uint32_t py = static_cast<uint32_t>(std::isfinite(y) ? std::clamp(y, 0.0, double(h - 1)) : 0.0);
    zwlr_virtual_pointer_v1_motion_absolute(o->pointer, now_ms(), px, py, w, h);
    zwlr_virtual_pointer_v1_frame(o->pointer);
    return {};
  });
}

Result<void> Share::pointer_button(uint32_t evdev_button, bool pressed) {
  ShareObjects* o = objects_.get();
  return connection_->run([&, o]() -> Result<void> {
    if (auto a = alive(frames_); !a) return a;
    if (o->pointer == nullptr) return fail(kNoInput);
    zwlr_virtual_pointer_v1_button(o->pointer, now_ms(), evdev_button,
                                   pressed ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(o->pointer);
    return {};
  });
}

Result<void> Share::pointer_axis_discrete(bool horizontal, int steps) {
  ShareObjects* o = objects_.get();
  return connection_->run([&, o]() -> Result<void> {
    if (auto a = alive(frames_); !a) return a;
    if (o->pointer == nullptr) return fail(kNoInput);
    const uint32_t axis = horizontal ? WL_POINTER_AXIS_HORIZONTAL_SCROLL : WL_POINTER_AXIS_VERTICAL_SCROLL;
    zwlr_virtual_pointer_v1_axis_source(o->pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
    // One notch is 15 units of motion, as a wheel mouse gives.
    zwlr_virtual_pointer_v1_axis_discrete(o->pointer, now_ms(), axis, wl_fixed_from_int(15 * steps), steps);
    zwlr_virtual_pointer_v1_frame(o->pointer);
    return {};
  });
}

Result<void> Share::key(uint32_t evdev_code, bool pressed) {
  ShareObjects* o = objects_.get();
  return connection_->run([&, o]() -> Result<void> {
    if (auto a = alive(frames_); !a) return a;
    if (o->keyboard == nullptr) return fail(kNoInput);
    o->send_key(evdev_code, pressed);
    return {};
  });
}

Result<void> Share::type_keysyms(const std::vector<uint32_t>& keysyms) {
  ShareObjects* o = objects_.get();
  Connection* c = connection_.get();
  return connection_->run([&, o, c]() -> Result<void> {
    if (auto a = alive(frames_); !a) return a;
    if (o->keyboard == nullptr) return fail(kNoInput);
    auto tap = [&](uint32_t code, const std::vector<uint32_t>& mods) {
      for (uint32_t m : mods) o->send_key(m, true);
      o->send_key(code, true);
      o->send_key(code, false);
      for (auto m = mods.rbegin(); m != mods.rend(); ++m) o->send_key(*m, false);
    };
    const Keymap& layout = c->keymap();
    size_t i = 0;
    while (i < keysyms.size()) {
      if (auto stroke = layout.stroke_for(keysyms[i])) {
        tap(stroke->evdev, stroke->modifiers);
        ++i;
        continue;
      }
      // Characters on no key of the layout: the next run of them on spare
      // codes of a changed keymap, then the customer's keymap again.
      std::vector<uint32_t> extra;
      std::vector<size_t> run;
      while (i < keysyms.size() && !layout.stroke_for(keysyms[i])) {
        const bool placed = std::find(extra.begin(), extra.end(), keysyms[i]) != extra.end();
        if (!placed && extra.size() == layout.spare_codes()) break;
        if (!placed) extra.push_back(keysyms[i]);
        run.push_back(i++);
      }
      if (run.empty()) return fail("키보드 배열에 남는 키가 없습니다");
      auto extended = layout.with_extra(extra);
      if (!extended) return fail(extended.error());
      if (auto up = c->upload_keymap(*o, extended->text); !up) return up;
      for (size_t k : run) {
        const size_t at = std::find(extra.begin(), extra.end(), keysyms[k]) - extra.begin();
        tap(extended->evdev[at], {});
      }
      if (auto up = c->upload_keymap(*o, layout.text()); !up) return up;
    }
    return {};
  });
}

// ---- the service ----

Result<std::shared_ptr<WlrService>> WlrService::start(Options options) {
  auto connection = Connection::open(options);
  if (!connection) return fail(connection.error());
  std::shared_ptr<WlrService> s(new WlrService());
  s->connection_ = std::move(*connection);
  return s;
}

WlrService::~WlrService() = default;

std::vector<Monitor> WlrService::monitors() const { return connection_->monitors(); }

uint32_t WlrService::id_for(const std::string& connector) {
  std::lock_guard lock(mutex_);
  auto [it, added] = ids_.try_emplace(connector, static_cast<uint32_t>(ids_.size() + 1));
  return it->second;
}

std::optional<Monitor> WlrService::monitor_by_id(uint32_t id) const {
  std::string connector;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, n] : ids_)
      if (n == id) connector = name;
  }
  if (connector.empty()) return std::nullopt;
  for (const Monitor& m : monitors())
    if (m.connector == connector) return m;
  return std::nullopt;
}

Result<std::shared_ptr<Share>> WlrService::open_share(const std::string& connector) {
  std::lock_guard opening(open_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (auto running = current_.lock(); running && running->connector() == connector) {
      std::lock_guard frames(running->frames().mutex);
      if (!running->frames().ended) return running;
    }
  }
  std::shared_ptr<Share> share(new Share(connection_, connector));
  ShareObjects* o = share->objects_.get();
  Connection* c = connection_.get();
  if (auto begun = connection_->run([o, c, &connector] { return c->begin_share(*o, connector); }); !begun)
    return fail(begun.error());
  ShareFrames& f = share->frames();
  {
    std::unique_lock lock(f.mutex);
    if (!f.changed.wait_for(lock, 5s, [&] { return f.count > 0 || f.ended; })) return fail(kCopyFailed);
    if (f.ended) return fail(*f.ended);
  }
  std::lock_guard lock(mutex_);
  current_ = share;
  return share;
}

std::shared_ptr<Share> WlrService::current_share() const {
  std::lock_guard lock(mutex_);
  return current_.lock();
}

std::optional<ShareMonitor> WlrService::share_monitor(capture::DisplayId display) const {
  const std::optional<Monitor> m = monitor_by_id(display);
  if (!m) return std::nullopt;
  return ShareMonitor{m->connector, static_cast<uint32_t>(m->width), static_cast<uint32_t>(m->height)};
}

Result<std::shared_ptr<FrameSource>> WlrService::open_frames(const std::string& connector) {
  auto share = open_share(connector);
  if (!share) return fail(share.error());
  return std::shared_ptr<FrameSource>(*share);
}

bool WlrService::screencopy_offered() const { return connection_->screencopy(); }
bool WlrService::virtual_input_offered() const { return connection_->virtual_input(); }
std::string WlrService::layout_name() const { return connection_->keymap().layout_name(); }

}  // namespace palomir::platform::wlroots
