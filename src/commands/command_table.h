#pragma once
// Dispatch of page calls by command name, with typed decoding of the named
// JSON arguments. Plain C++: the Qt bridge only forwards (name, args) here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/json.h"
#include "common/result.h"
#include "frame_channel/channel_lookup.h"

namespace palomir::commands {

using stream::FrameChannel;

// How deep a page's arguments may nest (the object of arguments is level
// 1). Deeper arguments are refused before any tree is built: copying and
// destroying a tree recurses once per level.
inline constexpr std::size_t kMaxArgumentDepth = 64;
inline constexpr const char* kUnreadableArguments = "인자를 읽을 수 없습니다";
inline constexpr const char* kArgumentsTooDeep = "인자가 너무 깊게 중첩되어 있습니다(최대 64단계)";

// The JSON text of a page's arguments as a tree, or one of the two texts
// above.
Result<Json> parse_arguments(std::string_view text);

// The shell's argument error: names the command and the key.
std::string argument_error(std::string_view command, std::string_view key, std::string_view why);
std::string unknown_command_error(std::string_view command);

struct DecodeContext {
  std::string_view command;
  std::string_view key;
  frame_channel::ChannelLookup* channels = nullptr;
};

// Decodes one present JSON value into T; the error text says what was wanted
// and is wrapped into argument_error by the caller. Specialise for new types.
template <class T>
struct ArgDecoder;

template <>
struct ArgDecoder<uint32_t> {
  static Result<uint32_t> decode(const Json& v, const DecodeContext&);
};
template <>
struct ArgDecoder<bool> {
  static Result<bool> decode(const Json& v, const DecodeContext&);
};
template <>
struct ArgDecoder<std::string> {
  static Result<std::string> decode(const Json& v, const DecodeContext&);
};
template <>
struct ArgDecoder<std::shared_ptr<FrameChannel>> {
  static Result<std::shared_ptr<FrameChannel>> decode(const Json& v, const DecodeContext&);
};

// A decoder whose error already is the full user-facing text (it names the
// command and key itself) marks that with this member.
template <class T>
concept FullErrorDecoder = requires { ArgDecoder<T>::kFullError; };

class CommandTable {
 public:
  using Handler = std::function<Result<Json>(const Json& args)>;

  explicit CommandTable(frame_channel::ChannelLookup* channels = nullptr) : channels_(channels) {}
  void set_channels(frame_channel::ChannelLookup* channels) { channels_ = channels; }

  // Registers `name` taking page arguments of types Ts under `keys`, in
  // order. `fn` runs only when every argument decoded.
  template <class... Ts, class F>
  void add(std::string name, std::array<std::string_view, sizeof...(Ts)> keys, F fn) {
    std::string command = name;
    handlers_[std::move(name)] = [this, command, keys, fn](const Json& args) -> Result<Json> {
      return call_decoded<Ts...>(command, keys, args, fn, std::index_sequence_for<Ts...>{});
    };
  }

  bool has(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }

  // Runs the command; an unknown name or a bad argument is an error string.
  Result<Json> dispatch(std::string_view name, const Json& args) const;

 private:
  template <class T>
  Result<T> decode_one(std::string_view command, std::string_view key, const Json& args) const {
    if (!args.is_object() || !args.contains(key)) {
      return fail(argument_error(command, key, "값이 없습니다"));
    }
    DecodeContext ctx{command, key, channels_};
    auto value = ArgDecoder<T>::decode(args[std::string(key)], ctx);
    if (!value) {
      if constexpr (FullErrorDecoder<T>) return value;
      return fail(argument_error(command, key, value.error()));
    }
    return value;
  }

  template <class... Ts, class F, std::size_t... I>
  Result<Json> call_decoded([[maybe_unused]] std::string_view command,
                            const std::array<std::string_view, sizeof...(Ts)>& keys,
                            const Json& args, const F& fn, std::index_sequence<I...>) const {
    std::tuple<Result<Ts>...> decoded;
    std::string error;
    // Decode strictly in parameter order; stop at the first failure.
    bool ok = true;
    ((ok = ok && [&] {
        std::get<I>(decoded) = decode_one<Ts>(command, keys[I], args);
        if (!std::get<I>(decoded)) error = std::get<I>(decoded).error();
        return static_cast<bool>(std::get<I>(decoded));
      }()),
     ...);
    if (!ok) return fail(error);
    return fn(std::move(*std::get<I>(decoded))...);
  }

  std::map<std::string, Handler, std::less<>> handlers_;
  frame_channel::ChannelLookup* channels_;
};

}  // namespace palomir::commands
