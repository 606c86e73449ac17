#include <gtest/gtest.h>

#include "app/window_mode.h"

using namespace kelvane::app;

TEST(WindowOptions, FollowTheLaunchMode) {
  struct Case {
    bool settings;
    std::string session;
    std::string title;
    int width, height, min_width, min_height;
    bool file_drop, on_top;
  } cases[] = {
      {false, "", "Kelvane 岚", 1440, 900, 1080, 680, true, false},
      {true, "", "设置 · Kelvane 岚", 1000, 760, 760, 520, false, false},
      {false, "s1", "会话 · Kelvane 岚", 1100, 720, 640, 420, true, false},
      // Both flags: the session window's title and sizes with the settings window's behaviour.
      {true, "s1", "会话 · Kelvane 岚", 1100, 720, 640, 420, false, false},
  };
  for (const auto& c : cases) {
    CommandLine options;
    options.settings = c.settings;
    options.openSession = c.session;
    auto w = window_options_for(options);
    EXPECT_EQ(w.title, c.title);
    EXPECT_EQ(w.width, c.width);
    EXPECT_EQ(w.height, c.height);
    EXPECT_EQ(w.min_width, c.min_width);
    EXPECT_EQ(w.min_height, c.min_height);
    EXPECT_EQ(w.file_drop, c.file_drop) << c.title;
    EXPECT_EQ(w.always_on_top, c.on_top) << c.title;
    EXPECT_TRUE(w.frameless);
  }
}
