// Frame channels over real loopback connections: who may open one, what the
// page reads, and when the connection ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QUrl>
#include <QUrlQuery>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame_channel/channel_server.h"

using namespace palomir::frame_channel;
using namespace std::chrono_literals;

namespace {

constexpr const char* kOrigin = "palomir://app";

// A blocking loopback client standing in for the page.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void write(std::string_view bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

  // Reads until `count` bytes have arrived (or, with count = npos, until the
  // server ends the connection); gives up after `limit`.
  std::string read(std::size_t count = std::string::npos, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (buffer_.size() < count && !ended_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        ended_ = true;
        break;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t take = std::min(count, buffer_.size());
    std::string out = buffer_.substr(0, take);
    buffer_.erase(0, take);
    return out;
  }
  // The response head, up to the blank line.
  std::string head() {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
      std::string byte = read(1);
      if (byte.empty()) break;
      out += byte;
    }
    return out;
  }
  bool ended() {
    if (!ended_ && buffer_.empty()) read(1, 5000ms);
    return ended_ && buffer_.empty();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::string buffer_;
};

struct Ticket {
  uint64_t id;
  std::string target;  // "/c/ID?t=TOKEN"
  std::string token;
};

Ticket ticket(ChannelServer& server) {
  const auto t = server.open_channel();
  const QUrl url(t.url);
  EXPECT_EQ(url.scheme(), "http");
  EXPECT_EQ(url.host(), "127.0.0.1");
  EXPECT_EQ(url.port(), server.port());
  return {t.id, (url.path() + "?" + url.query()).toStdString(), QUrlQuery(url).queryItemValue("t").toStdString()};
}

std::string get(std::string_view target, std::string_view origin = kOrigin) {
  std::string r = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!origin.empty()) r += "Origin: " + std::string(origin) + "\r\n";
  return r + "\r\n";
}

// A page that has asked for its channel and read the response head.
std::unique_ptr<Client> open_page(uint16_t port, const Ticket& t) {
  auto page = std::make_unique<Client>(port);
  page->write(get(t.target));
  page->head();
  return page;
}

std::string framed(std::string_view payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  std::string out{char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
  return out + std::string(payload);
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Waits until `check` holds (the server works on its own thread).
template <typename Check>
bool eventually(Check check) {
  for (int i = 0; i < 500; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return check();
}

class ChannelServerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.listen()); }
  ChannelServer server{kOrigin};
};

TEST_F(ChannelServerTest, PageReadsEveryMessageInOrderWithItsLength) {
  const Ticket t = ticket(server);
  EXPECT_EQ(server.find(t.id), nullptr);  // not connected yet
  Client page(server.port());
  ASSERT_TRUE(page.connected());
  page.write(get(t.target));
  const std::string head = page.head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Access-Control-Allow-Origin: palomir://app\r\n"), std::string::npos) << head;

  EXPECT_EQ(page.read(4), "PLCH");  // at once: the page's fetch waits for body bytes

  auto channel = server.find(t.id);
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(server.find(t.id), channel);  // the same channel while held
  std::string big(100000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  std::string expected;
  for (std::string_view m : {std::string_view("first"), std::string_view(), std::string_view(big), std::string_view("x")}) {
    EXPECT_TRUE(channel->send(bytes(m)));
    expected += framed(m);
  }
  EXPECT_EQ(page.read(expected.size()), expected);
}

TEST_F(ChannelServerTest, SplitRequestIsReadWhole) {
  const Ticket t = ticket(server);
  Client page(server.port());
  const std::string request = get(t.target);
  page.write(request.substr(0, 9));
  std::this_thread::sleep_for(50ms);
  page.write(request.substr(9));
  EXPECT_TRUE(page.head().starts_with("HTTP/1.1 200 "));
}

TEST_F(ChannelServerTest, RefusesWhatDoesNotNameAnOpenChannel) {
  const Ticket t = ticket(server);
  std::string wrong_token = t.token;
  wrong_token[0] = wrong_token[0] == 'a' ? 'b' : 'a';
  const struct {
    const char* why;
    std::string request;
  } cases[] = {
      {"wrong token", get("/c/" + std::to_string(t.id) + "?t=" + wrong_token)},
      {"short token", get("/c/" + std::to_string(t.id) + "?t=" + t.token.substr(1))},
      {"unknown id", get("/c/" + std::to_string(t.id + 100) + "?t=" + t.token)},
      {"other origin", get(t.target, "http://127.0.0.1:8000")},
      {"no origin", get(t.target, "")},
      {"not a channel request", "GET / HTTP/1.1\r\nOrigin: palomir://app\r\n\r\n"},
      {"endless head", "GET " + t.target + " HTTP/1.1\r\nX: " + std::string(10000, 'a')},
  };
  for (const auto& c : cases) {
    Client intruder(server.port());
    intruder.write(c.request);
    EXPECT_TRUE(intruder.head().starts_with("HTTP/1.1 403 ")) << c.why;
    EXPECT_TRUE(intruder.ended()) << c.why;
  }
  // None of them used the ticket up: the page still gets its channel, once.
  Client page(server.port());
  page.write(get(t.target));
  EXPECT_TRUE(page.head().starts_with("HTTP/1.1 200 "));
  Client second(server.port());
  second.write(get(t.target));
  EXPECT_TRUE(second.head().starts_with("HTTP/1.1 403 "));
  EXPECT_NE(server.find(t.id), nullptr);
}

TEST_F(ChannelServerTest, SendFailsOnceThePageIsGone) {
  const Ticket t = ticket(server);
  auto page = open_page(server.port(), t);
  auto channel = server.find(t.id);
  ASSERT_NE(channel, nullptr);
  EXPECT_TRUE(channel->send(bytes("a")));
  page->close();
  EXPECT_TRUE(eventually([&] { return !channel->send(bytes("b")); }));
  EXPECT_EQ(server.find(t.id), nullptr);
}

TEST_F(ChannelServerTest, BodyEndsAfterTheLastHolderDropsTheChannel) {
  const Ticket t = ticket(server);
  auto page = open_page(server.port(), t);
  auto first = server.find(t.id);
  auto second = server.find(t.id);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->send(bytes("one")));
  first.reset();
  EXPECT_TRUE(second->send(bytes("two")));  // still held: still open
  second.reset();
  // Everything queued before the drop arrives, then the body ends.
  EXPECT_EQ(page->read(18), "PLCH" + framed("one") + framed("two"));
  EXPECT_TRUE(page->ended());
  EXPECT_EQ(server.find(t.id), nullptr);
}

TEST_F(ChannelServerTest, ChannelsAreIndependent) {
  const Ticket a = ticket(server);
  const Ticket b = ticket(server);
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.token, b.token);
  EXPECT_EQ(a.token.size(), 32u);  // 128 random bits
  auto page_a = open_page(server.port(), a);
  auto page_b = open_page(server.port(), b);
  EXPECT_EQ(page_a->read(4), "PLCH");
  auto channel_a = server.find(a.id);
  auto channel_b = server.find(b.id);
  ASSERT_NE(channel_a, nullptr);
  ASSERT_NE(channel_b, nullptr);
  channel_a.reset();
  EXPECT_TRUE(page_a->ended());
  EXPECT_TRUE(channel_b->send(bytes("b")));
  EXPECT_EQ(page_b->read(9), "PLCH" + framed("b"));
}

TEST(ChannelServerLifetime, ChannelOutlivingTheServerRefusesSends) {
  std::shared_ptr<FrameChannel> channel;
  {
    ChannelServer server(kOrigin);
    ASSERT_TRUE(server.listen());
    const Ticket t = ticket(server);
    auto page = open_page(server.port(), t);
    channel = server.find(t.id);
    ASSERT_NE(channel, nullptr);
  }
  EXPECT_FALSE(channel->send(bytes("late")));
}

}  // namespace
