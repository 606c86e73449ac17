// A terminal end to end: the real executable in browser mode, a saved session on the fixture sshd,
// the host-key question, output events, typed input, command history and the session log.
#include <gtest/gtest.h>

#include "core/base64.h"
#include "fixtures/servers.h"
#include "served.h"
#include "store/store.h"
#include "vault/vault.h"

using namespace kelvane;
using namespace kelvane::testing;
namespace fx = kelvane::fixtures;

namespace {

bool is_event(const Json& f, const char* name) { return f.contains("event") && f["event"] == name; }

// Collects "term:data" of one terminal until `text` shows up; answers everything seen.
std::string read_until(ServedClient& c, const std::string& id, const std::string& text) {
  std::string seen;
  while (seen.find(text) == std::string::npos) {
    Json f = c.client.take([&](const Json& f) { return is_event(f, "term:data") && f["payload"]["id"] == id; });
    if (f.is_null()) break;
    seen += base64::decode(f["payload"]["data"].get<std::string>()).value();
  }
  return seen;
}

}  // namespace

TEST(TermOverBridge, OpensASavedSessionTypesAndCloses) {
  fx::Sshd sshd;
  auto root = fx::make_temp_dir("kv-termbridge");
  fs::path data = root / "data", key_home = root / "xdg";
  {
    auto store = store::Store::Open(data.string());
    ASSERT_TRUE(store.ok()) << store.error().message;
    auto keys = vault::user_key_protector((key_home / "kelvane" / "vault").string());
    auto vault = vault::Vault::Open(*store.value(), *keys);
    ASSERT_TRUE(vault.ok()) << vault.error().message;
    models::SessionRec rec;
    rec.session.id = "web";
    rec.session.name = "网页终端";
    rec.session.host = sshd.host();
    rec.session.port = sshd.port();
    rec.session.username = fx::ensure_test_user().name;
    rec.session.authType = "password";
    rec.passwordEnc = vault.value()->Encrypt(fx::ensure_test_user().password).value();
    ASSERT_TRUE(store.value()->SaveSessionRec(rec).ok());
    auto settings = store.value()->GetSettings();
    settings->sessionLogEnabled = true;
    ASSERT_TRUE(store.value()->SaveSettings(*settings).ok());
  }

  ServedClient c(data, key_home);
  ASSERT_TRUE(c.connected);
  int64_t call = ++c.next_id;
  c.client.send(Json{{"id", call}, {"method", "TermOpen"}, {"args", Json::array({"web", 120, 32})}});
  Json prompt = c.client.take([](const Json& f) { return is_event(f, "hostkey:prompt"); });
  ASSERT_FALSE(prompt.is_null());
  c.call("ConfirmHostKey", {prompt["payload"]["reqId"], true, true});
  Json answer = c.client.take([&](const Json& f) { return f.contains("id") && f["id"] == call; });
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  const Json& result = answer["result"];
  const std::string id = result["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(result["sessionId"], "web");
  EXPECT_EQ(result["protocol"], "ssh");
  EXPECT_EQ(result["encoding"], "utf-8");
  EXPECT_EQ(result["serverVersion"], sshd.banner());
  EXPECT_EQ(result["viaJump"], "");

  Json log = c.client.take([](const Json& f) { return is_event(f, "conn:log") && f["payload"]["kind"] == "ok"; });
  EXPECT_EQ(log["payload"]["sid"], "web");
  Json connected = c.client.take([](const Json& f) { return is_event(f, "session:connected"); });
  EXPECT_EQ(connected["payload"]["id"], "web");

  EXPECT_NE(read_until(c, id, "$ ").find("$ "), std::string::npos) << "the shell prompt";
  EXPECT_TRUE(c.call("TermWrite", {id, base64::encode("echo hi\r")}).contains("id"));
  // The echoed command line, then the command's own output line.
  std::string echoed = read_until(c, id, "echo hi\r\n");
  if (echoed.find("hi\r\n", echoed.find("echo hi\r\n") + 9) == std::string::npos) echoed += read_until(c, id, "hi\r\n");
  EXPECT_NE(echoed.find("hi\r\n", echoed.find("echo hi\r\n") + 9), std::string::npos) << echoed;
  Json history = c.client.take([](const Json& f) { return is_event(f, "history:added"); });
  EXPECT_EQ(history["payload"]["command"], "echo hi");
  EXPECT_EQ(history["payload"]["sessionId"], "web");
  EXPECT_EQ(history["payload"]["sessionName"], "网页终端");
  EXPECT_FALSE(c.call("TermResize", {id, 100, 30}).contains("error"));
  EXPECT_FALSE(c.call("TermSetEncoding", {id, "gbk"}).contains("error"));

  EXPECT_FALSE(c.call("TermClose", {id}).contains("error"));
  Json exit = c.client.take([&](const Json& f) { return is_event(f, "term:exit") && f["payload"]["id"] == id; });
  EXPECT_EQ(exit["payload"]["code"], 0) << exit.dump();
  EXPECT_EQ(c.call("TermWrite", {id, base64::encode("x")})["error"], "终端不存在");
  EXPECT_FALSE(c.call("TermClose", {"no-such-terminal"}).contains("error"));
  EXPECT_EQ(c.call("TermOpen", {"missing", 80, 24})["error"].get<std::string>().rfind("会话不存在: ", 0), 0u);

  // The session log of what the terminal showed.
  Json list = c.call("ListSessionLogs")["result"];
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["sessionName"], "网页终端");
  Json content = c.call("ReadSessionLog", {"web", list[0]["date"]})["result"];
  EXPECT_NE(content["content"].get<std::string>().find("hi"), std::string::npos);
  EXPECT_EQ(c.call("ReadSessionLog", {"web", "2024-1-1"})["error"], "日期格式不正确");
  EXPECT_FALSE(c.call("ClearSessionLogs", {"web"}).contains("error"));
  EXPECT_TRUE(c.call("ListSessionLogs")["result"].empty());
  EXPECT_EQ(c.stop(), 0);
  fs::remove_all(root);
}

TEST(TermOverBridge, TelnetConnectionTestAndAdhocTelnetTerminal) {
  fx::Telnetd telnetd;
  auto root = fx::make_temp_dir("kv-termbridge-telnet");
  ServedClient c(root / "data", root / "xdg");
  ASSERT_TRUE(c.connected);
  models::Session s;
  s.protocol = "telnet";
  s.host = telnetd.host();
  s.port = telnetd.port();
  EXPECT_EQ(c.call("TestSession", Json::array({Json(s)}))["result"], "Telnet 服务可用（明文）");

  Json opened = c.call("TermOpenAdhoc", Json::array({Json(s), 80, 24}));
  ASSERT_TRUE(opened.contains("result")) << opened.dump();
  EXPECT_EQ(opened["result"]["protocol"], "telnet");
  EXPECT_EQ(opened["result"]["serverVersion"], "Telnet");
  EXPECT_EQ(opened["result"]["sessionId"].get<std::string>().rfind("adhoc:adhoc-", 0), 0u);
  const std::string id = opened["result"]["id"];
  EXPECT_NE(read_until(c, id, "login: ").find("login: "), std::string::npos);
  EXPECT_FALSE(c.call("TermClose", {id}).contains("error"));
  Json exit = c.client.take([&](const Json& f) { return is_event(f, "term:exit") && f["payload"]["id"] == id; });
  EXPECT_EQ(exit["payload"]["code"], 0);

  // Full-width spaces (from a Chinese input method) are trimmed like ASCII blanks.
  for (const char* host : {"  ", "\u3000", " \u3000\t"}) {
    models::Session blank;
    blank.host = host;
    EXPECT_EQ(c.call("TermOpenAdhoc", Json::array({Json(blank), 80, 24}))["error"], "主机地址不能为空") << host;
  }
  models::Session padded = s;
  padded.host = "\u3000" + s.host + " ";
  EXPECT_EQ(c.call("TestSession", Json::array({Json(padded)}))["result"], "Telnet 服务可用（明文）");
  s.port = 1;  // nothing listens there
  EXPECT_EQ(c.call("TestSession", Json::array({Json(s)}))["error"].get<std::string>().rfind("Telnet 连接失败: ", 0), 0u);
  EXPECT_EQ(c.stop(), 0);
  fs::remove_all(root);
}
