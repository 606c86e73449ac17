// A terminal end to end: the real executable in browser mode, a saved session on the fixture sshd,
// the host-key question, output events, typed input, command history and the session log.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/base64.h"
#include "fixtures/servers.h"
#include "seed.h"
#include "served.h"
#include "store/store.h"
#include "vault/vault.h"
#include "seq_lines.h"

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
    ASSERT_TRUE(store.value()->SaveSessionRec(kelvane::testing::test_session_rec(*vault.value(), "web", "网页终端", sshd)).ok());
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

namespace {

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The output of one terminal, read in order; acknowledged as it arrives, or held back like a page
// that has stopped showing it.
struct Output {
  ServedClient& c;
  std::string id;
  std::string text;
  size_t unacked = 0;

  void ack() {
    if (unacked == 0) return;
    c.client.send(Json{{"id", ++c.next_id}, {"method", "TermAck"}, {"args", Json::array({id, unacked})}});
    unacked = 0;
  }
  // Reads until `text` holds `marker` (after `from`), or no output came for `quiet`; true for the marker.
  bool read(const std::string& marker, bool acknowledge, std::chrono::milliseconds quiet, size_t from = 0,
            std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto last = std::chrono::steady_clock::now();
    while (text.find(marker, from) == std::string::npos) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline || now - last >= quiet) return false;
      std::string frame = c.client.next_text(std::chrono::milliseconds(200));
      if (frame.empty()) continue;
      Json f = Json::parse(frame);
      if (!is_event(f, "term:data") || f["payload"]["id"] != id) continue;
      std::string bytes = base64::decode(f["payload"]["data"].get<std::string>()).value();
      text += bytes;
      unacked += bytes.size();
      last = std::chrono::steady_clock::now();
      if (acknowledge) ack();
    }
    return true;
  }
  void type(const std::string& keys) {
    c.client.send(Json{{"id", ++c.next_id}, {"method", "TermWrite"}, {"args", Json::array({id, base64::encode(keys)})}});
  }
  std::string tail(size_t from) const {
    size_t start = std::max(from, text.size() > 200 ? text.size() - 200 : 0);
    return text.substr(start);
  }
  // Ctrl+C into a flood: the prompt comes back after no more than what was already on its way, and
  // the shell then answers. The next command is typed only at the prompt, as a person would.
  void interrupt_and_check_prompt() {
    size_t from = text.size();
    type("\x03");
    EXPECT_TRUE(read("$ ", true, std::chrono::seconds(30), from, std::chrono::seconds(60)))
        << "no prompt after Ctrl+C; " << text.size() - from << " bytes read since, ending with: " << tail(from);
    EXPECT_LT(text.size() - from, 8'000'000u) << "Ctrl+C waited behind a pile of output";
    size_t prompt = text.size();
    type("echo DO''NE\r");
    EXPECT_TRUE(read("DONE", true, std::chrono::seconds(30), prompt, std::chrono::seconds(60)))
        << "the shell did not answer after Ctrl+C; read since the prompt: " << tail(prompt);
  }
};

}  // namespace

// A page that stops acknowledging output (hidden, busy, gone) holds the terminal back at a few MB:
// nothing piles up in the back end, acknowledging resumes with nothing lost, Ctrl+C gets through a
// flood at once, and a paused terminal still closes.
TEST(TermOverBridge, OutputWaitsForThePagesAcknowledgementsAndLosesNothing) {
  fx::Sshd sshd;
  auto root = fx::make_temp_dir("kv-termbridge-flow");
  seed_session(root / "data", root / "xdg", "flow", "流控", sshd);
  ServedClient c(root / "data", root / "xdg");
  ASSERT_TRUE(c.connected);
  int64_t call = ++c.next_id;
  c.client.send(Json{{"id", call}, {"method", "TermOpen"}, {"args", Json::array({"flow", 120, 32})}});
  Json prompt = c.client.take([](const Json& f) { return is_event(f, "hostkey:prompt"); });
  ASSERT_FALSE(prompt.is_null());
  c.call("ConfirmHostKey", {prompt["payload"]["reqId"], true, true});
  Json answer = c.client.take([&](const Json& f) { return f.contains("id") && f["id"] == call; });
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  Output out{c, answer["result"]["id"].get<std::string>()};
  ASSERT_TRUE(out.read("$ ", true, std::chrono::seconds(30)));

  // 6.9 MB of numbers, shown by a page that does not acknowledge them.
  size_t from = out.text.size();
  out.type("stty -echo; seq 1 1000000; echo EN''D\r");
  EXPECT_FALSE(out.read("END", false, std::chrono::seconds(3), from)) << "all output came without acknowledgements";
  EXPECT_GT(out.text.size() - from, 100'000u);
  EXPECT_LT(out.text.size() - from, 4'000'000u) << "the terminal reads on while the page is behind";
  out.ack();
  ASSERT_TRUE(out.read("END", true, std::chrono::seconds(30), from)) << "output did not resume";
  std::string numbers = out.text.substr(from);
  EXPECT_EQ(first_bad_seq_line(numbers, 1000000), 0) << "output lost or out of order";

  // A flood to a page that reads nothing at all: the back end's memory stays flat.
  ASSERT_TRUE(out.read("$ ", true, std::chrono::seconds(30), numbers.rfind("END") + from));
  long rss_before = rss_kib(c.served.pid);
  out.type("yes\r");
  c.client.pump_until([] { return false; }, std::chrono::milliseconds(200));  // the keys leave
  std::this_thread::sleep_for(std::chrono::seconds(8));  // the flood goes on unread for a while
  long rss_flood = rss_kib(c.served.pid);
  EXPECT_LT(rss_flood - rss_before, 100 * 1024) << "resident memory grew from " << rss_before << " KiB to " << rss_flood;

  // Ctrl+C: the prompt is back after no more than the few MB already on their way.
  out.interrupt_and_check_prompt();

  // The same behind a page that shows output, slowly (about 2 MB/s): nothing piles up anywhere.
  out.type("yes\r");
  auto slow_until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  while (std::chrono::steady_clock::now() < slow_until) {
    size_t before = out.text.size();
    out.read("never", false, std::chrono::milliseconds(300), before, std::chrono::seconds(1));
    size_t shown = out.text.size() - before;
    std::this_thread::sleep_for(std::chrono::microseconds(shown / 2));  // the page is busy showing it
    out.ack();
  }
  out.interrupt_and_check_prompt();

  // A page that never acknowledges leaves the terminal paused, and closing it still works.
  from = out.text.size();
  out.type("yes\r");
  EXPECT_FALSE(out.read("never", false, std::chrono::seconds(3), from));
  EXPECT_FALSE(c.call("TermClose", {out.id}).contains("error"));
  Json exit = c.client.take([&](const Json& f) { return is_event(f, "term:exit") && f["payload"]["id"] == out.id; },
                            std::chrono::seconds(30));
  EXPECT_FALSE(exit.is_null()) << "a paused terminal did not close";
  EXPECT_EQ(c.stop(), 0);
  fs::remove_all(root);
}
