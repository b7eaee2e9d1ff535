#include "platform/pipewire/stream_consumer.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

namespace palomir::platform::pipewire {

namespace {

const char* const kOpenFailed = "화면 영상을 받지 못했습니다.";
constexpr int kMaxDamageRegions = 32;

void init_pipewire_once() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

std::vector<Rect> clip_damage(const std::vector<Rect>& regions, int width, int height) {
  std::vector<Rect> out;
  for (const auto& r : regions) {
    const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const int x1 = std::min(r.x + r.width, width), y1 = std::min(r.y + r.height, height);
    if (x1 > x0 && y1 > y0) out.push_back({x0, y0, x1 - x0, y1 - y0});
  }
  if (out.empty() && regions.empty()) out.push_back({0, 0, width, height});
  return out;
}

struct StreamConsumer::Impl {
  Callbacks callbacks;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  pw_registry* registry = nullptr;
  uint32_t node_id = 0;
  bool node_seen = false;
  int sync_seq = -1;
  spa_hook registry_listener{};
  spa_hook core_listener{};
  spa_hook stream_listener{};
  spa_video_info_raw format{};
  bool have_format = false;
  uint64_t sequence = 0;
  std::atomic<bool> ended{false};

  void end(const std::string& why) {
    if (ended.exchange(true)) return;
    fprintf(stderr, "capture error: %s\n", why.c_str());
    if (callbacks.on_end) callbacks.on_end(why);
  }

  ~Impl() {
    // A stop of our own is no end to report.
    ended.store(true);
    if (loop) pw_thread_loop_stop(loop);
    if (stream) pw_stream_destroy(stream);
    if (registry) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
  }
};

namespace {

using Impl = StreamConsumer::Impl;

// The registry lists every global before the reply to our first sync: a
// node not among them is not there to be read.
void on_core_done(void* data, uint32_t id, int seq) {
  auto* self = static_cast<Impl*>(data);
  if (id == PW_ID_CORE && seq == self->sync_seq && !self->node_seen)
    self->end("PipeWire: no node " + std::to_string(self->node_id));
}

void on_core_error(void* data, uint32_t id, int seq, int res, const char* message) {
  auto* self = static_cast<Impl*>(data);
  // Errors of the core itself mean the daemon went away (EPIPE) or refused us.
  if (id == PW_ID_CORE) self->end(std::string("PipeWire: ") + (message ? message : spa_strerror(res)));
}

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.done = on_core_done;
  e.error = on_core_error;
  return e;
}();

// The producer's node leaving the graph ends the stream; PipeWire itself
// only pauses it.
void on_global(void* data, uint32_t id, uint32_t, const char*, uint32_t, const spa_dict*) {
  auto* self = static_cast<Impl*>(data);
  if (id == self->node_id) self->node_seen = true;
}

void on_global_remove(void* data, uint32_t id) {
  auto* self = static_cast<Impl*>(data);
  if (id == self->node_id) self->end("PipeWire: the screen cast's node went away");
}

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = on_global;
  e.global_remove = on_global_remove;
  return e;
}();

void on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
  auto* self = static_cast<Impl*>(data);
  if (state == PW_STREAM_STATE_ERROR) {
    self->end(std::string("PipeWire stream: ") + (error ? error : "error"));
  } else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED) {
    self->end("PipeWire stream: the screen cast ended");
  }
}

void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<Impl*>(data);
  if (id != SPA_PARAM_Format || !param) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  if (info.format != SPA_VIDEO_FORMAT_BGRx && info.format != SPA_VIDEO_FORMAT_BGRA) {
    self->end("PipeWire stream: unexpected pixel format");
    return;
  }
  self->format = info;
  self->have_format = true;

  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  const int stride = static_cast<int>(info.size.width) * 4;
  const spa_pod* params[3];
  // Shared memory only: these are the buffers a software-rendered
  // compositor gives, and the only ones we can read without a GPU.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
      SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 16),
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
      SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * static_cast<int>(info.size.height)),
      SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
      SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
      SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
      SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
      SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * kMaxDamageRegions,
                                                    sizeof(spa_meta_region) * 1,
                                                    sizeof(spa_meta_region) * kMaxDamageRegions)));
  pw_stream_update_params(self->stream, params, 3);
}

void on_process(void* data) {
  auto* self = static_cast<Impl*>(data);
  // Only the newest image matters: give back the older ones unread.
  pw_buffer* newest = nullptr;
  while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
    if (newest) pw_stream_queue_buffer(self->stream, newest);
    newest = b;
  }
  if (!newest) return;
  spa_buffer* buf = newest->buffer;
  const spa_data& d = buf->datas[0];
  auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
  const bool corrupted = header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED);
  // Empty chunks carry only metadata (mutter sends them when nothing but the
  // cursor moved); nothing to show.
  if (!self->have_format || corrupted || !d.data || !d.chunk || d.chunk->size == 0) {
    pw_stream_queue_buffer(self->stream, newest);
    return;
  }
  Frame frame;
  frame.width = static_cast<int>(self->format.size.width);
  frame.height = static_cast<int>(self->format.size.height);
  frame.stride = d.chunk->stride > 0 ? d.chunk->stride : frame.width * 4;
  frame.format = self->format.format == SPA_VIDEO_FORMAT_BGRA ? PixelFormat::bgra : PixelFormat::bgrx;
  frame.pixels = static_cast<const uint8_t*>(d.data) + d.chunk->offset;
  if (static_cast<uint64_t>(frame.stride) * frame.height > d.chunk->size ||
      static_cast<uint64_t>(d.chunk->offset) + d.chunk->size > d.maxsize) {
    pw_stream_queue_buffer(self->stream, newest);
    return;
  }
  std::vector<Rect> regions;
  if (auto* meta = spa_buffer_find_meta(buf, SPA_META_VideoDamage)) {
    frame.damage_from_compositor = true;
    spa_meta_region* region;
    spa_meta_for_each(region, meta) {
      if (!spa_meta_region_is_valid(region)) break;
      regions.push_back({region->region.position.x, region->region.position.y,
                         static_cast<int>(region->region.size.width), static_cast<int>(region->region.size.height)});
    }
    if (regions.empty()) frame.damage_from_compositor = false;
  }
  frame.damage = clip_damage(regions, frame.width, frame.height);
  frame.sequence = ++self->sequence;
  if (self->callbacks.on_frame) self->callbacks.on_frame(frame);
  pw_stream_queue_buffer(self->stream, newest);
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = on_state_changed;
  e.param_changed = on_param_changed;
  e.process = on_process;
  return e;
}();

}  // namespace

StreamConsumer::StreamConsumer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StreamConsumer::~StreamConsumer() = default;

bool StreamConsumer::ended() const { return impl_->ended.load(); }

Result<std::unique_ptr<StreamConsumer>> StreamConsumer::open(uint32_t node_id, Callbacks callbacks,
                                                             const std::string& remote) {
  init_pipewire_once();
  auto impl = std::make_unique<Impl>();
  impl->callbacks = std::move(callbacks);
  impl->loop = pw_thread_loop_new("palomir-capture", nullptr);
  if (!impl->loop) return fail(kOpenFailed);
  impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop), nullptr, 0);
  if (!impl->context) return fail(kOpenFailed);
  if (pw_thread_loop_start(impl->loop) < 0) return fail(kOpenFailed);

  pw_thread_loop_lock(impl->loop);
  pw_properties* core_props = remote.empty() ? nullptr : pw_properties_new(PW_KEY_REMOTE_NAME, remote.c_str(), nullptr);
  impl->core = pw_context_connect(impl->context, core_props, 0);
  if (!impl->core) {
    pw_thread_loop_unlock(impl->loop);
    fprintf(stderr, "capture error: cannot connect to PipeWire%s%s\n", remote.empty() ? "" : " at ", remote.c_str());
    return fail(kOpenFailed);
  }
  pw_core_add_listener(impl->core, &impl->core_listener, &kCoreEvents, impl.get());
  impl->node_id = node_id;
  impl->registry = pw_core_get_registry(impl->core, PW_VERSION_REGISTRY, 0);
  if (impl->registry) pw_registry_add_listener(impl->registry, &impl->registry_listener, &kRegistryEvents, impl.get());
  impl->sync_seq = pw_core_sync(impl->core, PW_ID_CORE, 0);

  impl->stream = pw_stream_new(impl->core, "palomir-capture",
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!impl->stream) {
    pw_thread_loop_unlock(impl->loop);
    return fail(kOpenFailed);
  }
  pw_stream_add_listener(impl->stream, &impl->stream_listener, &kStreamEvents, impl.get());

  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  spa_rectangle size_default{1280, 720}, size_min{1, 1}, size_max{16384, 16384};
  spa_fraction rate_default{0, 1}, rate_min{0, 1}, rate_max{240, 1};
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
      SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format, SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
  const int rc = pw_stream_connect(impl->stream, PW_DIRECTION_INPUT, node_id,
                                   static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                   params, 1);
  pw_thread_loop_unlock(impl->loop);
  if (rc < 0) {
    fprintf(stderr, "capture error: PipeWire stream connect: %s\n", spa_strerror(rc));
    return fail(kOpenFailed);
  }
  return std::unique_ptr<StreamConsumer>(new StreamConsumer(std::move(impl)));
}

}  // namespace palomir::platform::pipewire
