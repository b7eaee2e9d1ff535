#pragma once
// The signaling protocol as a pure state machine: connections are numbers,
// every input returns the frames to send and the connections to close. The
// Qt server only moves bytes and ticks the clock.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unordered_set>

#include "code_source.h"
#include "common/json.h"
#include "guess_limits.h"
#include "ice_servers.h"
#include "rate_limiter.h"
#include "shared_state.h"

namespace palomir::devserver {

using ConnId = uint64_t;

struct Action {
  // Route: `text` came from connection `to`, whose session another instance
  // holds; that instance answers it. Unroute: `to` is done with that instance.
  enum class Kind { Send, Close, Route, Unroute };
  Kind kind;
  ConnId to;
  std::string text;         // Send: one text frame; Route: the message as it came
  uint16_t close_code = 0;  // Close: WebSocket close code
  std::string instance = {};  // Route, Unroute: the instance holding the session
};
using Actions = std::vector<Action>;

struct HubLimits {
  std::size_t max_message_bytes = 256 * 1024;
  std::size_t rate_max = 100;     // messages per connection ...
  Millis rate_window = 1000;      // ... in any window of this length
  Millis idle_timeout = 10 * 60 * 1000;
  std::size_t max_sessions = 1000;
  // Live sessions whose agent connected from one source (an IPv6 /64 counts
  // as one), so one client cannot take every session.
  std::size_t max_sessions_per_source = 10;
  // An ended session's code is not handed out again for this long, and the
  // newest this many are remembered; older ones are forgotten, so the code
  // space never fills up.
  Millis retired_code_memory = 3'600'000;
  std::size_t max_retired_codes = 100'000;
  int max_failed_joins = 10;  // wrong codes on one connection before it is closed
  int max_depth = 32;
  GuessPolicy guesses;
};

// User-facing texts of "error" messages.
namespace texts {
inline constexpr const char* kMalformed = "JSON 메시지를 해석하지 못했습니다.";
inline constexpr const char* kNotObject = "메시지는 JSON 객체여야 합니다.";
inline constexpr const char* kDuplicate = "같은 필드가 두 번 들어 있습니다.";
inline constexpr const char* kTooBig = "메시지가 너무 큽니다. 256 KiB까지 받습니다.";
inline constexpr const char* kRate = "메시지를 너무 빠르게 보내고 있습니다. 잠시 후 다시 시도해 주세요.";
inline constexpr const char* kBinary = "텍스트 메시지만 받습니다.";
inline constexpr const char* kNoType = "메시지에 type이 없습니다.";
inline constexpr const char* kUnknownType = "알 수 없는 메시지입니다: ";
inline constexpr const char* kNoHello = "먼저 hello 메시지로 역할을 알려 주세요.";
inline constexpr const char* kBadRole = "알 수 없는 역할입니다. role은 agent 또는 viewer여야 합니다.";
inline constexpr const char* kRoleChange = "이 연결은 이미 다른 역할로 쓰이고 있습니다.";
inline constexpr const char* kBadCode = "접속 코드는 숫자 여덟 자리입니다.";
inline constexpr const char* kUnknownCode = "접속 코드를 찾을 수 없습니다. 고객에게 코드를 다시 확인해 주세요.";
inline constexpr const char* kBusy = "다른 지원자가 이미 이 코드로 접속해 있습니다.";
inline constexpr const char* kTooManyWrong = "잘못된 접속 코드를 너무 여러 번 입력해 연결을 끊습니다.";
// Followed by the seconds to wait and kWaitTail.
inline constexpr const char* kWaitHead = "잘못된 접속 코드가 너무 많이 입력되었습니다. ";
inline constexpr const char* kWaitTail = "초 뒤에 다시 시도해 주세요.";
inline constexpr const char* kNotJoined = "참여 중인 세션이 없습니다.";
inline constexpr const char* kNotApproved = "고객이 아직 접속을 승인하지 않았습니다.";
inline constexpr const char* kBadPayload = "signal 메시지에는 payload 객체가 있어야 합니다.";
inline constexpr const char* kNotForRole = "이 역할로는 보낼 수 없는 메시지입니다: ";
inline constexpr const char* kFull = "지금은 새 세션을 만들 수 없습니다. 잠시 후 다시 시도해 주세요.";
// Followed by the limit and kSourceFullTail.
inline constexpr const char* kSourceFullHead = "한 주소에서 동시에 열 수 있는 세션은 ";
inline constexpr const char* kSourceFullTail = "개까지입니다. 쓰지 않는 세션을 끝낸 뒤 다시 시도해 주세요.";
// The shared store of several instances cannot be reached.
inline constexpr const char* kUnavailable = "지금은 접속 코드를 확인할 수 없습니다. 잠시 후 다시 시도해 주세요.";
}  // namespace texts

class Hub {
 public:
  // `shared`: the state shared with other instances (not owned); none: this
  // instance alone, all in memory.
  Hub(RandomSource& random, IceServers ice_servers, HubLimits limits = {}, SharedState* shared = nullptr);

  // `source` is the peer's address as text ("127.0.0.1", "::1").
  void opened(ConnId id, Millis now, std::string_view source = "127.0.0.1");
  Actions text(ConnId id, std::string_view message, Millis now);
  Actions binary(ConnId id, Millis now);
  Actions closed(ConnId id);
  // Expires idle sessions and idle connections that hold none.
  Actions tick(Millis now);
  // `instance` is gone (or the way to it): the connections routed to it lose
  // their session as they would if this server went away, by a close.
  Actions route_lost(const std::string& instance);

  // Codes of this instance's live sessions, and the instances its
  // connections are routed to.
  std::vector<std::string> live_codes() const;
  // Codes of ended sessions still kept from being drawn, with the time left.
  std::vector<std::pair<std::string, Millis>> retired_codes() const;
  std::vector<std::string> routed_instances() const;
  // The instance connection `id` is routed to; empty: none.
  std::string route_of(ConnId id) const;

  std::size_t session_count() const { return sessions_.size(); }
  // Codes of ended sessions still kept from being drawn again.
  std::size_t retired_code_count() const { return retired_.size(); }
  std::size_t tracked_sources() const { return shared_->tracked_sources(); }
  std::size_t connection_count() const { return conns_.size(); }

 private:
  enum class Role { None, Agent, Viewer };
  struct Conn {
    Role role = Role::None;
    std::string code;  // the session this connection belongs to, if any
    RateLimiter limiter;
    Millis last_activity = 0;
    Millis rate_error_at = -1;  // last "too fast" notice, sent once per window
    int failed_joins = 0;
    std::string source;  // source_key of the peer address
    // Set while the session of `code` is held by that instance: what this
    // connection sends goes there.
    std::string remote;
  };
  struct Session {
    ConnId agent = 0;
    std::optional<ConnId> viewer;
    // The join request the agent was told about; an answer carrying another
    // id answers a request that is gone.
    std::string request;
    bool approved = false;
    Millis last_activity = 0;
    // The source of the first supporter that joined; the code admits no other.
    std::optional<std::string> joined_from;
    std::string agent_source;  // counted in sessions_per_source_
  };

  Actions dispatch(ConnId id, Conn& conn, std::string_view message, Millis now);
  void hello_agent(ConnId id, Conn& conn, Millis now, Actions& out);
  void hello_viewer(ConnId id, Conn& conn, const Json& code, Millis now, Actions& out);
  void answer(ConnId id, Session* session, bool approve, std::optional<std::string_view> request, Millis now,
              Actions& out);
  void peer_lost(Session* session, std::optional<std::string_view> request, Actions& out);
  void wrong_code(ConnId id, Conn& conn, Millis now, Actions& out);
  void relay_signal(ConnId id, Conn& conn, std::string_view payload, Millis now, Actions& out);
  void end_session(const std::string& code, Actions& out);
  void retire_code(const std::string& code);
  void forget_retired(Millis now);
  void detach_viewer(Session& session, bool tell_agent, Actions& out);

  void send_created(Actions& out, ConnId to, const std::string& code);
  static void send(Actions& out, ConnId to, std::string text);
  static void send_type(Actions& out, ConnId to, const char* type);
  static void send_error(Actions& out, ConnId to, std::string message);

  RandomSource& random_;
  IceServers ice_servers_;
  HubLimits limits_;
  std::map<ConnId, Conn> conns_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, std::size_t> sessions_per_source_;
  // Codes of ended sessions, oldest first: not drawn again while remembered,
  // so a stale code that is still being tried can only be wrong.
  std::deque<std::pair<Millis, std::string>> retired_order_;
  std::unordered_set<std::string> retired_;
  Millis now_ = 0;  // the latest time any input brought
  std::unique_ptr<LocalState> local_;  // when nothing else is shared
  SharedState* shared_;
  uint64_t next_request_ = 0;
};

}  // namespace palomir::devserver
