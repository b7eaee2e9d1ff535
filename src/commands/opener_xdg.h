#pragma once
// The freedesktop default handlers: `xdg-mime query default` names the
// desktop entry registered for the target's type (x-scheme-handler/<scheme>
// for an address, inode/directory for a folder), and its Exec line is run
// directly, detached, without a shell. A type with no registered handler is
// a failure: nothing falls back to guessing a browser.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/child_reaper.h"
#include "commands/opener.h"

namespace palomir::commands {

class XdgOpener : public Opener {
 public:
  // `reaper` waits for the handlers once they end (none: the caller's
  // business). `xdg_mime`: the query tool, found on PATH unless it contains a
  // slash; a query that takes longer than `query_limit` fails, so a hung tool
  // cannot hold the main thread.
  explicit XdgOpener(ChildReaper* reaper, std::string xdg_mime = "xdg-mime",
                     std::chrono::milliseconds query_limit = std::chrono::seconds(5))
      : reaper_(reaper), xdg_mime_(std::move(xdg_mime)), query_limit_(query_limit) {}
  Result<void> open(std::string_view target) override;

 private:
  ChildReaper* reaper_;
  std::string xdg_mime_;
  std::chrono::milliseconds query_limit_;
};

// Pieces of the above, exposed for tests.
namespace xdg {
// "x-scheme-handler/<lower-case scheme>" for an address; none when the text
// has no valid scheme.
std::optional<std::string> scheme_type(std::string_view address);
// The argument vector of a desktop entry's Exec value for one target, or an
// error naming what is wrong with it.
Result<std::vector<std::string>> exec_arguments(std::string_view exec, std::string_view target,
                                                std::string_view entry_path);
// The Exec value of the [Desktop Entry] group of a desktop file's text.
std::optional<std::string> desktop_exec(std::string_view file_text);
// Starts a program in its own session without waiting for it; `reaper`
// waits once it ends.
Result<void> start_detached(const std::vector<std::string>& args, ChildReaper* reaper);
// The desktop entry file for an id, searched in the XDG data directories.
std::optional<std::string> find_desktop_entry(std::string_view id);
}  // namespace xdg

}  // namespace palomir::commands

