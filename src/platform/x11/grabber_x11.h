#pragma once
// Capture on X11: a monitor is its RandR rectangle of the root window, read
// through MIT-SHM, or with XGetImage where shared memory is unavailable.
// Points equal pixels here, so the image is taken at its own size. Where the
// server has DAMAGE (with XFixes regions), the root window's damage, which
// covers every window on it, the agent's own included, tells what changed.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/x11/displays_x11.h"
#include "capture/grabber.h"

// Xlib stays out of this header: its macros clash with Qt's.
namespace palomir::x11 {
class Connection;
}

namespace palomir::capture {

struct X11GrabOptions {
  bool use_shm = true;     // false: always XGetImage
  bool use_damage = true;  // false: report every change as "everything"
};

class X11Grabber : public Grabber {
 public:
  enum class Method { none, shm, get_image };

  // `display_name` empty: $DISPLAY. The connection is opened on first use
  // (and again after it could not be), on the grabbing thread.
  X11Grabber(std::string display_name, X11GrabOptions options = {});
  ~X11Grabber() override;
  std::optional<GrabSize> grab(DisplayId display, std::vector<uint8_t>& out) override;
  void changes(DisplayId display, Damage& changes, bool wait) override;
  bool read_rects(DisplayId display, GrabSize size, std::span<const PixelRect> rects) override;
  void place_rects(std::span<uint8_t> image) override;
  void interrupt() override;

  // How the last successful grab read the screen.
  Method last_method() const { return last_method_; }
  // Whether changes come from the server's damage reports (after the first
  // grab or changes() call).
  bool tracks_damage() const { return damage_ != nullptr; }

 private:
  struct ShmSegment;
  struct DamageWatch;
  struct Staged;
  struct Area {
    int x0, y0;        // the monitor's origin in root coordinates
    uint32_t w, h;     // its size
    uint32_t root_w, root_h;
  };
  bool connect();
  std::optional<Area> area(DisplayId display);
  // Makes the shared segment hold at least `bytes` where shared memory is
  // used; without a segment, reads go through XGetImage.
  void reserve_shm(size_t bytes);
  // Reads w x h of the root at (x, y) into `part`: into the shared segment
  // at `offset` where there is one, else into an image of its own.
  bool read(int x, int y, uint32_t w, uint32_t h, size_t offset, Staged& part);

  std::string display_name_;
  X11GrabOptions options_;
  std::unique_ptr<x11::Connection> connection_;
  std::unique_ptr<ShmSegment> shm_;       // released before the connection closes
  std::unique_ptr<DamageWatch> damage_;  // likewise
  std::vector<Staged> staged_;           // read by read_rects(), waiting for place_rects()
  size_t staged_stride_ = 0, staged_bytes_ = 0;
  int wake_fd_ = -1;                     // eventfd: interrupt() writes, changes() waits on it
  bool shm_failed_ = false;
  Method last_method_ = Method::none;
};

class X11CaptureBackend : public CaptureBackend {
 public:
  explicit X11CaptureBackend(std::string display_name = {}, X11GrabOptions options = {});
  DisplayService& displays() override { return displays_; }
  std::unique_ptr<Grabber> open_grabber() override;
  Clock& clock() override { return *clock_; }

 private:
  std::string display_name_;
  X11GrabOptions options_;
  X11Displays displays_;  // serialises its own connection: safe from any thread
  std::shared_ptr<Clock> clock_;
};

}  // namespace palomir::capture
