#include "shell/render_mode.h"

#include <gtest/gtest.h>

namespace palomir::shell {
namespace {

struct Case {
  const char* name;
  std::string_view flags;
  std::vector<std::string_view> args;
  const char* quick_backend;
  bool software;
};

TEST(RenderMode, SoftwareSceneGraphOnlyWhenTheEngineHasNoGpu) {
  const Case cases[] = {
      {"no flags", "", {"agent"}, nullptr, false},
      {"flag alone", "--disable-gpu", {"agent"}, nullptr, true},
      {"flag among others", "  --foo=1\t--disable-gpu --bar ", {"agent"}, nullptr, true},
      {"on the command line", "", {"agent", "--disable-gpu"}, nullptr, true},
      {"a longer switch is another switch", "--disable-gpu-compositing --disable-gpu-x", {"agent", "--disable-gpu-rasterization"},
       nullptr, false},
      {"a value naming it is not the switch", "--foo=--disable-gpu", {"agent"}, nullptr, false},
      {"explicit backend wins", "--disable-gpu", {"agent"}, "rhi", false},
      {"empty backend is no choice", "--disable-gpu", {"agent"}, "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(software_scene_graph(c.flags, c.args, c.quick_backend), c.software) << c.name;
}

}  // namespace
}  // namespace palomir::shell
