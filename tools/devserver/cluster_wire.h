#pragma once
// What instances of one service tell each other over Redis: the messages of
// a supporter connected to one instance for the session another one holds,
// and that instance's answers. One line of fields, then the message as it
// came, so a message is never parsed or escaped on the way.
//
//   M <from> <conn> <address>\n<text>   a message of connection <conn> of <from>
//   C <from> <conn>                     that connection is gone
//   S <from> <conn>\n<text>             send <text> to connection <conn> of the receiver
//   X <from> <conn> <close code>        close that connection
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "signaling.h"

namespace palomir::devserver {

struct Envelope {
  enum class Op : char { Message = 'M', Gone = 'C', Send = 'S', Close = 'X' };
  Op op;
  std::string from;      // the sending instance
  ConnId conn = 0;       // M, C: the sender's connection; S, X: the receiver's
  std::string address;   // M: the connection's peer address
  uint16_t close_code = 0;  // X
  std::string text;      // M, S
};

std::string encode(const Envelope& envelope);
// nullopt for anything that is not one of the four forms above.
std::optional<Envelope> decode(std::string_view payload);

// An instance's name: letters, digits, '-' (it is part of Redis keys and of
// the envelope's field line).
bool is_instance_name(std::string_view name);

// Where Redis is: redis://[:PASSWORD@]HOST[:PORT][/DB].
struct RedisAddress {
  std::string host;
  int port = 6379;
  std::string password;
  int db = 0;
};
Result<RedisAddress> parse_redis_url(std::string_view url);

// Redis keys and channels, all under one prefix.
namespace keys {
inline std::string code(std::string_view code) { return "palomir:code:" + std::string(code); }
inline std::string instance(std::string_view name) { return "palomir:instance:" + std::string(name); }
inline std::string inbox(std::string_view name) { return "palomir:inbox:" + std::string(name); }
inline std::string guesses(std::string_view source) { return "palomir:guesses:" + std::string(source); }
inline constexpr const char* kAllGuesses = "palomir:guesses-all";
inline constexpr const char* kFirstGuesses = "palomir:first-guesses";
}  // namespace keys

}  // namespace palomir::devserver
