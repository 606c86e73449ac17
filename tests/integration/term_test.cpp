// Terminals against real servers: the fixture sshd through the pool, and a real telnetd.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <utility>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "seed.h"
#include "core/base64.h"
#include "fixtures/servers.h"
#include "sessionlog/sessionlog.h"
#include "sshx/pool.h"
#include "store/store.h"
#include "term/manager.h"
#include "vault/vault.h"
#include "seq_lines.h"
#include "wait_until.h"

using namespace kelvane;
namespace fx = kelvane::fixtures;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Everything the manager emits, decoded, in order.
struct Recorder {
  // Guards the fields below that the callbacks fill. It is not recursive, so a test that holds it
  // to look at a field directly must not call wait_output, out or the other helpers meanwhile.
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, std::string> output;  // terminal id -> all "term:data" bytes
  // Number of term:data events per terminal, whatever their size; the burst test uses it to see
  // that output is coalesced.
  std::map<std::string, int> data_events;
  // The whole term:exit payload. An entry here also marks the terminal as ended, which the checks
  // in emit() rely on.
  std::map<std::string, Json> exits;
  std::vector<std::string> conn_log;  // "kind|stage|line"
  std::vector<std::string> commands;
  // Output is acknowledged as it arrives, like a page that keeps up, unless held back.
  std::function<void(const std::string& id, size_t bytes)> ack;
  // While set, bytes are still recorded in `output`, but are counted in `held` instead of being
  // acknowledged. It applies to every terminal of the recorder.
  bool hold = false;
  std::map<std::string, size_t> held;

  // The callback keeps a pointer to this recorder, so the recorder must outlive the manager it is
  // given to.
  term::Emit emit() {
    return [this](std::string_view name, const Json& p) {
      std::unique_lock lock(mu);
      if (name == "term:data") {
        std::string id = p["id"];
        // Late output fails the test here but is still recorded below, so the text is there to
        // look at.
        EXPECT_FALSE(exits.count(id)) << "no output after the exit";
        std::string bytes = base64::decode(p["data"].get<std::string>()).value();
        output[id] += bytes;
        ++data_events[id];
        changed.notify_all();
        if (hold) {
          held[id] += bytes.size();
        } else if (ack) {
          // The lock is dropped before calling into the manager: if Ack led to another emit on
          // this thread, that emit would block for ever on `mu`.
          lock.unlock();
          ack(id, bytes.size());
        }
        return;
      } else if (name == "term:exit") {
        EXPECT_FALSE(exits.count(p["id"])) << "one exit per terminal";
        exits[p["id"]] = p;
      } else if (name == "conn:log") {
        conn_log.push_back(p["kind"].get<std::string>() + "|" + std::to_string(p["stage"].get<int>()) + "|" +
                           p["line"].get<std::string>());
      }
      changed.notify_all();
    };
  }
  term::OnCommand on_command() {
    // The first two arguments are dropped, so the commands of all terminals end up in one list, in
    // order of arrival.
    return [this](const std::string&, const std::string&, const std::string& cmd) {
      std::lock_guard lock(mu);
      commands.push_back(cmd);
    };
  }
  // Waits until the terminal's output holds `text` (after `from`); answers whether it did.
  bool wait_output(const std::string& id, const std::string& text, std::chrono::seconds wait = 20s, size_t from = 0) {
    std::unique_lock lock(mu);
    // Each notification repeats the search. An id with no output yet gets an empty entry, and a
    // `from` beyond the end finds nothing, so both simply wait for more.
    return changed.wait_for(lock, wait, [&] { return output[id].find(text, from) != std::string::npos; });
  }
  // Answers the exit payload, or a null Json when the time runs out; comparing the "code" of that
  // null with a number then fails the test.
  Json wait_exit(const std::string& id, std::chrono::seconds wait = 20s) {
    std::unique_lock lock(mu);
    changed.wait_for(lock, wait, [&] { return exits.count(id) > 0; });
    return exits.count(id) ? exits[id] : Json();
  }
  // Returns a copy made under the lock, so the caller can search it while more output arrives.
  std::string out(const std::string& id) {
    std::lock_guard lock(mu);
    return output[id];
  }
  // Waits until no output has come for `quiet`; answers how much came in all.
  size_t wait_quiet(const std::string& id, std::chrono::seconds quiet = 3s) {
    std::unique_lock lock(mu);
    // Each round notes the size and waits for it to change. If 100 bytes grow to 150 within
    // `quiet`, a new round starts from 150; if nothing follows, 150 is returned. There is no
    // overall limit, so output that never pauses keeps this looping.
    for (;;) {
      size_t seen = output[id].size();
      if (!changed.wait_for(lock, quiet, [&] { return output[id].size() != seen; })) return seen;
    }
  }
  // Acknowledges what was held back and stops holding.
  void release(const std::string& id) {
    size_t bytes;
    {
      std::lock_guard lock(mu);
      hold = false;
      // Taking the count and zeroing it in one locked step means no byte is acknowledged twice,
      // and a later hold starts from zero.
      bytes = std::exchange(held[id], 0);
    }
    // Called after the inner block has released `mu`, for the same reason as in emit(). Only this
    // terminal's bytes are acknowledged, though holding has stopped for all.
    if (bytes) ack(id, bytes);
  }
};

std::string b64(const std::string& s) { return base64::encode(s); }

// Answers the raw 16 digest bytes, not hex, so the result is fit for comparing but not for
// printing.
std::string md5(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), len);
}

}  // namespace

class TermTest : public ::testing::Test {
 protected:
  // Each object is built on the ones before it: the vault on the store, the connector on both, the
  // terminals on the connector. A failed ASSERT leaves the later pointers null, which TearDown's
  // resets accept.
  void SetUp() override {
    dir_ = fx::make_temp_dir("kv-term");
    auto store = store::Store::Open((dir_ / "data").string());
    ASSERT_TRUE(store.ok()) << store.error().message;
    store_ = std::move(store).value();
    keys_ = vault::user_key_protector((dir_ / "keys").string());
    auto vault = vault::Vault::Open(*store_, *keys_);
    ASSERT_TRUE(vault.ok()) << vault.error().message;
    vault_ = std::move(vault).value();
    // Host-key questions are answered yes at once, because no one is there to answer the first
    // contact with a fresh sshd.
    pool_ = std::make_unique<sshx::Connector>(*store_, *vault_, [](const models::HostKeyPrompt&) {
      return sshx::HostKeyAnswer{true, true};
    });
    logs_ = std::make_unique<sessionlog::Manager>((dir_ / "data" / "logs").string());
    terms_ = std::make_unique<term::Manager>(pool_.get(), rec_.emit(), rec_.on_command());
    // Holds a plain pointer to the manager, so it may be called only until TearDown resets terms_.
    rec_.ack = [terms = terms_.get()](const std::string& id, size_t bytes) {
      (void)terms->Ack(id, static_cast<int64_t>(bytes));
    };
    terms_->SetLogSink([this](const std::string& sid, const std::string& name) { return logs_->Open(sid, name, 7); });
  }
  void TearDown() override {
    // Taken down in reverse order of use: the terminals work through the pool, and the pool was
    // given references to the vault and the store.
    terms_.reset();
    pool_.reset();
    vault_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  // The counter gives "s-1", "s-2" and so on, so a test that saves several sessions does not
  // overwrite the earlier ones.
  std::string save_session(const fx::Sshd& sshd, const std::string& encoding = "") {
    std::string id = "s-" + std::to_string(++saved_);
    auto rec = kelvane::testing::test_session_rec(*vault_, id, "终端 " + id, sshd);
    rec.session.encoding = encoding;
    EXPECT_TRUE(store_->SaveSessionRec(rec).ok());
    return rec.session.id;
  }

  term::OpenSpec spec(const std::string& sid, const std::string& encoding = "") {
    term::OpenSpec s;
    s.sessionId = sid;
    s.name = "终端 " + sid;
    s.encoding = encoding;
    return s;
  }

  fs::path dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<vault::KeyProtector> keys_;
  std::unique_ptr<vault::Vault> vault_;
  std::unique_ptr<sshx::Connector> pool_;
  std::unique_ptr<sessionlog::Manager> logs_;
  // Declared before terms_ and so destroyed after it, since the manager's callbacks point into
  // this object.
  Recorder rec_;
  std::unique_ptr<term::Manager> terms_;
  int saved_ = 0;
};

TEST_F(TermTest, OpensEchoesResizesLogsAndEndsWithTheShellsExitCode) {
  fx::Sshd sshd;
  std::string sid = save_session(sshd);
  auto opened = terms_->Open(spec(sid));  // columns and rows 0: 80x24 of "xterm-256color"
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const std::string id = opened->id;
  EXPECT_EQ(opened->protocol, "ssh");
  EXPECT_EQ(opened->encoding, "utf-8");
  EXPECT_EQ(opened->serverVersion, sshd.banner());
  EXPECT_EQ(opened->hostKeyFp.rfind("SHA256:", 0), 0u);
  EXPECT_TRUE(terms_->Has(id));
  {
    std::lock_guard lock(rec_.mu);
    EXPECT_NE(std::find(rec_.conn_log.begin(), rec_.conn_log.end(), "info|0|正在创建终端会话 (PTY xterm-256color 80x24)"),
              rec_.conn_log.end());
    EXPECT_EQ(rec_.conn_log.back(), "ok|0|终端会话已建立");
  }

  // The carriage return is what the Enter key sends. The echoed command line cannot satisfy the
  // wait, as it holds "$TERM" and not its value. stty prints rows first, so 80x24 shows as "24
  // 80".
  ASSERT_TRUE(terms_->Write(id, b64("stty size; echo \"T=$TERM\"\r")).ok());
  EXPECT_TRUE(rec_.wait_output(id, "24 80\r\nT=xterm-256color")) << rec_.out(id);
  ASSERT_TRUE(terms_->Resize(id, 0, 50).ok()) << "a zero width is ignored";
  // Columns come first here, while stty answers rows first: 132 by 43 is read back as "43 132".
  ASSERT_TRUE(terms_->Resize(id, 132, 43).ok());
  ASSERT_TRUE(terms_->Write(id, b64("stty size\r")).ok());
  EXPECT_TRUE(rec_.wait_output(id, "43 132")) << rec_.out(id);
  // The echo of the typed line shows the sum unevaluated, so "hi-42" can only be the shell's own
  // output.
  ASSERT_TRUE(terms_->Write(id, b64("echo hi-$((40+2))\r")).ok());
  EXPECT_TRUE(rec_.wait_output(id, "hi-42"));

  ASSERT_TRUE(terms_->Write(id, b64("exit 130\r")).ok());
  Json exit = rec_.wait_exit(id);
  EXPECT_EQ(exit["code"], 130) << exit.dump();
  EXPECT_EQ(exit["message"], "");
  // By the time the exit event is seen the terminal must be gone from the manager, and every call
  // with its id has to say so.
  EXPECT_FALSE(terms_->Has(id));
  EXPECT_EQ(terms_->Write(id, b64("x")).error().message, "终端不存在");
  EXPECT_EQ(terms_->Resize(id, 80, 24).error().message, "终端不存在");
  EXPECT_EQ(terms_->SetEncoding(id, "gbk").error().message, "终端不存在");
  terms_->Close(id);  // unknown ids are ignored

  {
    std::lock_guard lock(rec_.mu);
    // An exact comparison: the refused write of "x" after the exit must not have been recorded
    // either.
    EXPECT_EQ(rec_.commands, (std::vector<std::string>{"stty size; echo \"T=$TERM\"", "stty size",
                                                         "echo hi-$((40+2))", "exit 130"}));
  }
  // The session log holds what the terminal showed, after its header.
  auto list = logs_->List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).sessionId, sid);
  auto log = logs_->Read(sid, list->at(0).date);
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->content.find("# 会话: 终端 " + sid), std::string::npos);
  EXPECT_NE(log->content.find("hi-42"), std::string::npos);
  // The terminal gave its pool reference back: a second terminal reuses the idle connection.
  auto again = terms_->Open(spec(sid));
  ASSERT_TRUE(again.ok());
  terms_->Close(again->id);
  EXPECT_EQ(rec_.wait_exit(again->id)["code"], 0) << "closing from our side is a clean end";
}

TEST_F(TermTest, InjectsTheDefaultDirectoryAndInitialCommand) {
  fx::Sshd sshd;
  // A blank and a single quote in the name make the injected cd fail unless the path is quoted for
  // the shell.
  fs::path odd = dir_ / "it's here";
  fs::create_directories(odd);
  // The shell runs as the fixture's test user, who must be able to enter both folders.
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(odd, fs::perms::all);
  term::OpenSpec s = spec(save_session(sshd));
  // The blanks around the path must be trimmed: the cd line expected below has none.
  s.defaultDir = "  " + odd.string() + " ";
  s.initCommand = " echo init-$((1+1)) ";
  auto opened = terms_->Open(s);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_TRUE(rec_.wait_output(opened->id, "init-2")) << rec_.out(opened->id);
  ASSERT_TRUE(terms_->Write(opened->id, b64("pwd\r")).ok());
  // The echoed cd line cannot match this, because its quoting breaks the path up at the
  // apostrophe.
  EXPECT_TRUE(rec_.wait_output(opened->id, "\r" + odd.string() + "\r\n")) << rec_.out(opened->id);
  // Inside single quotes an apostrophe is written as '\'': close the quotes, add an escaped one,
  // open them again. Thus "it's here" becomes 'it'\''s here'.
  EXPECT_NE(rec_.out(opened->id).find("cd '" + (dir_ / "it").string() + "'\\''s here'"), std::string::npos);
  {
    std::lock_guard lock(rec_.mu);
    EXPECT_EQ(rec_.commands, std::vector<std::string>{"pwd"}) << "injected lines are not history";
  }
  terms_->Close(opened->id);
  rec_.wait_exit(opened->id);
}

TEST_F(TermTest, ABurstOfOutputArrivesWholeAndInOrderEvenWhenTheShellExitsRightAfter) {
  fx::Sshd sshd;
  // 50 MB of text produced on the server, compared by checksum with what came through.
  fs::path file = dir_ / "burst.txt";
  // 37,500,000 random bytes make 50,000,000 base64 characters, and a newline after every 100 adds
  // 500,000 more.
  fx::run_checked("burst", {"sh", "-c", "head -c 37500000 /dev/urandom | base64 -w 100 > '" + file.string() + "'"},
                  120s);
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(file, fs::perms::all);
  std::ifstream in(file, std::ios::binary);
  std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(expected.size(), 50'000'000u);
  auto opened = terms_->Open(spec(save_session(sshd)));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const std::string id = opened->id;
  // Without "stty -onlcr" the terminal would turn each newline into CR LF and the bytes would
  // differ from the file. Writing 'BE''GIN' keeps the echoed command from matching the marker that
  // printf prints.
  ASSERT_TRUE(terms_->Write(id, b64("stty -onlcr; printf '%s\\n' 'BE''GIN'; cat '" + file.string() + "'; exit 7\r")).ok());
  Json exit = rec_.wait_exit(id, 300s);
  EXPECT_EQ(exit["code"], 7);
  std::string got = rec_.out(id);
  size_t begin = got.find("BEGIN\n");
  ASSERT_NE(begin, std::string::npos);
  // Drops the prompt, the echo and the six bytes of "BEGIN\n", so `got` starts with the file's
  // first byte.
  got.erase(0, begin + 6);
  ASSERT_GE(got.size(), expected.size());
  // Cuts off whatever the shell printed after the file.
  got.resize(expected.size());
  EXPECT_TRUE(md5(got) == md5(expected)) << "the bytes differ";
  std::lock_guard lock(rec_.mu);
  // For some 50.5 MB this asks for more than 2,500 bytes per event on average.
  EXPECT_LT(rec_.data_events[id], 20000) << "output is coalesced, not one event per read";
}

TEST_F(TermTest, ABrokenConnectionEndsTheTerminalWithMinusOneAndTheCause) {
  fx::Sshd sshd;
  auto opened = terms_->Open(spec(save_session(sshd)));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  ASSERT_TRUE(terms_->Write(opened->id, b64("echo up\r")).ok());
  ASSERT_TRUE(rec_.wait_output(opened->id, "up\r\n"));
  sshd.restart();
  Json exit = rec_.wait_exit(opened->id, 60s);
  EXPECT_EQ(exit["code"], -1) << exit.dump();
  // The cause is what the library said about the lost socket.
  const std::string message = exit["message"];
  const std::string prefix = "SSH 连接已断开: ";
  ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
  EXPECT_GT(message.size(), prefix.size()) << message;
}

TEST_F(TermTest, LegacyEncodingsRoundTripWithACharacterSplitAcrossReads) {
  fx::Sshd sshd;
  struct Case {
    // Used both for the saved session and for the open. The stray blank and the hyphen in " Big-5"
    // check that the name is recognised in loose spellings.
    const char* encoding;
    const char* iconv_name;
    const char* typed_hex;  // "中文" as the server received it
  } cases[] = {{"GBK", "GBK", "d6 d0 ce c4"}, {" Big-5", "BIG5", "a4 a4 a4 e5"}};
  for (const auto& c : cases) {
    auto opened = terms_->Open(spec(save_session(sshd, c.encoding), c.encoding));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    const std::string id = opened->id;
    // Typed UTF-8 reaches the server in the legacy encoding.
    ASSERT_TRUE(terms_->Write(id, b64("echo 中文 | od -An -tx1\r")).ok());
    // od shows the bytes the server got: in GBK 中 is d6 d0 and 文 is ce c4. The newline from echo
    // follows them, hence a search and not an exact match.
    EXPECT_TRUE(rec_.wait_output(id, c.typed_hex)) << c.encoding << rec_.out(id);
    // The server's own iconv output, its first byte alone in one read, half a second before the rest.
    std::string cmd = std::string("printf '\\344\\270\\255\\346\\226\\207\\n' | iconv -f UTF-8 -t ") + c.iconv_name +
                      " | { head -c 1; sleep 0.5; cat; }; echo do''ne\r";
    // The earlier echo already holds 中文, so the wait must start after it.
    size_t from = rec_.out(id).size();
    ASSERT_TRUE(terms_->Write(id, b64(cmd)).ok());
    // For GBK, d6 arrives alone and d0 ce c4 half a second later; the decoder has to keep the lone
    // byte until its other half comes.
    EXPECT_TRUE(rec_.wait_output(id, "中文\r\ndone", 20s, from)) << c.encoding << rec_.out(id).substr(from);
    // These three bytes are U+FFFD, the replacement character a decoder puts in for a sequence it
    // cannot read.
    EXPECT_EQ(rec_.out(id).find("\xEF\xBF\xBD"), std::string::npos) << c.encoding << ": no broken character";
    // Switching to UTF-8 passes the server's bytes through.
    ASSERT_TRUE(terms_->SetEncoding(id, "utf-8").ok());
    from = rec_.out(id).size();
    ASSERT_TRUE(terms_->Write(id, b64("printf '\\344\\270\\255\\n'\r")).ok());
    EXPECT_TRUE(rec_.wait_output(id, "中\r\n", 20s, from));
    terms_->Close(id);
    rec_.wait_exit(id);
  }
}

TEST_F(TermTest, AnAdhocTerminalRetiresItsConnectionWhenItEnds) {
  fx::Sshd sshd;
  models::Session s;
  s.host = sshd.host();
  s.port = sshd.port();
  s.username = fx::ensure_test_user().name;
  s.authType = "password";
  s.password = fx::ensure_test_user().password;
  auto dialled = pool_->AcquireAdhoc(s, nullptr);
  ASSERT_TRUE(dialled.ok()) << dialled.error().message;
  // Given back before the terminal opens, so the terminal finds the connection idle in the pool
  // under its key.
  dialled->release();
  const std::string key = "adhoc:" + s.id;
  auto opened = terms_->Open(spec(key));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  terms_->Close(opened->id);
  rec_.wait_exit(opened->id);
  // No saved session has this key, so Acquire could succeed only with the pooled connection
  // itself.
  EXPECT_FALSE(pool_->Acquire(key, nullptr).ok()) << "the ad-hoc connection is gone, not idling";
}

TEST_F(TermTest, TelnetTerminalLogsInTypesAndExits) {
  fx::Telnetd telnetd;
  term::OpenSpec s = spec("telnet-1");
  // The same password is typed at the prompt below, and the end of the test checks that it is in
  // no recorded command.
  s.secret = fx::ensure_test_user().password;
  auto opened = terms_->OpenTelnet(s, telnetd.host(), telnetd.port());
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(opened->protocol, "telnet");
  EXPECT_EQ(opened->serverVersion, "Telnet");
  EXPECT_EQ(opened->hostKeyFp, "");
  const std::string id = opened->id;
  ASSERT_TRUE(rec_.wait_output(id, "login: ")) << rec_.out(id) << telnetd.log_tail();
  ASSERT_TRUE(terms_->Write(id, b64(fx::ensure_test_user().name + "\r")).ok());
  ASSERT_TRUE(rec_.wait_output(id, "Password: ")) << rec_.out(id);
  ASSERT_TRUE(terms_->Write(id, b64(fx::ensure_test_user().password + "\r")).ok());
  // Searching from the password prompt on keeps a "$ " in earlier text from passing for the shell
  // prompt.
  ASSERT_TRUE(rec_.wait_output(id, "$ ", 20s, rec_.out(id).find("Password: "))) << rec_.out(id);
  ASSERT_TRUE(terms_->Resize(id, 100, 30).ok());
  ASSERT_TRUE(terms_->Write(id, b64("echo tel-$((6*7))\r")).ok());
  EXPECT_TRUE(rec_.wait_output(id, "tel-42")) << rec_.out(id);
  ASSERT_TRUE(terms_->Write(id, b64("exit\r")).ok());
  Json exit = rec_.wait_exit(id);
  EXPECT_EQ(exit["code"], 0);
  EXPECT_EQ(exit["message"], "");
  std::lock_guard lock(rec_.mu);
  EXPECT_NE(std::find(rec_.conn_log.begin(), rec_.conn_log.end(), "ok|0|Telnet 连接已建立（明文）"), rec_.conn_log.end());
  for (const auto& cmd : rec_.commands) EXPECT_EQ(cmd.find(fx::ensure_test_user().password), std::string::npos);
  EXPECT_NE(std::find(rec_.commands.begin(), rec_.commands.end(), "echo tel-$((6*7))"), rec_.commands.end());
}

// A terminal whose output is not acknowledged stops reading (the SSH channel or the Telnet socket),
// so the server waits; acknowledging resumes it with nothing lost.
TEST_F(TermTest, UnacknowledgedOutputHoldsTheServerBackAndResumesWithNothingLost) {
  fx::Sshd sshd;
  fx::Telnetd telnetd;
  // Both protocols run the same steps; only the way to the first shell prompt differs.
  for (bool telnet : {false, true}) {
    SCOPED_TRACE(telnet ? "telnet" : "ssh");
    std::string id;
    if (telnet) {
      term::OpenSpec s = spec("telnet-flow");
      s.secret = fx::ensure_test_user().password;
      auto opened = terms_->OpenTelnet(s, telnetd.host(), telnetd.port());
      ASSERT_TRUE(opened.ok()) << opened.error().message;
      id = opened->id;
      ASSERT_TRUE(rec_.wait_output(id, "login: ")) << rec_.out(id) << telnetd.log_tail();
      ASSERT_TRUE(terms_->Write(id, b64(fx::ensure_test_user().name + "\r")).ok());
      ASSERT_TRUE(rec_.wait_output(id, "Password: ")) << rec_.out(id);
      ASSERT_TRUE(terms_->Write(id, b64(fx::ensure_test_user().password + "\r")).ok());
      ASSERT_TRUE(rec_.wait_output(id, "$ ", 20s, rec_.out(id).find("Password: "))) << rec_.out(id);
    } else {
      auto opened = terms_->Open(spec(save_session(sshd)));
      ASSERT_TRUE(opened.ok()) << opened.error().message;
      id = opened->id;
      ASSERT_TRUE(rec_.wait_output(id, "$ ")) << rec_.out(id);
    }
    size_t from = rec_.out(id).size();
    {
      // Set before the command is written, so none of its output is acknowledged.
      std::lock_guard lock(rec_.mu);
      rec_.hold = true;
    }
    // seq prints 6,888,896 bytes here, and the terminal adds a CR to each of the million lines, so
    // about 7.9 MB are due. The split EN''D keeps the echo from matching the end marker.
    ASSERT_TRUE(terms_->Write(id, b64("stty -echo; seq 1 1000000; echo EN''D\r")).ok());
    // Three seconds without growth count as stopped. The amount must be well above nothing and
    // about half of the total at most.
    size_t got = rec_.wait_quiet(id) - from;
    EXPECT_GT(got, 100'000u);
    EXPECT_LT(got, 4'000'000u) << "read on without acknowledgements";
    // Acknowledges the backlog and returns to acknowledging on arrival; without the latter the
    // output would stall again.
    rec_.release(id);
    ASSERT_TRUE(rec_.wait_output(id, "END", 120s, from)) << "output did not resume";
    std::string numbers = rec_.out(id).substr(from);
    EXPECT_EQ(first_bad_seq_line(numbers, 1000000), 0) << "output lost or out of order";
    terms_->Close(id);
    EXPECT_FALSE(rec_.wait_exit(id).is_null());
  }
}

namespace {
size_t thread_count() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}
}  // namespace

// What stays per terminal is what blocks on its remote: the readers of standard output and of
// standard error, and the waiter for its end. Output batching, the initial command and the ZMODEM
// watchdog share the manager's one timer thread.
TEST_F(TermTest, IdleTerminalsKeepOnlyTheirReadersAndWaiterAsThreads) {
  fx::Sshd sshd;
  std::string sid = save_session(sshd);
  auto first = terms_->Open(spec(sid));  // the pooled connection and its threads come with the first
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(rec_.wait_output(first->id, "$ ")) << rec_.out(first->id);
  const size_t before = thread_count();

  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    term::OpenSpec s = spec(sid);
    s.initCommand = "echo ready-$((" + std::to_string(i) + "+100))";
    auto opened = terms_->Open(s);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    ids.push_back(opened->id);
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(rec_.wait_output(ids[i], "ready-" + std::to_string(i + 100))) << rec_.out(ids[i]);
  }
  const size_t open = thread_count();
  EXPECT_LE(open, before + 10 * 3) << "threads before: " << before << ", with ten more terminals: " << open;

  for (const auto& id : ids) terms_->Close(id);
  for (const auto& id : ids) EXPECT_FALSE(rec_.wait_exit(id).is_null());
  EXPECT_TRUE(kelvane::testing::wait_until([&] { return thread_count() <= before; }))
      << "threads left behind by closed terminals: " << thread_count() - before;
  terms_->Close(first->id);
  EXPECT_FALSE(rec_.wait_exit(first->id).is_null());
}
