// The catalogue through the bridge in browser mode: sessions in folders with sealed passwords,
// generated keys that a real sshd accepts, quick commands seeded at start, notes through Markdown.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "fixtures/servers.h"
#include "models/records.h"
#include "catalog_fixture.h"
#include "served.h"

using namespace kelvane;
using namespace kelvane::testing;
namespace fx = kelvane::fixtures;

namespace {

Json key_session(const fx::Sshd& sshd, const std::string& keyId) {
  models::Session s;
  s.host = sshd.host();
  s.port = sshd.port();
  s.username = fx::ensure_test_user().name;
  s.authType = "key";
  s.keyId = keyId;
  return Json(s);
}

}  // namespace

TEST(CatalogOverBridge, FoldersSessionsKeysQuickCommandsAndNotes) {
  auto root = fx::make_temp_dir("kv-catalog-bridge");
  ServedClient c(root / "data", root / "xdg");
  ASSERT_TRUE(c.connected);

  // Quick commands are there after a fresh start.
  Json cmds = c.call("ListQuickCmds");
  ASSERT_TRUE(cmds["result"].is_array()) << cmds.dump();
  EXPECT_EQ(cmds["result"].size(), 20u);
  EXPECT_EQ(c.call("ListQuickCmdFolders")["result"].size(), 3u);
  Json saved_cmd = c.call("SaveQuickCmd", {Json{{"name", "列表"}, {"command", "ls -la"}}});
  EXPECT_FALSE(saved_cmd["result"]["id"].get<std::string>().empty()) << saved_cmd.dump();
  Json event = c.client.take([](const Json& f) { return f.value("event", "") == "quickcmds:changed"; },
                             std::chrono::seconds(5));
  EXPECT_TRUE(event.is_object()) << "quickcmds:changed";
  EXPECT_FALSE(event.contains("payload"));
  EXPECT_EQ(c.call("SaveQuickCmd", {Json{{"name", "x"}}})["error"], "名称和命令不能为空");

  // A folder and a session with a password.
  Json folder = c.call("SaveFolder", {Json{{"name", "生产"}}})["result"];
  ASSERT_TRUE(folder.is_object());
  std::string folder_id = folder["id"];
  EXPECT_EQ(c.call("SaveFolder", {Json{{"name", " "}}})["error"], "分组名不能为空");
  Json session = c.call("SaveSession", {Json{{"host", "db1.example"},
                                             {"username", "root"},
                                             {"authType", "password"},
                                             {"password", "Pa55-word"},
                                             {"folderId", folder_id}}})["result"];
  ASSERT_TRUE(session.is_object());
  std::string session_id = session["id"];
  EXPECT_EQ(session["port"], 22);
  EXPECT_EQ(session["name"], "db1.example");
  EXPECT_FALSE(session.contains("password"));
  EXPECT_EQ(c.call("SaveSession", {Json{{"host", "  "}}})["error"], "主机地址不能为空");

  Json list = c.call("ListSessions")["result"];
  ASSERT_EQ(list["folders"].size(), 1u);
  ASSERT_EQ(list["sessions"].size(), 1u);
  EXPECT_EQ(list["sessions"][0]["folderId"], folder_id);
  EXPECT_EQ(list["sessions"][0]["hasPassword"], true);
  EXPECT_FALSE(list["sessions"][0].contains("password"));
  Json detail = c.call("GetSessionDetail", {session_id})["result"];
  EXPECT_EQ(detail["password"], "Pa55-word");
  EXPECT_EQ(c.call("SessionPassword", {session_id})["result"], "Pa55-word");

  // An ed25519 key, generated here, logs in through TestSession.
  Json key = slow_call(c, "GenerateKey", {"", "ed25519", ""})["result"];
  ASSERT_TRUE(key.is_object());
  EXPECT_EQ(key["keyType"], "ssh-ed25519");
  EXPECT_EQ(key["name"].get<std::string>().rfind("生成密钥 ", 0), 0u);
  EXPECT_FALSE(key.contains("privateKey"));
  EXPECT_EQ(c.call("ListKeys")["result"].size(), 1u);
  auto sshd = sshd_for_keys(root / "keys", {key["publicKey"]});
  Json tested = slow_call(c, "TestSession", {key_session(*sshd, key["id"])});
  EXPECT_EQ(tested["result"], sshd->banner()) << tested.dump();
  EXPECT_EQ(c.call("ListKnownHosts")["result"].size(), 1u) << "the accepted host key was remembered";

  // Deleting the folder moves the session to the top level.
  EXPECT_FALSE(c.call("DeleteFolder", {folder_id}).contains("error"));
  list = c.call("ListSessions")["result"];
  EXPECT_TRUE(list["folders"].empty());
  ASSERT_EQ(list["sessions"].size(), 1u);
  EXPECT_EQ(list["sessions"][0]["folderId"], "");

  // A note round-trips through export and import.
  Json nf = c.call("SaveNoteFolder", {Json{{"name", "手册"}}})["result"];
  Json note = c.call("SaveNote", {Json{{"title", "重启 nginx"}, {"content", "systemctl restart nginx"}, {"folderId", nf["id"]}}})["result"];
  ASSERT_TRUE(note.is_object());
  fs::path exported = root / "export";
  Json exp = c.call("ExportNotesMarkdown", {exported.string()})["result"];
  EXPECT_EQ(exp["notes"], 1);
  EXPECT_EQ(exp["folders"], 1);
  EXPECT_TRUE(fs::exists(exported / "手册" / "重启 nginx.md"));
  EXPECT_FALSE(c.call("DeleteNote", {note["id"]}).contains("error"));
  EXPECT_FALSE(c.call("DeleteNoteFolder", {nf["id"]}).contains("error"));
  Json imp = c.call("ImportNotesMarkdownFolder", {exported.string()})["result"];
  EXPECT_EQ(imp["notes"], 1) << imp.dump();
  EXPECT_EQ(imp["folders"], 1);
  Json notes = c.call("ListNotes")["result"];
  ASSERT_EQ(notes["notes"].size(), 1u);
  ASSERT_EQ(notes["folders"].size(), 1u);
  EXPECT_EQ(notes["folders"][0]["name"], "手册");
  EXPECT_EQ(notes["notes"][0]["title"], "重启 nginx");
  EXPECT_EQ(notes["notes"][0]["folderId"], notes["folders"][0]["id"]);
  Json back = c.call("GetNote", {notes["notes"][0]["id"]})["result"];
  EXPECT_EQ(back["content"], "systemctl restart nginx\n");
  EXPECT_EQ(c.call("SearchNotes", {"restart"})["result"].size(), 1u);

  EXPECT_EQ(c.stop(), 0);
  fs::remove_all(root);
}

TEST(CatalogOverBridge, GeneratedKeysOfEveryTypeLogInAndWrongPassphrasesAreRefused) {
  auto root = fx::make_temp_dir("kv-catalog-keys");
  ServedClient c(root / "data", root / "xdg");
  ASSERT_TRUE(c.connected);
  struct Case {
    std::string kind, passphrase;
  } cases[] = {{"ed25519", "ed pass"}, {"ecdsa-p256", ""}, {"ecdsa-p256", "ec-pass"}, {"rsa2048", "rsa-pass"},
               {"rsa4096", ""}};
  std::vector<Json> keys;
  std::vector<std::string> lines;
  for (const auto& k : cases) {
    Json key = slow_call(c, "GenerateKey", {k.kind + " key", k.kind, k.passphrase})["result"];
    ASSERT_TRUE(key.is_object()) << k.kind;
    lines.push_back(key["publicKey"]);
    keys.push_back(key);
  }
  EXPECT_EQ(slow_call(c, "GenerateKey", {"", "rsa1024", ""})["error"], "不支持的密钥类型: rsa1024");

  auto sshd = sshd_for_keys(root / "keys", lines);
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(cases[i].kind + "/" + cases[i].passphrase);
    Json answer = slow_call(c, "TestSession", {key_session(*sshd, keys[i]["id"])});
    EXPECT_EQ(answer["result"], sshd->banner()) << answer.dump();
  }

  // The encrypted key pasted again: refused without or with a wrong passphrase, nothing stored.
  Json detail = c.call("GetKeyDetail", {keys[0]["id"]})["result"];
  EXPECT_EQ(detail["hasPassphrase"], true);
  Json pasted{{"name", "pasted"}, {"privateKey", detail["privateKey"]}};
  EXPECT_EQ(c.call("SaveKey", {pasted, ""})["error"], "私钥已加密：请填写正确的私钥口令");
  EXPECT_EQ(c.call("SaveKey", {pasted, "wrong"})["error"], "私钥已加密：请填写正确的私钥口令");
  EXPECT_EQ(c.call("ListKeys")["result"].size(), keys.size());
  Json ok = c.call("SaveKey", {pasted, cases[0].passphrase})["result"];
  EXPECT_EQ(ok["keyType"], "ssh-ed25519");
  EXPECT_EQ(ok["publicKey"], keys[0]["publicKey"]);

  // A key that the server does not know is refused by it.
  Json stranger = slow_call(c, "GenerateKey", {"stranger", "ed25519", ""})["result"];
  Json refused = slow_call(c, "TestSession", {key_session(*sshd, stranger["id"])});
  EXPECT_TRUE(refused.contains("error")) << refused.dump();

  EXPECT_EQ(c.stop(), 0);
  fs::remove_all(root);
}

TEST(CatalogOverBridge, QuickCommandsAreSeededOnceEvenByTwoProcessesStartingTogether) {
  auto root = fx::make_temp_dir("kv-catalog-seed");
  fs::path data = root / "data", xdg = root / "xdg";
  {
    auto first = std::async(std::launch::async, [&] { return std::make_unique<ServedClient>(data, xdg); });
    auto second = std::async(std::launch::async, [&] { return std::make_unique<ServedClient>(data, xdg); });
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a->connected);
    ASSERT_TRUE(b->connected);
    EXPECT_EQ(a->call("ListQuickCmds")["result"].size(), 20u);
    EXPECT_EQ(b->call("ListQuickCmdFolders")["result"].size(), 3u);
    EXPECT_FALSE(a->call("DeleteQuickCmd", {"sys-disk"}).contains("error"));
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
  }
  ServedClient again(data, xdg);
  ASSERT_TRUE(again.connected);
  Json cmds = again.call("ListQuickCmds")["result"];
  EXPECT_EQ(cmds.size(), 19u) << "a deleted built-in is not added back";
  EXPECT_EQ(again.stop(), 0);
  fs::remove_all(root);
}
