// Reading a command's answer out of output that a login script also writes into.
#include <gtest/gtest.h>

#include "sshx/command.h"

using namespace kelvane::sshx;

TEST(CommandText, TheLastMarkedLineOfItsNameIsTheAnswer) {
  struct Case {
    std::string out;
    std::optional<std::string> value;
  } cases[] = {
      {"@@sterrow-uid 1003\n", "1003"},
      {"Welcome to vm\n@@sterrow-uid 1003\r\nbye\n", "1003"},
      {"@@sterrow-uid 1\n@@sterrow-uid 2", "2"},
      {"@@sterrow-uid \n", ""},
      {"Welcome to vm\n1003\n", std::nullopt},
      {"@@sterrow-uidx 5\n @@sterrow-uid 6\n@@sterrow-tmp 7\n", std::nullopt},
      // A server that echoes the command line shows the marker's pieces, never the marker.
      {marked_print("uid", "\"$(id -u)\"") + "\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(marked_value(c.out, "uid"), c.value) << c.out;
}

TEST(CommandText, MessagesComeFromBothStreamsWithoutTheMarkedLines) {
  struct Case {
    CommandOutput output;
    std::string text;
  } cases[] = {
      {{"@@sterrow-tmp /tmp/x\n", "tar: a: Cannot stat\n", 2}, "tar: a: Cannot stat"},
      {{"This service allows sftp connections only.\n", "", 1}, "This service allows sftp connections only."},
      {{"Welcome\n@@sterrow-du 5\nbye", " oops \n", 1}, "Welcome\nbye\noops"},
      {{"@@sterrow-du 5\n", "", 1}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(output_text(c.output), c.text) << c.output.out;
}
