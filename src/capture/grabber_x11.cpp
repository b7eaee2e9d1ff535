#include "capture/grabber_x11.h"

#include "x11/connection.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cstring>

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

}  // namespace

// One shared-memory image, kept while the grabbed size stays the same.
struct X11Grabber::ShmImage {
  Display* display = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo info{};
  bool attached = false;
  uint32_t width = 0, height = 0;

  ShmImage() { info.shmid = -1; }
  ~ShmImage() {
    if (attached) {
      XShmDetach(display, &info);
      XSync(display, False);
    }
    if (image != nullptr) XDestroyImage(image);  // frees the struct only
    if (info.shmaddr != nullptr) shmdt(info.shmaddr);
  }
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  static std::unique_ptr<ShmImage> create(Display* d, uint32_t w, uint32_t h) {
    auto s = std::make_unique<ShmImage>();
    s->display = d;
    s->width = w;
    s->height = h;
    const int screen = DefaultScreen(d);
    s->image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                               ZPixmap, nullptr, &s->info, w, h);
    if (s->image == nullptr) return nullptr;
    const size_t bytes = size_t(s->image->bytes_per_line) * size_t(s->image->height);
    s->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (s->info.shmid < 0) return nullptr;
    void* address = shmat(s->info.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(s->info.shmid, IPC_RMID, nullptr);
      return nullptr;
    }
    s->info.shmaddr = s->image->data = static_cast<char*>(address);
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

X11Grabber::X11Grabber(std::string display_name, DisplayService& displays, X11GrabOptions options)
    : display_name_(std::move(display_name)), displays_(displays), options_(options) {}

X11Grabber::~X11Grabber() = default;

std::optional<GrabSize> X11Grabber::grab(DisplayId display, std::vector<uint8_t>& out) {
  if (!connection_) {
    connection_ = x11::Connection::open(display_name_.empty() ? nullptr : display_name_.c_str());
    if (!connection_) return std::nullopt;
  }
  const DisplayBounds bounds = displays_.bounds(display);
  const GrabSize size{to_size(bounds.width), to_size(bounds.height)};
  // RandR reports a monitor that has gone away as an empty rectangle.
  if (size.width == 0 || size.height == 0) return std::nullopt;
  const x11::Point origin = connection_->to_root({to_coordinate(bounds.x), to_coordinate(bounds.y)});

  Display* d = connection_->display();
  ::Window root_return = 0;
  int rx = 0, ry = 0;
  unsigned root_w = 0, root_h = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, connection_->root(), &root_return, &rx, &ry, &root_w, &root_h, &border, &depth)) {
    return std::nullopt;
  }
  // Only the part of the monitor inside the root window can be read; the
  // rest stays black.
  const int64_t x0 = std::max<int64_t>(origin.x, 0), y0 = std::max<int64_t>(origin.y, 0);
  const int64_t x1 = std::min<int64_t>(int64_t{origin.x} + size.width, root_w);
  const int64_t y1 = std::min<int64_t>(int64_t{origin.y} + size.height, root_h);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  const uint32_t w = static_cast<uint32_t>(x1 - x0), h = static_cast<uint32_t>(y1 - y0);

  const size_t stride = size_t{size.width} * 4;
  out.resize(stride * size.height);
  if (w != size.width || h != size.height) std::fill(out.begin(), out.end(), uint8_t{0});
  uint8_t* dst = out.data() + size_t(y0 - origin.y) * stride + size_t(x0 - origin.x) * 4;
  const int x = static_cast<int>(x0), y = static_cast<int>(y0);

  if (options_.use_shm && connection_->has_shm() && !shm_failed_) {
    if (read_shm(x, y, w, h, dst, stride)) {
      last_method_ = Method::shm;
      return size;
    }
  }
  if (read_get_image(x, y, w, h, dst, stride)) {
    last_method_ = Method::get_image;
    return size;
  }
  return std::nullopt;
}

bool X11Grabber::read_shm(int x, int y, uint32_t w, uint32_t h, uint8_t* dst, size_t dst_stride) {
  Display* d = connection_->display();
  if (!shm_ || shm_->width != w || shm_->height != h) {
    shm_.reset();
    shm_ = ShmImage::create(d, w, h);
    if (!shm_) {
      // No shared memory with this server (another host, or refused):
      // XGetImage from now on.
      shm_failed_ = true;
      return false;
    }
  }
  bool ok = false;
  {
    x11::ErrorTrap trap(d);
    ok = XShmGetImage(d, connection_->root(), shm_->image, x, y, AllPlanes) != 0 && !trap.failed();
  }
  if (!ok) return false;
  copy_bgrx(*shm_->image, w, h, dst, dst_stride);
  return true;
}

bool X11Grabber::read_get_image(int x, int y, uint32_t w, uint32_t h, uint8_t* dst, size_t dst_stride) {
  Display* d = connection_->display();
  XImagePtr image;
  {
    x11::ErrorTrap trap(d);
    image.reset(XGetImage(d, connection_->root(), x, y, w, h, AllPlanes, ZPixmap));
    if (trap.failed()) image.reset();
  }
  if (!image) return false;
  copy_bgrx(*image, w, h, dst, dst_stride);
  return true;
}

X11CaptureBackend::X11CaptureBackend(std::string display_name, X11GrabOptions options)
    : display_name_(std::move(display_name)),
      options_(options),
      displays_(display_name_.empty() ? nullptr : display_name_.c_str()),
      clock_(steady_clock()) {}

std::unique_ptr<Grabber> X11CaptureBackend::open_grabber() {
  return std::make_unique<X11Grabber>(display_name_, displays_, options_);
}

}  // namespace palomir::capture
