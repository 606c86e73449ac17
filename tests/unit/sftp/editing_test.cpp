#include <gtest/gtest.h>

#include "sftp/editing.h"

using namespace kelvane::sftp;
using Words = std::vector<std::string>;

TEST(EditorCommand, SettingThenVisualThenEditorEachSplitAtWhiteSpace) {
  struct Case {
    const char* setting;
    const char* visual;
    const char* editor;
    Words command;
  } cases[] = {
      {"gedit", "vis", "ed", {"gedit"}},
      {"  code -w  ", nullptr, nullptr, {"code", "-w"}},
      {"/opt/my editor/bin --wait", nullptr, nullptr, {"/opt/my", "editor/bin", "--wait"}},
      {"a\tb\nc", nullptr, nullptr, {"a", "b", "c"}},
      {"", "emacsclient -c", "nano", {"emacsclient", "-c"}},
      {" \t ", "kate", "nano", {"kate"}},
      {"", "", "nano -w", {"nano", "-w"}},
      {"", "   ", "nano", {"nano"}},
      {"", nullptr, "vi", {"vi"}},
      // The stored default names no program here: the desktop's choice stands in for it.
      {"notepad", "kate", "nano", {"kate"}},
      {"notepad", nullptr, nullptr, {}},
      {"notepad --x", nullptr, nullptr, {"notepad", "--x"}},
      {"", nullptr, nullptr, {}},
      {"", "", "", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(editor_command(c.setting, c.visual, c.editor), c.command)
        << "setting=" << c.setting << " visual=" << (c.visual ? c.visual : "(unset)")
        << " editor=" << (c.editor ? c.editor : "(unset)");
}

TEST(WorkingCopyPath, RemoteElementsUnderTheViewFolder) {
  const std::string v = "/data/editor/0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string remote, local;
  } cases[] = {
      {"/etc/nginx/nginx.conf", v + "/etc/nginx/nginx.conf"},
      {"/tmp/a:b?.txt", v + "/tmp/a%3Ab%3F.txt"},
      {"/x/p|q*r\"s<t>u", v + "/x/p%7Cq%2Ar%22s%3Ct%3Eu"},
      {"/tmp/a_b_.txt", v + "/tmp/a_b_.txt"},
      {"/tmp/50%.txt", v + "/tmp/50%25.txt"},
      {"/tmp/a%3Ab.txt", v + "/tmp/a%253Ab.txt"},
      {"/", v + "/_"},
      {"", v + "/_"},
      {"relative/file", v + "/relative/file"},
      {"/a//b/./c", v + "/a/b/c"},
      {"/../../../etc/passwd", v + "/etc/passwd"},
      {"..", v + "/_"},
      {"/a/../../b", v + "/b"},
      {"/back\\slash", v + "/back\\slash"},
      {std::string("/nul\0x/y", 8), v + "/nul%00x/y"},
      {std::string("/..\0x", 5), v + "/..%00x"},
  };
  for (const auto& c : cases) EXPECT_EQ(working_copy_path(v, c.remote), c.local) << c.remote;
}

TEST(WorkingCopyPath, OnlyCanonicalViewIdsNameAFolder) {
  EXPECT_EQ(view_editor_folder("/data", "0f8fad5b-d9cb-469f-a165-70867728950e").value(),
            "/data/editor/0f8fad5b-d9cb-469f-a165-70867728950e");
  for (const char* bad : {"", "..", "../keep", "/etc", "0F8FAD5B-D9CB-469F-A165-70867728950E", "x/../.."})
    EXPECT_FALSE(view_editor_folder("/data", bad).has_value()) << bad;
  EXPECT_EQ(watch_key("v", "/a:b"), "v:/a:b");
}
