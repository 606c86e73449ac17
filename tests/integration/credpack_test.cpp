// Moving a catalogue between data directories: the credential package carries every secret to a
// back end with another vault key (another HOME), the backup file carries none. Both imports are
// one transaction, and an import never sends a stored secret to a server other than its own.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "catalog_fixture.h"
#include "credpack/credpack.h"
#include "served.h"

using namespace kelvane;
using namespace kelvane::testing;
namespace fx = kelvane::fixtures;

namespace {

const std::string kPass = "迁移口令迁移口令";

Json result_of(const Json& answer) {
  EXPECT_FALSE(answer.contains("error")) << answer.dump();
  return answer.contains("result") ? answer["result"] : Json();
}

Json session_named(ServedClient& c, const std::string& name) {
  Json listed = c.call("ListSessions");
  for (const auto& s : listed["result"]["sessions"])
    if (s["name"] == name) return s;
  return Json();
}

size_t count_of(ServedClient& c, const char* list) { return c.call("ListSessions")["result"][list].size(); }

// A write the database itself refuses: inserting the session named `name` into the running back
// end's file fails with "拒绝写入".
void refuse_session_named(const fs::path& data_dir, const std::string& name) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data_dir / "sterrow.db").c_str(), &db), SQLITE_OK);
  std::string sql = "CREATE TRIGGER refuse BEFORE INSERT ON sessions WHEN NEW.name = '" + name +
                    "' BEGIN SELECT RAISE(ABORT, '拒绝写入'); END";
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

}  // namespace

TEST(CredentialPackage, MovesTheCatalogueWithItsSecretsToAnotherHome) {
  fx::Sshd sshd;
  auto root = fx::make_temp_dir("kv-credpack");
  ServedClient a(root / "a" / "data", root / "a" / "xdg");
  ASSERT_TRUE(a.connected);
  Json key = result_of(slow_call(a, "GenerateKey", {"部署密钥", "ed25519", "key-pass-1"}));
  auto keyd = sshd_for_keys(root / "authorized", {key["publicKey"]});
  Json prod = result_of(a.call("SaveFolder", {Json{{"name", "生产"}}}));
  Json db = result_of(a.call("SaveFolder", {Json{{"name", "数据库"}, {"parentId", prod["id"]}}}));
  const std::string user = fx::ensure_test_user().name;
  Json by_password = result_of(a.call(
      "SaveSession", {Json{{"name", "口令登录"}, {"host", sshd.host()}, {"port", sshd.port()}, {"username", user},
                           {"authType", "password"}, {"password", fx::ensure_test_user().password},
                           {"folderId", db["id"]}}}));
  Json by_key = result_of(a.call(
      "SaveSession", {Json{{"name", "密钥登录"}, {"host", keyd->host()}, {"port", keyd->port()}, {"username", user},
                           {"authType", "key"}, {"keyId", key["id"]}, {"folderId", prod["id"]}}}));
  result_of(a.call("SaveQuickCmd", {Json{{"name", "迁移检查"}, {"command", "uptime"}}}));
  EXPECT_EQ(a.call("ExportCredentialsPackage", {"short"})["error"], "口令至少 8 位");
  std::string package = result_of(slow_call(a, "ExportCredentialsPackage", {kPass}));
  ASSERT_EQ(package.rfind("{\n  \"kind\": \"kelvane-credentials\",\n  \"version\": 1,", 0), 0u) << package.substr(0, 80);
  EXPECT_EQ(a.stop(), 0);

  ServedClient b(root / "b" / "data", root / "b" / "xdg");
  ASSERT_TRUE(b.connected);
  size_t seeded_cmds = b.call("ListQuickCmds")["result"].size();
  // Packages that do not open change nothing.
  std::string flipped = package;
  // Another base64 letter, so the text still decodes and only the ciphertext changes.
  char& letter = flipped[flipped.find("\"data\": \"") + 12];
  letter = letter == 'A' ? 'B' : 'A';
  struct Bad {
    std::string text, passphrase, message;
  } bad[] = {{package, "错误的口令错误的口令", "口令错误或凭据包已损坏"},
             {flipped, kPass, "口令错误或凭据包已损坏"},
             {package.substr(0, package.size() - 40), kPass, "不是 Kelvane 加密凭据包"}};
  for (const auto& c : bad) EXPECT_EQ(slow_call(b, "ImportCredentialsPackage", {c.text, c.passphrase})["error"], c.message);
  EXPECT_EQ(count_of(b, "sessions"), 0u);
  EXPECT_EQ(count_of(b, "folders"), 0u);
  EXPECT_EQ(b.call("ListKeys")["result"].size(), 0u);

  Json counts = result_of(slow_call(b, "ImportCredentialsPackage", {package, kPass}));
  EXPECT_EQ(counts, (Json{{"folders", 2}, {"sessions", 2}, {"updated", 0}, {"keys", 1}, {"quickCmds", seeded_cmds + 1},
                          {"tunnels", 0}, {"knownHosts", 0}, {"skipped", 0}, {"skippedItems", Json::array()},
                          {"secretsDropped", 0}}));
  // The restored sessions log in with what the package carried: the password, and the key with
  // its passphrase, now sealed under this HOME's vault key.
  for (const auto& id : {by_password["id"], by_key["id"]}) {
    Json view = slow_call(b, "SftpOpen", {id});
    EXPECT_TRUE(view.contains("result")) << view.dump();
  }
  Json restored = session_named(b, "口令登录");
  EXPECT_EQ(restored["folderId"], db["id"]);
  EXPECT_EQ(restored["hasPassword"], true);
  EXPECT_EQ(b.call("GetKeyDetail", {key["id"]})["result"]["hasPassphrase"], true);
  // Once more: everything is already there.
  Json again = result_of(slow_call(b, "ImportCredentialsPackage", {package, kPass}));
  EXPECT_EQ(again["sessions"], 0);
  EXPECT_EQ(again["updated"], 2);
  EXPECT_EQ(again["folders"], 0);
  EXPECT_EQ(b.stop(), 0);
  fs::remove_all(root);
}

TEST(SessionBackup, CarriesNoSecretsKeepsThemOnlyForTheSameServerAndRollsBackOnFailure) {
  auto root = fx::make_temp_dir("kv-backup");
  ServedClient c(root / "data", root / "xdg");
  ASSERT_TRUE(c.connected);
  Json folder = result_of(c.call("SaveFolder", {Json{{"name", "<运维> & 测试"}}}));
  Json kept = result_of(c.call("SaveSession", {Json{{"name", "保留"}, {"host", "kept.example"}, {"username", "root"},
                                                    {"authType", "password"}, {"password", "pw-kept"},
                                                    {"folderId", folder["id"]}}}));
  Json moved = result_of(c.call("SaveSession", {Json{{"name", "改主机"}, {"host", "old.example"}, {"username", "root"},
                                                     {"authType", "password"}, {"password", "pw-moved"},
                                                     {"proxyType", "socks5"}, {"proxyHost", "proxy.example"},
                                                     {"proxyPort", 1080}, {"proxyPass", "pw-proxy"}}}));
  std::string text = result_of(c.call("SessionsBackupJSON"));
  EXPECT_EQ(text.rfind("{\n  \"sterrow\": \"sterrow-sessions\",\n  \"version\": 1,\n  \"exportedAt\": ", 0), 0u);
  EXPECT_NE(text.find("\\u003c运维\\u003e \\u0026 测试"), std::string::npos);
  for (const char* secret : {"pw-kept", "pw-moved", "pw-proxy"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  Json written = Json::parse(text);
  for (const auto& s : written["sessions"])
    for (const char* key : {"password", "keyPassphrase", "proxyPass"}) EXPECT_FALSE(s.contains(key)) << key;

  // The same file back: all updated in place, nothing added, secrets kept.
  Json same = result_of(c.call("ImportSessionsJSON", {text}));
  EXPECT_EQ(same["sessions"], 0);
  EXPECT_EQ(same["folders"], 0);
  EXPECT_EQ(same["updated"], 2);
  EXPECT_EQ(c.call("GetSessionDetail", {kept["id"]})["result"]["password"], "pw-kept");

  // A crafted file: one session renamed, one pointed at another server and another proxy.
  Json doc = Json::parse(text);
  for (auto& s : doc["sessions"]) {
    if (s["id"] == kept["id"]) s["name"] = "保留（改名）";
    if (s["id"] == moved["id"]) {
      s["host"] = "203.0.113.9";
      s["proxyPort"] = 1081;
    }
  }
  result_of(c.call("ImportSessionsJSON", {doc.dump()}));
  Json kept_now = c.call("GetSessionDetail", {kept["id"]})["result"];
  EXPECT_EQ(kept_now["name"], "保留（改名）");
  EXPECT_EQ(kept_now["password"], "pw-kept");
  Json moved_now = c.call("GetSessionDetail", {moved["id"]})["result"];
  EXPECT_EQ(moved_now["host"], "203.0.113.9");
  EXPECT_FALSE(moved_now.contains("password")) << moved_now.dump();
  EXPECT_FALSE(moved_now.contains("proxyPass")) << moved_now.dump();

  // A file that fails half-way leaves nothing of itself behind.
  refuse_session_named(root / "data", "坏连接");
  Json failing{{"sterrow", "sterrow-sessions"},
               {"folders", {{{"id", "f-new"}, {"name", "新分组"}}}},
               {"sessions", {{{"id", "s-new"}, {"name", "新连接"}, {"host", "new.example"}, {"folderId", "f-new"}},
                             {{"id", "s-bad"}, {"name", "坏连接"}, {"host", "bad.example"}}}}};
  EXPECT_EQ(c.call("ImportSessionsJSON", {failing.dump()})["error"], "导入会话「坏连接」失败: 拒绝写入");
  EXPECT_EQ(count_of(c, "sessions"), 2u);
  EXPECT_EQ(count_of(c, "folders"), 1u);
  // A session without a host is left out and named; the rest of the file is imported.
  failing["sessions"][1]["host"] = " ";
  Json skipped = result_of(c.call("ImportSessionsJSON", {failing.dump()}));
  EXPECT_EQ(skipped["sessions"], 1);
  EXPECT_EQ(skipped["folders"], 1);
  EXPECT_EQ(skipped["skipped"], 1);
  EXPECT_EQ(skipped["skippedItems"], Json::array({"会话「坏连接」: 主机地址不能为空"}));
  EXPECT_EQ(session_named(c, "新连接")["folderId"], "f-new");
  struct Wrong {
    std::string text, message;
  } wrong[] = {{"not json", "文件不是有效的 JSON"},
               {"{\"version\": 1}", "不是 Kelvane 会话备份文件"},
               {"{\"sterrow\": \"sterrow-sessions\", \"sessions\": {\"a\": 1}}", "会话备份文件格式错误: sessions 应为列表"}};
  for (const auto& w : wrong) EXPECT_EQ(c.call("ImportSessionsJSON", {w.text})["error"], w.message);
  EXPECT_EQ(c.stop(), 0);
  fs::remove_all(root);
}

TEST(CredentialPackage, AnImportThatFailsHalfWayLeavesTheCatalogueAsItWas) {
  auto root = fx::make_temp_dir("kv-credpack-rollback");
  ServedClient c(root / "data", root / "xdg");
  ASSERT_TRUE(c.connected);
  size_t cmds_before = c.call("ListQuickCmds")["result"].size();
  Json package{{"version", 1},
               {"folders", {{{"id", "f1"}, {"name", "迁入"}}}},
               {"keys", {{{"id", "k1"}, {"name", "迁入密钥"}, {"privateKey", "-----BEGIN OPENSSH PRIVATE KEY-----\nx\n"}}}},
               {"quickCmds", {{{"id", "q1"}, {"name", "迁入命令"}, {"command", "true"}}}},
               {"sessions", {{{"id", "s1"}, {"name", "好"}, {"host", "good.example"}, {"password", "pw"}},
                             {{"id", "s0"}, {"name", "无主机"}, {"host", ""}},
                             {{"id", "s2"}, {"name", "坏"}, {"host", "bad.example"}}}}};
  refuse_session_named(root / "data", "坏");
  std::string sealed = credpack::seal(kPass, package.dump()).value();
  EXPECT_EQ(slow_call(c, "ImportCredentialsPackage", {sealed, kPass})["error"], "导入连接「坏」失败: 拒绝写入");
  EXPECT_EQ(count_of(c, "sessions"), 0u);
  EXPECT_EQ(count_of(c, "folders"), 0u);
  EXPECT_EQ(c.call("ListKeys")["result"].size(), 0u);
  EXPECT_EQ(c.call("ListQuickCmds")["result"].size(), cmds_before);
  EXPECT_EQ(c.stop(), 0);
  fs::remove_all(root);
}
