#pragma once
// show_overlay, hide_overlay, show_chat_toast, hide_chat_toast and
// open_main_from_toast: the overlay over the shared monitor and the chat
// toast in the corner of the main display.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/display_service.h"
#include "input/input_target.h"
#include "commands/command_table.h"
#include "commands/overlay_shape.h"
#include "commands/window_host.h"

namespace palomir::commands {

// The first `count` code points of UTF-8 text (the whole text when shorter).
std::string first_code_points(std::string_view utf8, std::size_t count);

struct ToastPlacement {
  int32_t left = 0;
  int32_t top = 0;
  bool operator==(const ToastPlacement&) const = default;
};
// 16 points from the right edge, 48 above the bottom edge of the main display.
ToastPlacement toast_placement(const capture::DisplayBounds& main_display);

// A shown overlay follows the shared monitor of `target` when its rectangle
// changes (through windows.post). `windows`, `target` and `displays` must
// outlive the table.
void register_window_commands(CommandTable& table, WindowHost& windows, input::InputTarget& target,
                              capture::DisplayService& displays);

// set_overlay_shape: the overlay page's report of what it has drawn.
void register_overlay_shape_command(CommandTable& table, OverlayShape& shape);

}  // namespace palomir::commands
