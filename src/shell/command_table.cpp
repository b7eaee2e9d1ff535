#include "shell/command_table.h"

#include <string>

namespace palomir::shell {

std::string argument_error(std::string_view command, std::string_view key, std::string_view why) {
  std::string text = "명령 '";
  text += command;
  text += "'의 인자 '";
  text += key;
  text += "'가 올바르지 않습니다: ";
  text += why;
  return text;
}

std::string unknown_command_error(std::string_view command) {
  return "알 수 없는 명령입니다: " + std::string(command);
}

Result<uint32_t> ArgDecoder<uint32_t>::decode(const Json& v, const DecodeContext&) {
  // Only JSON integers: 1.5, "0" and out-of-range values are refused.
  constexpr const char* kWant = "0 이상 4294967295 이하의 정수가 필요합니다";
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n <= 4294967295u) return static_cast<uint32_t>(n);
    return fail(kWant);
  }
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n >= 0 && n <= 4294967295) return static_cast<uint32_t>(n);
  }
  return fail(kWant);
}

Result<bool> ArgDecoder<bool>::decode(const Json& v, const DecodeContext&) {
  if (v.is_boolean()) return v.get<bool>();
  return fail("true 또는 false가 필요합니다");
}

Result<std::string> ArgDecoder<std::string>::decode(const Json& v, const DecodeContext&) {
  if (v.is_string()) return v.get<std::string>();
  return fail("문자열이 필요합니다");
}

Result<std::shared_ptr<FrameChannel>> ArgDecoder<std::shared_ptr<FrameChannel>>::decode(
    const Json& v, const DecodeContext& ctx) {
  // A page Channel arrives as {"__channel": id} (see ui/shell.js).
  if (v.is_object() && v.contains("__channel") && v["__channel"].is_number_unsigned() &&
      ctx.channels != nullptr) {
    if (auto channel = ctx.channels->find(v["__channel"].get<uint64_t>())) return channel;
    return fail("채널이 닫혔거나 없습니다");
  }
  return fail("채널이 필요합니다");
}

Result<Json> CommandTable::dispatch(std::string_view name, const Json& args) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return fail(unknown_command_error(name));
  return it->second(args);
}

}  // namespace palomir::shell
