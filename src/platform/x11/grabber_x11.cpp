#include "platform/x11/grabber_x11.h"

#include "platform/x11/connection.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>

#include "capture/monitors.h"

namespace palomir::capture {
namespace {

struct XImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using XImagePtr = std::unique_ptr<XImage, XImageDeleter>;

uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  const unsigned long value = (pixel & mask) >> shift;
  if (bits >= 8) return static_cast<uint8_t>(value >> (bits - 8));
  const unsigned long max = (1ul << bits) - 1;
  return static_cast<uint8_t>((value * 255 + max / 2) / max);
}

// Copies w x h pixels of `image` as B, G, R, 0 into rows of `dst`.
void copy_bgrx(XImage& image, uint32_t w, uint32_t h, uint8_t* dst, size_t dst_stride) {
  const bool direct = image.bits_per_pixel == 32 && image.byte_order == LSBFirst &&
                      image.red_mask == 0xff0000 && image.green_mask == 0xff00 && image.blue_mask == 0xff;
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* out = dst + y * dst_stride;
    if (direct) {
      const uint8_t* in = reinterpret_cast<const uint8_t*>(image.data) + size_t{y} * image.bytes_per_line;
      for (uint32_t x = 0; x < w; ++x) {
        uint32_t pixel;
        std::memcpy(&pixel, in + 4 * x, 4);
        pixel &= 0x00ffffffu;  // the pad byte is whatever the server left there
        std::memcpy(out + 4 * x, &pixel, 4);
      }
      continue;
    }
    for (uint32_t x = 0; x < w; ++x) {
      const unsigned long pixel = XGetPixel(&image, static_cast<int>(x), static_cast<int>(y));
      out[4 * x + 0] = channel(pixel, image.blue_mask);
      out[4 * x + 1] = channel(pixel, image.green_mask);
      out[4 * x + 2] = channel(pixel, image.red_mask);
      out[4 * x + 3] = 0;
    }
  }
}

// Room a read of w x h takes in the shared segment: no visual has more
// than 4 bytes a pixel; rounded up so that every part starts aligned.
size_t shm_room(uint32_t w, uint32_t h) { return (size_t{w} * 4 * h + 63) & ~size_t{63}; }

}  // namespace

// One shared-memory segment, kept while reads fit in it; each read uses a
// part of it through an image header of its own size.
struct X11Grabber::ShmSegment {
  Display* display = nullptr;
  XShmSegmentInfo info{};
  bool attached = false;
  size_t bytes = 0;

  ShmSegment() { info.shmid = -1; }
  ~ShmSegment() {
    if (attached) {
      XShmDetach(display, &info);
      XSync(display, False);
    }
    if (info.shmaddr != nullptr) shmdt(info.shmaddr);
  }
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  static std::unique_ptr<ShmSegment> create(Display* d, size_t bytes) {
    auto s = std::make_unique<ShmSegment>();
    s->display = d;
    s->bytes = bytes;
    s->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (s->info.shmid < 0) return nullptr;
    void* address = shmat(s->info.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(s->info.shmid, IPC_RMID, nullptr);
      return nullptr;
    }
    s->info.shmaddr = static_cast<char*>(address);
    s->info.readOnly = False;
    bool ok = false;
    {
      x11::ErrorTrap trap(d);
      ok = XShmAttach(d, &s->info) != 0 && !trap.failed();
    }
    // Marked for removal now: the segment goes away with the last detach,
    // even when the process dies.
    shmctl(s->info.shmid, IPC_RMID, nullptr);
    if (!ok) return nullptr;
    s->attached = true;
    return s;
  }
};

// One part read by read_rects(), waiting for place_rects().
struct X11Grabber::Staged {
  XImagePtr image;
  size_t at = 0;  // where its first pixel goes in the image
  uint32_t w = 0, h = 0;
};

// The root window's damage, collected as an XFixes region.
struct X11Grabber::DamageWatch {
  Display* display = nullptr;
  ::Damage damage = 0;
  XserverRegion region = 0;
  int event_base = 0;
  bool notified = true;  // read once at the start

  ~DamageWatch() {
    if (region != 0) XFixesDestroyRegion(display, region);
    if (damage != 0) XDamageDestroy(display, damage);
  }

  static std::unique_ptr<DamageWatch> create(Display* d, ::Window root) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XDamageQueryExtension(d, &event_base, &error_base) || !XDamageQueryVersion(d, &major, &minor)) return nullptr;
    int fixes_event = 0, fixes_error = 0, fixes_major = 0, fixes_minor = 0;
    if (!XFixesQueryExtension(d, &fixes_event, &fixes_error) || !XFixesQueryVersion(d, &fixes_major, &fixes_minor) ||
        fixes_major < 2) {
      return nullptr;
    }
    auto w = std::make_unique<DamageWatch>();
    w->display = d;
    w->event_base = event_base;
    x11::ErrorTrap trap(d);
    // One event whenever the damage turns non-empty; the rectangles are
    // fetched (and the damage emptied) when the capture loop asks.
    w->damage = XDamageCreate(d, root, XDamageReportNonEmpty);
    w->region = XFixesCreateRegion(d, nullptr, 0);
    if (trap.failed()) return nullptr;
    return w;
  }

  // Takes the damage so far (root coordinates) and empties it.
  void take(const std::function<void(const XRectangle&)>& add) {
    XDamageSubtract(display, damage, None, region);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(display, region, &count);
    for (int i = 0; i < count; ++i) add(rects[i]);
    if (rects != nullptr) XFree(rects);
    notified = false;
  }
  // Forgets the damage so far: a whole read follows.
  void drop() {
    XDamageSubtract(display, damage, None, None);
    notified = false;
  }
};

X11Grabber::X11Grabber(std::string display_name, X11GrabOptions options)
    : display_name_(std::move(display_name)), options_(options) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

X11Grabber::~X11Grabber() {
  staged_.clear();
  damage_.reset();
  shm_.reset();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void X11Grabber::interrupt() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

bool X11Grabber::connect() {
  if (connection_) return true;
  connection_ = x11::Connection::open(display_name_.empty() ? nullptr : display_name_.c_str());
  if (!connection_) return false;
  // Before the first read, so that no change after it goes unreported.
  if (options_.use_damage && wake_fd_ >= 0) damage_ = DamageWatch::create(connection_->display(), connection_->root());
  return true;
}

std::optional<X11Grabber::Area> X11Grabber::area(DisplayId display) {
  // Asked on this connection, once per read: two round trips, and no wait
  // for the connection the main thread lists monitors on.
  const std::optional<RootArea> monitor = monitor_area(*connection_, display);
  if (!monitor) return std::nullopt;
  Display* d = connection_->display();
  ::Window root_return = 0;
  int rx = 0, ry = 0;
  unsigned root_w = 0, root_h = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, connection_->root(), &root_return, &rx, &ry, &root_w, &root_h, &border, &depth)) {
    return std::nullopt;
  }
  return Area{monitor->x, monitor->y, monitor->w, monitor->h, root_w, root_h};
}

std::optional<GrabSize> X11Grabber::grab(DisplayId display, std::vector<uint8_t>& out) {
  staged_.clear();
  if (!connect()) return std::nullopt;
  const std::optional<Area> a = area(display);
  if (!a) return std::nullopt;
  if (damage_) damage_->drop();
  // Only the part of the monitor inside the root window can be read; the
  // rest stays black.
  const int64_t x0 = std::max<int64_t>(a->x0, 0), y0 = std::max<int64_t>(a->y0, 0);
  const int64_t x1 = std::min<int64_t>(int64_t{a->x0} + a->w, a->root_w);
  const int64_t y1 = std::min<int64_t>(int64_t{a->y0} + a->h, a->root_h);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  const uint32_t w = static_cast<uint32_t>(x1 - x0), h = static_cast<uint32_t>(y1 - y0);

  reserve_shm(shm_room(w, h));
  Staged part;
  if (!read(static_cast<int>(x0), static_cast<int>(y0), w, h, 0, part)) return std::nullopt;
  const size_t stride = size_t{a->w} * 4;
  out.resize(stride * a->h);
  if (w != a->w || h != a->h) std::fill(out.begin(), out.end(), uint8_t{0});
  copy_bgrx(*part.image, w, h, out.data() + size_t(y0 - a->y0) * stride + size_t(x0 - a->x0) * 4, stride);
  return GrabSize{a->w, a->h};
}

bool X11Grabber::read_rects(DisplayId display, GrabSize size, std::span<const PixelRect> rects) {
  staged_.clear();
  if (!damage_ || !connection_) return false;
  const std::optional<Area> a = area(display);
  if (!a || a->w != size.width || a->h != size.height) return false;
  struct Part {
    int x, y;  // root coordinates
    uint32_t w, h;
    size_t at, room;
  };
  std::vector<Part> parts;
  size_t room = 0;
  const size_t stride = size_t{a->w} * 4;
  // Unchanged pixels read along are the same as the ones held.
  for (const PixelRect& rect : merge_reads(rects)) {
    const PixelRect r = clip(rect, a->w, a->h);
    // Root coordinates of the part that lies on the root window.
    const int64_t x0 = std::max<int64_t>(int64_t{a->x0} + r.x, 0), y0 = std::max<int64_t>(int64_t{a->y0} + r.y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t{a->x0} + r.x + r.w, a->root_w);
    const int64_t y1 = std::min<int64_t>(int64_t{a->y0} + r.y + r.h, a->root_h);
    if (x1 <= x0 || y1 <= y0) continue;
    const uint32_t w = uint32_t(x1 - x0), h = uint32_t(y1 - y0);
    parts.push_back({int(x0), int(y0), w, h, size_t(y0 - a->y0) * stride + size_t(x0 - a->x0) * 4, room});
    room += shm_room(w, h);
  }
  // Parts that add up to more than two whole images: cheaper read whole.
  if (room > 2 * shm_room(a->w, a->h)) return false;
  reserve_shm(room);
  staged_.resize(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    staged_[i].at = part.at;
    if (!read(part.x, part.y, part.w, part.h, part.room, staged_[i])) {
      staged_.clear();
      return false;
    }
  }
  staged_stride_ = stride;
  staged_bytes_ = stride * a->h;
  return true;
}

void X11Grabber::place_rects(std::span<uint8_t> image) {
  if (image.size() >= staged_bytes_) {
    for (const Staged& part : staged_) copy_bgrx(*part.image, part.w, part.h, image.data() + part.at, staged_stride_);
  }
  staged_.clear();
}

void X11Grabber::changes(DisplayId display, Damage& changes, bool wait) {
  if (!connect() || !damage_) {
    changes.set_whole();
    return;
  }
  Display* d = connection_->display();
  const int notify = damage_->event_base + XDamageNotify;
  for (;;) {
    // XPending flushes our requests and reads what the server sent.
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == notify) damage_->notified = true;
    }
    if (damage_->notified || !wait) break;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      changes.set_whole();
      return;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof count);
      break;
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // The server went away: the grab fails and the loop retries.
      changes.set_whole();
      return;
    }
  }
  if (!damage_->notified) return;
  const std::optional<Area> a = area(display);
  if (!a) {
    damage_->drop();
    changes.set_whole();
    return;
  }
  damage_->take([&](const XRectangle& r) {
    // Root coordinates to the monitor's pixels, cut to the monitor.
    const int64_t x0 = std::max<int64_t>(int64_t{r.x} - a->x0, 0), y0 = std::max<int64_t>(int64_t{r.y} - a->y0, 0);
    const int64_t x1 = std::min<int64_t>(int64_t{r.x} + r.width - a->x0, a->w);
    const int64_t y1 = std::min<int64_t>(int64_t{r.y} + r.height - a->y0, a->h);
    if (x1 > x0 && y1 > y0) changes.add({uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0)});
  });
}

void X11Grabber::reserve_shm(size_t bytes) {
  if (!options_.use_shm || !connection_->has_shm() || shm_failed_) return;
  if (shm_ && shm_->bytes >= bytes) return;
  shm_.reset();
  shm_ = ShmSegment::create(connection_->display(), std::max<size_t>(bytes, 64));
  // No shared memory with this server (another host, or refused): XGetImage
  // from now on.
  if (!shm_) shm_failed_ = true;
}

bool X11Grabber::read(int x, int y, uint32_t w, uint32_t h, size_t offset, Staged& part) {
  Display* d = connection_->display();
  part.image.reset();
  part.w = w;
  part.h = h;
  if (shm_) {
    const int screen = DefaultScreen(d);
    XImagePtr image(XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                                    ZPixmap, nullptr, &shm_->info, w, h));
    if (image && offset + size_t(image->bytes_per_line) * h <= shm_->bytes) {
      image->data = shm_->info.shmaddr + offset;
      x11::ErrorTrap trap(d);
      if (XShmGetImage(d, connection_->root(), image.get(), x, y, AllPlanes) != 0 && !trap.failed()) {
        part.image = std::move(image);
        last_method_ = Method::shm;
        return true;
      }
    }
  }
  x11::ErrorTrap trap(d);
  XImagePtr image(XGetImage(d, connection_->root(), x, y, w, h, AllPlanes, ZPixmap));
  if (!image || trap.failed()) return false;
  part.image = std::move(image);
  last_method_ = Method::get_image;
  return true;
}

X11CaptureBackend::X11CaptureBackend(std::string display_name, X11GrabOptions options)
    : display_name_(std::move(display_name)),
      options_(options),
      displays_(display_name_.empty() ? nullptr : display_name_.c_str()),
      clock_(steady_clock()) {}

std::unique_ptr<Grabber> X11CaptureBackend::open_grabber() {
  return std::make_unique<X11Grabber>(display_name_, options_);
}

}  // namespace palomir::capture
