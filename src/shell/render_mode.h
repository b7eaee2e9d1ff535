#pragma once

#include <string_view>
#include <vector>

namespace palomir::shell {

// Whether Qt Quick should draw the web views in software. When the web
// engine paints without a GPU (--disable-gpu, as under Xvfb or a remote X
// server), drawing its finished picture once more through a software OpenGL
// (llvmpipe) costs more CPU than copying it: measured in a live idle session,
// about 40 % of the agent's whole CPU. An explicit QT_QUICK_BACKEND wins.
//   chromium_flags: QTWEBENGINE_CHROMIUM_FLAGS, args: the command line
//   (the web engine reads its switches from both), quick_backend:
//   QT_QUICK_BACKEND or nullptr.
bool software_scene_graph(std::string_view chromium_flags, const std::vector<std::string_view>& args,
                          const char* quick_backend);

}  // namespace palomir::shell
