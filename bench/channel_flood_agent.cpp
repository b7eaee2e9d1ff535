// The agent plus two measuring commands, for bench/channel-throughput.mjs:
//   bench_flood_channel {channel, count, size}: a thread sends `count` binary
//     messages of `size` bytes into the page's Channel, as the stream thread does;
//   bench_flood_events {count, size}: the same bytes as base64 text in events
//     over the web channel, the baseline.
// Only this benchmark binary has them; the agent itself never does.
#include <QByteArray>

#include <cstring>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "commands/command_table.h"
#include "shell/page_events.h"

using namespace palomir;

int main(int argc, char** argv) {
  return shell::run(argc, argv, [](commands::CommandTable& table, shell::PageEvents& events) {
    table.add<std::shared_ptr<stream::FrameChannel>, uint32_t, uint32_t>(
        "bench_flood_channel", {"channel", "count", "size"},
        [](std::shared_ptr<stream::FrameChannel> channel, uint32_t count, uint32_t size) -> Result<Json> {
          std::thread([channel, count, size] {
            std::vector<uint8_t> message(std::max<uint32_t>(size, 4), 0x5a);
            for (uint32_t i = 0; i < count; ++i) {
              std::memcpy(message.data(), &i, 4);
              if (!channel->send(message)) return;
            }
          }).detach();
          return nullptr;
        });
    table.add<uint32_t, uint32_t>("bench_flood_events", {"count", "size"},
                                  [&events](uint32_t count, uint32_t size) -> Result<Json> {
                                    QByteArray bytes(qsizetype(size), '\x5a');
                                    const std::string text = bytes.toBase64().toStdString();
                                    for (uint32_t i = 0; i < count; ++i) {
                                      Json payload = Json::object();
                                      payload["i"] = i;
                                      payload["data"] = text;
                                      (void)events.emit("bench", payload);
                                    }
                                    return nullptr;
                                  });
  });
}
