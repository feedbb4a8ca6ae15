/*
 * Runs a table of drops through drop_notice, which gives a notice only while the window is off
 * screen and joins the reason to a fixed Russian text.
 */
#include "drop_notice.hpp"

#include <gtest/gtest.h>

namespace tavrisol::shell {
namespace {

TEST(DropNotice, ToldOnlyOffScreenWithTheCoresReason) {
  struct Case {
    bool on_screen;
    std::string why;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {true, "XRay exited with code 1", std::nullopt},
      {false, "XRay exited with code 1", "VPN отключился: XRay exited with code 1"},
      {false, "tun2socks was killed by signal 9",
       "VPN отключился: tun2socks was killed by signal 9"},
      {false, "", "VPN отключился"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why + (c.on_screen ? " (on screen)" : " (off screen)"));
    const auto notice = drop_notice(c.on_screen, c.why);
    // Stops on a mismatch, so the body read below exists whenever a notice does.
    ASSERT_EQ(notice.has_value(), c.body.has_value());
    if (!notice) continue;
    EXPECT_EQ(notice->title, "Tavrisol");
    EXPECT_EQ(notice->body, *c.body);
  }
}

}  // namespace
}  // namespace tavrisol::shell
