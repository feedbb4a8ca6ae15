// Which way the web view draws: the user's request first, then Mesa's own switch, then
// whether the machine has a GPU.
#include <gtest/gtest.h>

#include "rendering_choice.hpp"

namespace tavrisol::shell {
namespace {

TEST(RenderingChoice, RequestThenMesaSwitchThenRenderNode) {
  constexpr auto composited = Rendering::composited;
  constexpr auto software = Rendering::software;
  const struct {
    const char* requested;
    const char* always_software;
    bool render_node;
    Rendering expected;
  } cases[] = {
      {"", "", true, composited},
      {"", "", false, software},
      {"", "1", true, software},
      {"", "TRUE", true, software},
      {"", "yes", true, software},
      {"", "0", true, composited},
      {"", "false", false, software},
      {"composited", "1", false, composited},
      {"Software", "", true, software},
      {"gpu", "", true, composited},  // an unknown request lets the machine decide
      {"software ", "", true, composited},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_rendering(c.requested, c.always_software, c.render_node), c.expected)
        << '"' << c.requested << "\" \"" << c.always_software << "\" " << c.render_node;
  }
}

}  // namespace
}  // namespace tavrisol::shell
