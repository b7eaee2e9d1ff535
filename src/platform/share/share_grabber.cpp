#include "platform/share/share_grabber.h"

#include <cstring>

namespace palomir::platform {

using capture::DisplayId;
using capture::PixelRect;

namespace {

class ShareGrabber : public capture::Grabber {
 public:
  explicit ShareGrabber(std::shared_ptr<ShareProvider> provider) : service_(std::move(provider)) {}

  std::optional<capture::GrabSize> grab(DisplayId display, std::vector<uint8_t>& out) override {
    const std::optional<ShareMonitor> monitor = service_->share_monitor(display);
    if (!monitor) return std::nullopt;
    FrameSource* share = ensure(*monitor);
    if (share == nullptr) return std::nullopt;
    const capture::GrabSize size{static_cast<uint32_t>(monitor->width), static_cast<uint32_t>(monitor->height)};
    if (size.width == 0 || size.height == 0) {
      out.clear();
      return size;
    }
    ShareFrames& f = share->frames();
    std::lock_guard lock(f.mutex);
    if (f.ended) {
      lost_ = *f.ended;
      return std::nullopt;
    }
    capture::render_bgrx(f.image, f.width, f.height, size_t{f.width} * 4, size.width, size.height, out);
    // The image holds every change so far.
    f.pending.clear();
    return size;
  }

  void changes(DisplayId display, capture::Damage& changes, bool wait) override {
    const std::optional<ShareMonitor> monitor = service_->share_monitor(display);
    FrameSource* share = monitor ? ensure(*monitor) : nullptr;
    if (share == nullptr) {
      changes.set_whole();
      return;
    }
    ShareFrames& f = share->frames();
    std::unique_lock lock(f.mutex);
    if (wait) f.changed.wait(lock, [&] { return !f.pending.empty() || f.interrupted || f.ended; });
    f.interrupted = false;
    if (f.ended) {
      changes.set_whole();
      return;
    }
    // Damage is in the stream's pixels; where they are not the monitor's
    // points, say "everything" and let the whole grab scale.
    if (f.pending.whole() || f.width != uint32_t(monitor->width) || f.height != uint32_t(monitor->height)) {
      if (!f.pending.empty()) changes.set_whole();
    } else {
      for (const PixelRect& r : f.pending.rects()) changes.add(r);
    }
    f.pending.clear();
  }

  bool read_rects(DisplayId display, capture::GrabSize size, std::span<const PixelRect> rects) override {
    read_.clear();
    const std::optional<ShareMonitor> monitor = service_->share_monitor(display);
    if (!monitor || share_ == nullptr || share_->connector() != monitor->connector) return false;
    ShareFrames& f = share_->frames();
    std::lock_guard lock(f.mutex);
    if (f.ended || f.width != size.width || f.height != size.height || f.width != uint32_t(monitor->width) ||
        f.height != uint32_t(monitor->height))
      return false;
    for (const PixelRect& r : rects) {
      if (uint64_t{r.x} + r.w > size.width || uint64_t{r.y} + r.h > size.height) return false;
      Piece piece{r, {}};
      piece.bytes.resize(size_t{r.w} * 4 * r.h);
      for (uint32_t y = 0; y < r.h; ++y)
        std::memcpy(piece.bytes.data() + size_t{y} * r.w * 4, f.image.data() + (size_t{r.y} + y) * f.width * 4 + size_t{r.x} * 4,
                    size_t{r.w} * 4);
      read_.push_back(std::move(piece));
    }
    read_width_ = size.width;
    return true;
  }

  void place_rects(std::span<uint8_t> image) override {
    for (const Piece& p : read_)
      for (uint32_t y = 0; y < p.rect.h; ++y)
        std::memcpy(image.data() + (size_t{p.rect.y} + y) * read_width_ * 4 + size_t{p.rect.x} * 4,
                    p.bytes.data() + size_t{y} * p.rect.w * 4, size_t{p.rect.w} * 4);
    read_.clear();
  }

  void interrupt() override {
    std::shared_ptr<FrameSource> share;
    {
      std::lock_guard lock(mutex_);
      share = share_;
      if (!share) interrupted_ = true;
    }
    if (share) {
      {
        std::lock_guard lock(share->frames().mutex);
        share->frames().interrupted = true;
      }
      share->frames().changed.notify_all();
    }
  }

  std::optional<std::string> lost() override {
    if (lost_.empty()) return std::nullopt;
    return lost_;
  }

 private:
  struct Piece {
    PixelRect rect;
    std::vector<uint8_t> bytes;
  };

  // The share of `monitor`, opened on first use.
  FrameSource* ensure(const ShareMonitor& monitor) {
    if (share_ && share_->connector() == monitor.connector) return share_.get();
    auto opened = service_->open_frames(monitor.connector);
    if (!opened) {
      lost_ = opened.error();
      return nullptr;
    }
    bool interrupted;
    {
      std::lock_guard lock(mutex_);
      share_ = std::move(*opened);
      interrupted = interrupted_;
      interrupted_ = false;
    }
    if (interrupted) interrupt();
    return share_.get();
  }

  std::shared_ptr<ShareProvider> service_;
  std::mutex mutex_;  // share_ against interrupt()
  std::shared_ptr<FrameSource> share_;
  bool interrupted_ = false;  // asked before any share existed
  std::string lost_;
  std::vector<Piece> read_;
  uint32_t read_width_ = 0;
};

}  // namespace

std::unique_ptr<capture::Grabber> make_share_grabber(std::shared_ptr<ShareProvider> provider) {
  return std::make_unique<ShareGrabber>(std::move(provider));
}

}  // namespace palomir::platform
