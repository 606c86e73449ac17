#include <gtest/gtest.h>

#include <optional>

#include "sftp/manager.h"
#include "sftp/wire.h"

using namespace kelvane::sftp;

TEST(RemotePaths, CleanJoinBaseAndParent) {
  struct Case {
    std::string in, clean, base, parent;
  } cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"///", "/", "/", "/"},
      {"/srv/a/", "/srv/a", "a", "/srv"},
      {"/srv//a/./b/../c", "/srv/a/c", "c", "/srv/a"},
      {"a/../../b", "../b", "b", ".."},
      {"/..", "/", "..", "/"},
      {"it's", "it's", "it's", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_path(c.in), c.clean) << c.in;
    EXPECT_EQ(base_name(c.in), c.base) << c.in;
    EXPECT_EQ(parent_dir(clean_path(c.in)), c.parent) << c.in;
  }
  EXPECT_EQ(join_path("/srv", "../etc"), "/etc");
  EXPECT_EQ(join_path("", "a"), "a");
}

TEST(LongnameLinks, TheSecondFieldWhenItIsANumber) {
  struct Case {
    std::string longname;
    std::optional<uint64_t> links;
  } cases[] = {
      {"-rw-r--r--    1 kvtest   kvtest         12 Jan  1 00:00 a.txt", 1},
      {"-rw-r--r--    2 root     admins         12 Jan  1 00:00 linked", 2},
      {"-rw-r--r--\t3\tu g 0 x y", 3},
      {"-rw-r--r-- 1", std::nullopt},  // nothing after it: not the layout
      {"a.txt", std::nullopt},
      {"-rw-r--r-- x1 u g", std::nullopt},
      {"", std::nullopt},
      {" 1 u", std::nullopt},
      {"-rw-r--r-- 99999999999999999999 u", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kelvane::sftp::wire::longname_links(c.longname), c.links) << c.longname;
}
