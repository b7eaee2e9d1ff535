// Writes sample frame messages for viewer development and tests, produced
// by the same scan, encoder and packing as the agent's stream thread.
// Usage: make_frame_fixtures OUT_DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "stream/frame_message.h"
#include "stream/tile_streamer.h"

using namespace palomir::stream;

namespace {

struct Image {
  uint32_t width, height;
  std::vector<uint8_t> px;
  Image(uint32_t w, uint32_t h) : width(w), height(h), px(size_t(w) * h * 4, 0xFF) {}
  void fill(Rect r, uint8_t red, uint8_t green, uint8_t blue) {
    for (uint32_t y = r.y; y < r.y + r.h; ++y)
      for (uint32_t x = r.x; x < r.x + r.w; ++x) {
        uint8_t* p = px.data() + (size_t(y) * width + x) * 4;
        p[0] = blue, p[1] = green, p[2] = red, p[3] = 0xFF;
      }
  }
};

bool write_frame(const std::filesystem::path& dir, const std::string& name, TileStreamer& streamer,
                 const Image& img, int quality) {
  ScanResult scan = streamer.scan(img.px, img.width, img.height);
  std::vector<Tile> tiles;
  encode_rects(img.px, img.width * 4, scan.rects, quality, streamer, tiles);
  auto messages = pack_frame(tiles, img.width, img.height, scan.full_refresh);
  std::printf("%s: %ux%u keyframe=%d quality=%d messages=%zu\n", name.c_str(), img.width,
              img.height, scan.full_refresh ? 1 : 0, quality, messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    std::string file = messages.size() == 1 ? name + ".bin" : name + "." + std::to_string(i) + ".bin";
    std::ofstream out(dir / file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(messages[i].data()), std::streamsize(messages[i].size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", (dir / file).c_str());
      return false;
    }
    std::printf("  %s: %zu bytes\n", file.c_str(), messages[i].size());
  }
  for (const auto& t : tiles) {
    std::printf("  tile (%u, %u, %u, %u) %zu JPEG bytes\n", t.rect.x, t.rect.y, t.rect.w, t.rect.h,
                t.jpeg.size());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  bool ok = true;

  // Quadrants, then an update of the same stream.
  {
    Image img(320, 240);
    img.fill({0, 0, 160, 120}, 255, 0, 0);
    img.fill({160, 0, 160, 120}, 0, 255, 0);
    img.fill({0, 120, 160, 120}, 0, 0, 255);
    img.fill({160, 120, 160, 120}, 255, 255, 255);
    TileStreamer streamer;
    ok &= write_frame(dir, "keyframe_320x240_quadrants", streamer, img, 62);
    img.fill({70, 70, 50, 50}, 255, 255, 0);
    img.fill({256, 192, 64, 48}, 0, 0, 0);
    ok &= write_frame(dir, "update_320x240", streamer, img, 62);
  }
  // A keyframe cut into three strips by area, all in one message.
  {
    Image img(1024, 600);
    for (uint32_t y = 0; y < img.height; ++y)
      for (uint32_t x = 0; x < img.width; ++x)
        img.fill({x, y, 1, 1}, uint8_t(x * 255 / 1023), uint8_t(y * 255 / 599), 128);
    TileStreamer streamer;
    ok &= write_frame(dir, "keyframe_1024x600_gradient", streamer, img, 62);
  }
  // Noise: too many JPEG bytes for one tile or one message.
  {
    Image img(512, 256);
    std::mt19937 rng(2024);
    for (size_t i = 0; i < img.px.size(); ++i) img.px[i] = (i % 4 == 3) ? 0xFF : uint8_t(rng());
    TileStreamer streamer;
    ok &= write_frame(dir, "keyframe_512x256_noise", streamer, img, 62);
  }
  return ok ? 0 : 1;
}
