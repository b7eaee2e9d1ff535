#pragma once
// The window operations the window commands need, by window label. Positions
// and sizes are in global display points (origin at the main display's
// top-left corner, y downwards), never device pixels. Every operation answers
// Result<void>; its error is the shell's own description of what went wrong,
// which the commands put after their fixed prefix.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "commands/shape_rect.h"

namespace palomir::commands {

// The three windows the app creates at start-up: their labels, titles and
// the toast's size. The shell creates them from these (shell/windows.h).
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kOverlayWindow = "overlay";
inline constexpr std::string_view kChatToastWindow = "chat-toast";
inline constexpr std::string_view kMainTitle = "Palomir — 고객 에이전트";
inline constexpr std::string_view kMainTitleWithChat = "Palomir — 새 채팅";
inline constexpr std::string_view kOverlayTitle = "Palomir 표시";
inline constexpr std::string_view kChatToastTitle = "Palomir 채팅";
inline constexpr uint32_t kToastWidth = 360;
inline constexpr uint32_t kToastHeight = 128;

enum class Attention {
  Off,            // withdraw a pending request
  Informational,
  Critical,
};

class Window {
 public:
  virtual ~Window() = default;
  virtual Result<void> set_size(uint32_t width, uint32_t height) = 0;
  // Outer (frame) position.
  virtual Result<void> set_position(int32_t left, int32_t top) = 0;
  virtual Result<void> set_always_on_top(bool on) = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_title(std::string_view title) = 0;
  virtual Result<void> request_attention(Attention level) = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> focus() = 0;
  // Every pointer event passes to whatever lies beneath the window.
  virtual Result<void> set_click_through(bool on) = 0;
  // What of the window is seen: all of it (nullopt), or only these
  // rectangles of window pixels (none: nothing).
  virtual Result<void> set_shape(const std::optional<std::vector<ShapeRect>>& visible) = 0;
  // Grows and shrinks a shape set before by these rectangles.
  virtual Result<void> change_shape(std::span<const ShapeRect> added, std::span<const ShapeRect> removed) = 0;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Null when no window carries the label. The pointer is only good for the
  // current command.
  virtual Window* window(std::string_view label) = 0;
  // An event to every listener of `event` in every window.
  virtual Result<void> emit(std::string_view event, const Json& payload) = 0;
  // Runs `task` later on the thread that runs the commands (the only one
  // that may touch windows). Callable from any thread.
  virtual void post(std::function<void()> task) = 0;
};

}  // namespace palomir::commands
