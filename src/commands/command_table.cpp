#include "commands/command_table.h"

#include <string>

namespace palomir::commands {
namespace {

// Reads JSON without keeping anything, only to see how deep it nests; stops
// at the first level past the bound. The reader keeps its own nesting on
// the heap, so this walk cannot exhaust the stack.
class DepthCheck : public nlohmann::json_sax<Json> {
 public:
  explicit DepthCheck(std::size_t max) : max_(max) {}
  bool too_deep() const { return too_deep_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool enter() {
    if (++depth_ <= max_) return true;
    too_deep_ = true;
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }
  std::size_t max_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

Result<Json> parse_arguments(std::string_view text) {
  DepthCheck check(kMaxArgumentDepth);
  if (!Json::sax_parse(text, &check, Json::input_format_t::json, true)) {
    return fail(check.too_deep() ? kArgumentsTooDeep : kUnreadableArguments);
  }
  Json args = Json::parse(text, nullptr, false);
  if (args.is_discarded()) return fail(kUnreadableArguments);
  return args;
}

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

}  // namespace palomir::commands
