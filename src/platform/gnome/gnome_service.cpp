#include "platform/gnome/gnome_service.h"

#include <QDBusConnectionInterface>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/gnome/dbus_wait.h"
#include "platform/gnome/display_config.h"
#include "platform/gnome/remote_session.h"
#include "platform/pipewire/stream_consumer.h"

namespace palomir::platform::gnome {

namespace {
const QString kScreenCast = "org.gnome.Mutter.ScreenCast";
const QString kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
const QString kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
const char* const kNoMutter = "이 데스크톱의 화면 공유 서비스(mutter)를 찾지 못했습니다.";
const char* const kShareFailed = "화면 공유를 시작하지 못했습니다.";
const char* const kShareEnded = "화면 공유가 끝났습니다.";
constexpr auto kFirstImage = std::chrono::seconds(5);
constexpr uint32_t kBand = 64;  // rows compared together when mutter sends no damage
}  // namespace

// A thread with a Qt event loop of its own: mutter's signals reach objects
// made here, and waits for them run its events without holding up the UI.
class ServiceThread : public QThread {
 public:
  ServiceThread() {
    setObjectName("gnome");
    start();
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return context_ != nullptr; });
  }
  ~ServiceThread() override {
    quit();
    wait();
  }
  // Runs `fn` on this thread and waits for it.
  void run(const std::function<void()>& fn) {
    if (QThread::currentThread() == this) {
      fn();
      return;
    }
    QMetaObject::invokeMethod(context_, fn, Qt::BlockingQueuedConnection);
  }

 protected:
  void run() override {
    QObject context;
    {
      std::lock_guard lock(mutex_);
      context_ = &context;
    }
    ready_.notify_all();
    exec();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  QObject* context_ = nullptr;
};

struct Share::Consumer {
  std::unique_ptr<pipewire::StreamConsumer> stream;
};

struct GnomeService::Watch {
  std::unique_ptr<DisplayConfig> config;
};

namespace {

// Copies `rect` of a PipeWire frame into the stored image with the skip byte
// cleared, as a whole grab renders it.
void copy_rect(const pipewire::Frame& f, std::vector<uint8_t>& image, uint32_t x0, uint32_t y0, uint32_t w,
               uint32_t h) {
  const size_t row_bytes = size_t{static_cast<uint32_t>(f.width)} * 4;
  for (uint32_t y = y0; y < y0 + h; ++y) {
    const uint8_t* src = f.pixels + size_t{y} * f.stride + size_t{x0} * 4;
    uint8_t* dst = image.data() + y * row_bytes + size_t{x0} * 4;
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t pixel;
      std::memcpy(&pixel, src + 4 * x, 4);
      pixel &= 0x00ffffffu;
      std::memcpy(dst + 4 * x, &pixel, 4);
    }
  }
}

// Where a frame without the compositor's damage differs from the image, in
// bands of rows: each band's changed columns, as one rectangle.
void diff_into(const pipewire::Frame& f, const std::vector<uint8_t>& image, capture::Damage& damage) {
  const uint32_t width = static_cast<uint32_t>(f.width), height = static_cast<uint32_t>(f.height);
  const size_t row_bytes = size_t{width} * 4;
  for (uint32_t band = 0; band < height; band += kBand) {
    uint32_t left = width, right = 0;
    const uint32_t end = std::min(height, band + kBand);
    for (uint32_t y = band; y < end; ++y) {
      const uint8_t* src = f.pixels + size_t{y} * f.stride;
      const uint8_t* old = image.data() + y * row_bytes;
      for (uint32_t x = 0; x < width; ++x) {
        if (x >= left && x < right) {  // already inside the band's span
          x = right - 1;
          continue;
        }
        if ((src[4 * x] != old[4 * x]) | (src[4 * x + 1] != old[4 * x + 1]) | (src[4 * x + 2] != old[4 * x + 2])) {
          left = std::min(left, x);
          right = std::max(right, x + 1);
        }
      }
    }
    if (right > left) damage.add({left, band, right - left, end - band});
  }
}

void store_frame(ShareFrames& s, const pipewire::Frame& f) {
  if (f.width <= 0 || f.height <= 0 || f.pixels == nullptr || f.stride < f.width * 4) return;
  const uint32_t width = static_cast<uint32_t>(f.width), height = static_cast<uint32_t>(f.height);
  std::lock_guard lock(s.mutex);
  if (s.width != width || s.height != height || s.image.empty()) {
    s.width = width;
    s.height = height;
    s.image.assign(size_t{width} * 4 * height, 0);
    copy_rect(f, s.image, 0, 0, width, height);
    s.pending.set_whole();
  } else if (f.damage_from_compositor) {
    for (const auto& r : f.damage) {
      const capture::PixelRect rect{static_cast<uint32_t>(r.x), static_cast<uint32_t>(r.y),
                                    static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height)};
      copy_rect(f, s.image, rect.x, rect.y, rect.w, rect.h);
      s.pending.add(rect);
    }
  } else {
    capture::Damage changed;
    diff_into(f, s.image, changed);
    if (changed.empty()) return;  // a frame that repeats the last one
    if (changed.whole()) {
      copy_rect(f, s.image, 0, 0, width, height);
    } else {
      for (const auto& r : changed.rects()) copy_rect(f, s.image, r.x, r.y, r.w, r.h);
    }
    for (const auto& r : changed.rects()) s.pending.add(r);
    if (changed.whole()) s.pending.set_whole();
  }
  ++s.count;
  s.changed.notify_all();
}

}  // namespace

StreamPoint to_stream(double x, double y, const Monitor& m, uint32_t stream_width, uint32_t stream_height) {
  if (std::isnan(x)) x = 0;
  if (std::isnan(y)) y = 0;
  const double sx = m.width > 0 ? double(stream_width) / m.width : 1;
  const double sy = m.height > 0 ? double(stream_height) / m.height : 1;
  const double max_x = stream_width > 0 ? stream_width - 1 : 0;
  const double max_y = stream_height > 0 ? stream_height - 1 : 0;
  return {std::clamp(x * sx, 0.0, max_x), std::clamp(y * sy, 0.0, max_y)};
}

// ---- Share ----

Share::Share(std::shared_ptr<ServiceThread> thread, std::string connector)
    : thread_(std::move(thread)), connector_(std::move(connector)) {}

Share::~Share() {
  // The consumer first (it joins PipeWire's thread that writes frames_),
  // then both mutter sessions.
  consumer_.reset();
  if (session_) session_->stop();
  session_.reset();
}

void Share::end(const std::string& why) {
  {
    std::lock_guard lock(frames_.mutex);
    if (frames_.ended) return;
    frames_.ended = why;
  }
  frames_.changed.notify_all();
}

Result<void> Share::on_thread(const std::function<Result<void>(RemoteSession&)>& call) {
  Result<void> result = fail(kShareEnded);
  thread_->run([&] {
    if (session_ && !session_->closed()) result = call(*session_);
  });
  return result;
}

Result<void> Share::pointer_motion(double x, double y) {
  return on_thread([&](RemoteSession& s) { return s.pointer_motion(x, y); });
}
Result<void> Share::pointer_button(uint32_t button, bool pressed) {
  return on_thread([&](RemoteSession& s) { return s.pointer_button(button, pressed); });
}
Result<void> Share::pointer_axis_discrete(bool horizontal, int steps) {
  return on_thread([&](RemoteSession& s) {
    return s.pointer_axis_discrete(horizontal ? Axis::horizontal : Axis::vertical, steps);
  });
}
Result<void> Share::key_code(uint32_t code, bool pressed) {
  return on_thread([&](RemoteSession& s) { return s.key_code(code, pressed); });
}
Result<void> Share::key_sym(uint32_t sym, bool pressed) {
  return on_thread([&](RemoteSession& s) { return s.key_sym(sym, pressed); });
}

// ---- GnomeService ----

Result<std::shared_ptr<GnomeService>> GnomeService::start(Options options) {
  std::shared_ptr<GnomeService> service(new GnomeService());
  service->bus_ = options.bus ? *options.bus : QDBusConnection::sessionBus();
  service->pipewire_remote_ = std::move(options.pipewire_remote);
  if (!service->bus_.isConnected()) return fail(kNoMutter);
  for (const QString& name : {kScreenCast, kRemoteDesktop, kDisplayConfig}) {
    auto registered = service->bus_.interface()->isServiceRegistered(name);
    if (!registered.isValid() || !registered.value()) return fail(kNoMutter);
  }
  service->thread_ = std::make_shared<ServiceThread>();
  Result<void> opened;
  GnomeService* self = service.get();
  service->thread_->run([&] {
    auto config = DisplayConfig::open(self->bus_);
    if (!config) {
      opened = fail(config.error());
      return;
    }
    self->watch_ = std::make_unique<Watch>();
    self->watch_->config = std::move(*config);
    self->watch_->config->on_changed([self] { self->refresh_monitors(); });
    self->refresh_monitors();
  });
  if (!opened) return fail(opened.error());
  return service;
}

GnomeService::~GnomeService() {
  if (thread_) thread_->run([&] { watch_.reset(); });
}

void GnomeService::refresh_monitors() {
  auto read = watch_->config->monitors();
  if (!read) {
    std::fprintf(stderr, "capture error: %s\n", read.error().c_str());
    return;
  }
  std::lock_guard lock(mutex_);
  monitors_ = std::move(*read);
  for (const auto& m : monitors_)
    if (!ids_.contains(m.connector)) ids_.emplace(m.connector, static_cast<uint32_t>(ids_.size() + 1));
}

std::vector<Monitor> GnomeService::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

uint32_t GnomeService::id_for(const std::string& connector) {
  std::lock_guard lock(mutex_);
  auto [it, added] = ids_.try_emplace(connector, static_cast<uint32_t>(ids_.size() + 1));
  return it->second;
}

std::optional<Monitor> GnomeService::monitor_by_id(uint32_t id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [connector, number] : ids_) {
    if (number != id) continue;
    for (const auto& m : monitors_)
      if (m.connector == connector) return m;
  }
  return std::nullopt;
}

std::shared_ptr<Share> GnomeService::current_share() const {
  std::lock_guard lock(mutex_);
  return current_.lock();
}

Result<std::shared_ptr<Share>> GnomeService::open_share(const std::string& connector) {
  std::lock_guard opening(open_mutex_);
  if (auto running = current_share(); running && running->connector() == connector) {
    std::lock_guard lock(running->frames_.mutex);
    if (!running->frames_.ended) return running;
  }
  // The session and its signals belong to the service thread: made there and
  // dropped there.
  std::shared_ptr<ServiceThread> thread = thread_;
  std::shared_ptr<Share> share(new Share(thread, connector), [thread](Share* s) { thread->run([s] { delete s; }); });
  Result<void> started;
  thread_->run([&] {
    auto session = RemoteSession::start(bus_, connector, CursorMode::hidden);
    if (!session) {
      started = fail(session.error());
      return;
    }
    share->session_ = std::move(*session);
    Share* raw = share.get();
    share->session_->on_closed([raw] { raw->end("mutter가 화면 공유 세션을 닫았습니다"); });
    pipewire::Callbacks callbacks;
    callbacks.on_frame = [raw](const pipewire::Frame& f) { store_frame(raw->frames_, f); };
    callbacks.on_end = [raw](const std::string& why) {
      std::fprintf(stderr, "capture error: %s\n", why.c_str());
      raw->end(why);
    };
    auto consumer = pipewire::StreamConsumer::open(share->session_->node_id(), std::move(callbacks), pipewire_remote_);
    if (!consumer) {
      started = fail(consumer.error());
      return;
    }
    share->consumer_ = std::make_unique<Share::Consumer>();
    share->consumer_->stream = std::move(*consumer);
  });
  if (!started) return fail(started.error());
  {
    std::unique_lock lock(share->frames_.mutex);
    if (!share->frames_.changed.wait_for(lock, kFirstImage,
                                         [&] { return share->frames_.count > 0 || share->frames_.ended; }) ||
        share->frames_.ended) {
      std::fprintf(stderr, "capture error: no image from mutter's stream of %s\n", connector.c_str());
      lock.unlock();
      return fail(kShareFailed);
    }
  }
  std::lock_guard lock(mutex_);
  current_ = share;
  return share;
}

std::optional<ShareMonitor> GnomeService::share_monitor(capture::DisplayId display) const {
  const std::optional<Monitor> m = monitor_by_id(display);
  if (!m) return std::nullopt;
  return ShareMonitor{m->connector, static_cast<uint32_t>(m->width), static_cast<uint32_t>(m->height)};
}

Result<std::shared_ptr<FrameSource>> GnomeService::open_frames(const std::string& connector) {
  auto share = open_share(connector);
  if (!share) return fail(share.error());
  return std::shared_ptr<FrameSource>(*share);
}

bool GnomeService::screen_cast_reachable() const {
  auto r = bus_.interface()->isServiceRegistered(kScreenCast);
  return r.isValid() && r.value();
}

bool GnomeService::remote_desktop_reachable() const {
  auto r = bus_.interface()->isServiceRegistered(kRemoteDesktop);
  return r.isValid() && r.value();
}

}  // namespace palomir::platform::gnome
