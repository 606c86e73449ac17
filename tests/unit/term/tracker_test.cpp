// Rebuilding typed command lines from keystrokes, and keeping passwords out of the history.
#include <gtest/gtest.h>

#include "term/tracker.h"

using kelvane::term::CommandTracker;
using Lines = std::vector<std::string>;

TEST(CommandTrackerTest, RebuildsLinesFromKeystrokes) {
  struct Case {
    const char* what;
    std::string keys;
    Lines want;
  } cases[] = {
      {"erase two, add one", "ls -lah\x7f\x7f" "a\r", {"ls -la"}},
      {"BS as well as DEL", "cat x\x08y\n", {"cat y"}},
      {"trimmed", "   uptime  \r", {"uptime"}},
      {"empty and blank lines", "\r   \r", {}},
      {"too long", std::string(2001, 'x') + "\r", {}},
      {"exactly the limit", std::string(2000, 'y') + "\r", {std::string(2000, 'y')}},
      {"Enter twice records once", "df\r\r", {"df"}},
      {"same command again after another", "df\rdu\rdf\r", {"df", "du", "df"}},
      {"repeated without another in between", "df\rdf\r", {"df"}},
      {"up arrow on an empty line", "\x1b[A\r", {}},
      {"arrows and function keys are skipped", "g\x1b[Di\x1b[15~t\x1bOP\r", {"git"}},
      {"Ctrl+U discards", "rm -rf /\x15ls\r", {"ls"}},
      {"Ctrl+C discards", "sleep 9\x03pwd\r", {"pwd"}},
      {"one BS removes a three-byte character", "echo 中\x7f" "ok\r", {"echo ok"}},
      {"TAB is ignored", "ls\t\r", {"ls"}},
      {"several lines in one write", "a\rb\r", {"a", "b"}},
  };
  for (const auto& c : cases) {
    CommandTracker t;
    EXPECT_EQ(t.feed(c.keys), c.want) << c.what;
  }
}

TEST(CommandTrackerTest, EscapeStateAndLineSurviveAcrossWrites) {
  CommandTracker t;
  EXPECT_EQ(t.feed("ec\x1b"), Lines{});
  EXPECT_EQ(t.feed("[1;5"), Lines{});
  EXPECT_EQ(t.feed("Cho\r"), Lines{"echo"});
}

TEST(CommandTrackerTest, LinesTypedAtAPasswordPromptAreNotRecorded) {
  const char* prompts[] = {"[sudo] password for kvtest: ", "Password:", "kvtest@host's password: ",
                           "Enter passphrase for key '/root/.ssh/id_ed25519': ", "Enter password: \t",
                           "密码：", "请输入密码:", "Passphrase"};
  for (const char* prompt : prompts) {
    CommandTracker t;
    t.note_output(std::string("$ sudo ls\r\n") + prompt);
    EXPECT_EQ(t.feed("hunter2\r"), Lines{}) << prompt;
    t.note_output("\r\nkvtest@host:~$ ");
    EXPECT_EQ(t.feed("ls\r"), Lines{"ls"}) << prompt;
  }
  CommandTracker shell;
  shell.note_output("Last login: today\r\nkvtest@password-server:~$ ");
  EXPECT_EQ(shell.feed("whoami\r"), Lines{"whoami"}) << "a shell prompt is no password prompt";

  // The prompt is judged as it stood before the first keystroke, not with the echo of what was
  // typed: these lines end in "password" or ":" only once echoed.
  for (const char* typed : {"history | grep password", "echo 密码", "grep -c Password:", "grep -ri password /etc"}) {
    CommandTracker t;
    t.note_output("kvtest@host:~$ ");
    std::string keys = typed;
    for (char c : keys) {
      EXPECT_EQ(t.feed(std::string(1, c)), Lines{});
      t.note_output(std::string(1, c));  // the shell's echo
    }
    EXPECT_EQ(t.feed("\r"), Lines{typed}) << typed;
  }
  // A password typed without echo at a prompt that came after a recorded line stays out.
  CommandTracker sudo;
  sudo.note_output("kvtest@host:~$ ");
  EXPECT_EQ(sudo.feed("sudo id\r"), Lines{"sudo id"});
  sudo.note_output("sudo id\r\n[sudo] password for kvtest: ");
  EXPECT_EQ(sudo.feed("secret-1\r"), Lines{});
}

TEST(CommandTrackerTest, ALineHoldingTheSessionPasswordIsNotRecorded) {
  CommandTracker t;
  t.set_secret("kv-Test-Pass-1");
  EXPECT_EQ(t.feed("echo kv-Test-Pass-1 | sudo -S id\r"), Lines{});
  EXPECT_EQ(t.feed("id\r"), Lines{"id"});
}
