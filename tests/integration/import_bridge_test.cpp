// Import through the real executable's bridge: each reader's file as the user would choose it,
// then applying what was found, and batch import.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "served.h"

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::testing;

namespace {

class ImportOverBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kv-import-bridge-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path write(const std::string& rel, const std::string& bytes) {
    fs::path p = root_ / "fx" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
  }

  fs::path root_;
};

// "name@host:port user" of each item.
std::vector<std::string> found(const Json& answer) {
  std::vector<std::string> out;
  if (!answer.contains("result")) return {answer.dump()};
  for (const Json& s : answer["result"]["items"])
    out.push_back(s["name"].get<std::string>() + "@" + s["host"].get<std::string>() + ":" +
                  std::to_string(s["port"].get<int64_t>()) + " " + s["username"].get<std::string>());
  return out;
}

TEST_F(ImportOverBridge, EachReaderFindsItsSessionsAndTheyApplyWithSealedPasswords) {
  // A UTF-16LE file with a byte-order mark, as Xshell 6 and later write them.
  auto utf16 = [](const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  write("ssh/config", "Host web\n HostName 10.0.0.5\n User deploy\n");
  write("putty.reg", utf16("Windows Registry Editor Version 5.00\r\n\r\n"
                           "[HKEY_CURRENT_USER\\Software\\V\\PuTTY\\Sessions\\My%20Box]\r\n"
                           "\"HostName\"=\"admin@box.example\"\r\n\"PortNumber\"=dword:00000016\r\n"));
  write("xshell/a.xsh", utf16("[CONNECTION]\r\nHost=xs.example\r\nPort=2201\r\n"
                              "[CONNECTION:AUTHENTICATION]\r\nUserName=root\r\nPassword=enc\r\n"));
  write("crt/s.ini", "\xEF\xBB\xBFS:\"Hostname\"=crt.example\r\nD:\"[SSH2] Port\"=00000016\r\n");
  write("MobaXterm.ini", "[Bookmarks]\r\nSubRep=\r\nmoba = #109#0%moba.example%22%ops%%\r\n");
  write("finalshell/conn/a.json", R"({"host":"fs.example","port":2200,"user_name":"u","password":"x"})");
  fs::path db = root_ / "fx" / "xt" / "local-store.db";
  fs::create_directories(db.parent_path());
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h,
                         "CREATE TABLE local_store (store_key TEXT, payload TEXT);"
                         "INSERT INTO local_store VALUES ('ServerDatabaseLocalImp', "
                         "'{\"title\":\"xt\",\"host\":\"xt.example\",\"username\":\"root\",\"password\":\"s3cret\"}');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(h);

  ServedClient s(root_ / "data", root_ / "user");
  ASSERT_TRUE(s.connected);
  const fs::path fx = root_ / "fx";
  struct Case {
    const char* source;
    fs::path path;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases = {
      {"sshconfig", fx / "ssh/config", {"web@10.0.0.5:22 deploy"}},
      {"putty", fx / "putty.reg", {"My Box@box.example:22 admin"}},
      {"xshell", fx / "xshell", {"a@xs.example:2201 root"}},
      {"securecrt", fx / "crt", {"s@crt.example:22 "}},
      {"mobaxterm", fx / "MobaXterm.ini", {"moba@moba.example:22 ops"}},
      {"finalshell", fx / "finalshell/conn", {"fs.example@fs.example:2200 u"}},
      {"xterminal", fx / "xt", {"xt@xt.example:22 root"}},
  };
  for (const Case& c : cases) {
    Json answer = s.call("ImportInspect", Json::array({c.source, c.path.string()}));
    EXPECT_EQ(found(answer), c.items) << c.source;
    if (!answer.contains("result")) continue;
    EXPECT_EQ(answer["result"]["source"], c.source);
    // Only XTerminal keeps a usable password; the others' stay behind.
    for (const Json& item : answer["result"]["items"])
      EXPECT_EQ(item.contains("password"), std::string(c.source) == "xterminal") << c.source;
  }

  Json xt = s.call("ImportInspect", Json::array({"xterminal", (fx / "xt").string()}));
  ASSERT_TRUE(xt.contains("result")) << xt;
  Json applied = s.call("ImportApply", Json::array({"xterminal", xt["result"]["items"], "", "迁移", true}));
  EXPECT_EQ(applied["result"], (Json{{"added", 1}, {"skipped", 0}, {"errors", Json::array()}})) << applied;
  Json again = s.call("ImportApply", Json::array({"xterminal", xt["result"]["items"], "", "迁移", true}));
  EXPECT_EQ(again["result"], (Json{{"added", 0}, {"skipped", 1}, {"errors", Json::array()}})) << again;

  Json list = s.call("ListSessions")["result"];
  ASSERT_EQ(list["sessions"].size(), 1u) << list;
  const Json& saved = list["sessions"][0];
  ASSERT_EQ(list["folders"].size(), 1u) << list;
  EXPECT_EQ(list["folders"][0]["name"], "迁移");
  EXPECT_EQ(saved["folderId"], list["folders"][0]["id"]);
  EXPECT_EQ(saved["hasPassword"], true);
  EXPECT_FALSE(saved.contains("password")) << saved;
  Json detail = s.call("GetSessionDetail", Json::array({saved["id"]}))["result"];
  EXPECT_EQ(detail["password"], "s3cret");
  EXPECT_EQ(detail["remark"], "导入自 XTerminal");

  Json missing = s.call("ImportApply", Json::array({"xterminal", xt["result"]["items"], "gone", "", false}));
  EXPECT_EQ(missing["error"], "目标分组不存在，请重新选择") << missing;
  Json unknown = s.call("ImportInspect", Json::array({"nope", ""}));
  EXPECT_EQ(unknown["error"], "未知导入源: nope") << unknown;

  Json batch = s.call("BatchImportSessions",
                      Json::array({"", Json::array({Json{{"host", "b1.example"}, {"port", 0}, {"username", "r"},
                                                         {"password", "p"}, {"name", ""}},
                                                    Json{{"host", " "}, {"port", 22}, {"username", ""},
                                                         {"password", ""}, {"name", "blank"}}}),
                                   true}));
  EXPECT_EQ(batch["result"], (Json{{"added", 1}, {"skipped", 0}, {"errors", Json::array()}})) << batch;
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
