// Testing a connection from the session editor, end to end: the bridge in browser mode, a real
// sshd, the host-key question answered through the bridge, jump hosts and proxies.
#include <gtest/gtest.h>

#include "fixtures/servers.h"
#include "seed.h"
#include "served.h"

using namespace kelvane;
using namespace kelvane::testing;
namespace fx = kelvane::fixtures;

namespace {

models::Session session_for(const fx::Sshd& sshd) {
  models::Session s;
  s.name = "t";
  s.host = sshd.host();
  s.port = sshd.port();
  s.username = fx::ensure_test_user().name;
  s.authType = "password";
  s.password = fx::ensure_test_user().password;
  return s;
}

// Calls TestSession and answers every host-key question with "accept, remember" until the answer
// comes; reports how many questions were asked.
Json test_session(ServedClient& c, const models::Session& session, int& questions) {
  int64_t id = ++c.next_id;
  c.client.send(Json{{"id", id}, {"method", "TestSession"}, {"args", Json::array({Json(session)})}});
  for (;;) {
    Json frame = c.client.take([&](const Json& f) {
      return (f.contains("id") && f["id"] == id) || (f.contains("event") && f["event"] == "hostkey:prompt");
    });
    if (!frame.is_object() || frame.contains("id")) return frame;
    ++questions;
    c.call("ConfirmHostKey", {frame["payload"]["reqId"], true, true});
  }
}

}  // namespace

TEST(TestSessionOverBridge, AnswersTheServerVersionDirectlyThroughAJumpAndThroughProxies) {
  fx::Sshd sshd, inner;
  fx::HttpProxy http(fx::ProxyAuth{"pu", "pp"});
  fx::Socks5Proxy socks(fx::ProxyAuth{"su", "sp"});
  auto root = fx::make_temp_dir("kv-testsession");
  fs::path data = root / "data", key_home = root / "xdg";

  // A saved jump session, sealed the way the program seals it.
  seed_session(data, key_home, "hop", "跳板", sshd);

  ServedClient c(data, key_home);
  ASSERT_TRUE(c.connected);

  int questions = 0;
  Json direct = test_session(c, session_for(sshd), questions);
  EXPECT_EQ(direct["result"], sshd.banner()) << direct.dump();
  EXPECT_EQ(questions, 1);

  models::Session via_jump = session_for(inner);
  via_jump.jumpSessionId = "hop";
  questions = 0;
  Json jumped = test_session(c, via_jump, questions);
  EXPECT_EQ(jumped["result"], inner.banner()) << jumped.dump();
  EXPECT_EQ(questions, 1) << "the hop's key is already trusted; the inner server's is new";

  struct ProxyCase {
    const char* type;
    std::string host;
    int port;
    std::string user, pass;
  } proxies[] = {{"http", http.host(), http.port(), "pu", "pp"}, {"socks5", socks.host(), socks.port(), "su", "sp"}};
  for (const auto& p : proxies) {
    models::Session s = session_for(sshd);
    s.proxyType = p.type;
    s.proxyHost = p.host;
    s.proxyPort = p.port;
    s.proxyUser = p.user;
    s.proxyPass = p.pass;
    questions = 0;
    Json answer = test_session(c, s, questions);
    EXPECT_EQ(answer["result"], sshd.banner()) << p.type << " " << answer.dump();
    EXPECT_EQ(questions, 0);
  }

  // A refused key and a wrong password come back as the user-facing texts.
  models::Session wrong = session_for(sshd);
  wrong.password = "nope";
  Json denied = test_session(c, wrong, questions);
  EXPECT_EQ(denied["error"].get<std::string>().rfind("认证失败：用户名、密码或私钥不正确。原始错误: ", 0), 0u) << denied.dump();
  models::Session blank;
  EXPECT_EQ(c.call("TestSession", Json::array({Json(blank)}))["error"], "主机地址不能为空");
  blank.host = "\u3000 ";
  EXPECT_EQ(c.call("TestSession", Json::array({Json(blank)}))["error"], "主机地址不能为空");
  models::Session ask = session_for(sshd);
  ask.authType = "ask";
  ask.password.clear();
  EXPECT_EQ(c.call("TestSession", Json::array({Json(ask)}))["error"], "该会话使用「每次询问」认证，请先输入密码");
  EXPECT_EQ(c.stop(), 0);
  fs::remove_all(root);
}
