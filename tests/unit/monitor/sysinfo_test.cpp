#include <gtest/gtest.h>

#include "monitor/manager.h"

using namespace kelvane;

TEST(SysInfo, ReadsTheKeysItKnowsAndSkipsTheRest) {
  struct Case {
    const char* text;
    models::SessionSys want;
  };
  const Case cases[] = {
      {"OS=Debian GNU/Linux 12 (bookworm)\nKERNEL=6.1.0\nARCH=x86_64\nCPU=AMD EPYC\nCORES=2\nMEMKB=24000000\n"
       "DISKKB=100000\n",
       {"Debian GNU/Linux 12 (bookworm)", "6.1.0", "x86_64", "AMD EPYC", 2, 24000000, 100000, 0}},
      // Values keep an "=" of their own; blanks around keys and values go; unknown keys and lines
      // without "=" are ignored; numbers that do not parse are 0.
      {"  OS = a=b \r\nnoise\nCORES=two\nMEMKB=12kB\nDISKKB=-5\nEXTRA=1\n", {"a=b", "", "", "", 0, 0, -5, 0}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = monitor::parseSysInfo(c.text);
    EXPECT_EQ(got.os, c.want.os);
    EXPECT_EQ(got.kernel, c.want.kernel);
    EXPECT_EQ(got.arch, c.want.arch);
    EXPECT_EQ(got.cpu, c.want.cpu);
    EXPECT_EQ(got.cores, c.want.cores);
    EXPECT_EQ(got.memKb, c.want.memKb);
    EXPECT_EQ(got.diskKb, c.want.diskKb);
  }
}
