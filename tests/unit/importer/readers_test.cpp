// Each reader against files written here in its client's format.
#include <gtest/gtest.h>
#include <iconv.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "importer/importer.h"

namespace kelvane::importer {
namespace {

namespace fs = std::filesystem;

// One item as one line: name|host|port|user|key|group|protocol|password|remark.
std::string line_of(const ImportSession& s) {
  std::ostringstream o;
  o << s.name << "|" << s.host << "|" << s.port << "|" << s.username << "|" << s.keyPath << "|" << s.group << "|"
    << s.protocol << "|" << s.password << "|" << s.remark;
  return o.str();
}

std::vector<std::string> lines_of(const ImportResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.items) out.push_back(line_of(s));
  return out;
}

std::string convert(const std::string& utf8, const char* to) {
  iconv_t cd = iconv_open(to, "UTF-8");
  std::string out(utf8.size() * 4 + 8, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* dst = out.data();
  size_t room = out.size();
  iconv(cd, &in, &inLeft, &dst, &room);
  iconv_close(cd);
  out.resize(out.size() - room);
  return out;
}

std::string utf16le_bom(const std::string& utf8) { return "\xFF\xFE" + convert(utf8, "UTF-16LE"); }

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kv-import-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path write(const std::string& rel, const std::string& bytes) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
  }

  ImportResult must(Result<ImportResult> r) {
    if (!r.ok()) {
      ADD_FAILURE() << r.error().message;
      return {};
    }
    return std::move(r).value();
  }

  Places nowhere() const { return Places{(root_ / "home").string(), "", "", ""}; }

  fs::path root_;
};

// ---- OpenSSH ---------------------------------------------------------------------------------

TEST_F(ReaderTest, SshConfigBlocksBecomeItemsAsSshReadsThem) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> items;
    std::vector<std::string> notes;
  };
  const std::vector<Case> cases = {
      {"first pattern names the block", "Host web db\n  HostName 10.0.0.5\n", {"web|10.0.0.5|22||" "|SSH Config|||"}, {}},
      {"wildcard block changes nothing",
       "Host *\n  User root\n  Port 2200\nHost a\n  HostName a.example\n",
       {"a|a.example|22|||SSH Config|||"},
       {}},
      {"port out of range stays, leading digits count",
       "Host big\n HostName b\n Port 70000\nHost x\n HostName x.example\n Port 2222x\n",
       {"big|b|22|||SSH Config|||", "x|x.example|2222|||SSH Config|||"},
       {}},
      {"settings before any Host are ignored", "HostName lost.example\nUser nobody\n", {}, {}},
      {"an alias-only block is dropped", "Host alias\n User me\nHost real\n HostName r\n", {"real|r|22|||SSH Config|||"}, {}},
      {"the first IdentityFile is the one ssh tries first",
       "Host k\n HostName k.example\n IdentityFile \"~/.ssh/id_first\"\n IdentityFile ~/.ssh/id_second\n",
       {"k|k.example|22||~/.ssh/id_first|SSH Config|||"},
       {}},
      {"a jump host is named in the notes",
       "Host inner\n HostName 10.1.1.1\n User ops\n ProxyJump bastion\nHost viacmd\n HostName 10.1.1.2\n ProxyCommand ssh -W %h:%p gw\n",
       {"inner|10.1.1.1|22|ops||SSH Config|||", "viacmd|10.1.1.2|22|||SSH Config|||"},
       {"主机 inner 使用了 ProxyJump bastion，跳板 / 代理未导入，请在编辑会话里重新配置。",
        "主机 viacmd 使用了 ProxyCommand ssh -W %h:%p gw，跳板 / 代理未导入，请在编辑会话里重新配置。"}},
      {"Include is noted, not read",
       "Include ~/.ssh/conf.d/*\nHost a\n HostName a\n",
       {"a|a|22|||SSH Config|||"},
       {"检测到 Include 指令（~/.ssh/conf.d/*），建议导入后手动补充其中定义的主机"}},
      {"a byte-order mark does not hide the first Host", "\xEF\xBB\xBFHost bom\r\n HostName bom.example\r\n",
       {"bom|bom.example|22|||SSH Config|||"}, {}},
      {"keyword joined by = is not understood", "Host eq\n HostName=eq.example\n", {}, {}},
  };
  for (const Case& c : cases) {
    fs::path file = write("config-" + std::to_string(&c - cases.data()), c.text);
    ImportResult r = must(scan_ssh_config(file.string(), nowhere()));
    EXPECT_EQ(r.source, "sshconfig") << c.what;
    EXPECT_EQ(lines_of(r), c.items) << c.what;
    EXPECT_EQ(r.notes, c.notes) << c.what;
  }
}

TEST_F(ReaderTest, SshConfigMissingFile) {
  std::string missing = (root_ / "nope").string();
  auto r = scan_ssh_config(missing, nowhere());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "文件不存在: " + missing);

  ImportResult none = must(scan_ssh_config("", nowhere()));
  EXPECT_TRUE(none.items.empty());
  EXPECT_TRUE(none.notes.empty());

  write("home/.ssh/config", "Host d\n HostName d.example\n");
  EXPECT_EQ(lines_of(must(scan_ssh_config("", nowhere()))), std::vector<std::string>{"d|d.example|22|||SSH Config|||"});
}

// ---- PuTTY -----------------------------------------------------------------------------------

TEST_F(ReaderTest, PuttyUnixStoreSessions) {
  write("home/.putty/sessions/My%20Server",
        "HostName=deploy@10.0.0.1\nPortNumber=2200\nProtocol=ssh\nUserName=ignored\nPublicKeyFile=/home/u/.ssh/id_ed25519\n");
  write("home/.putty/sessions/%D6%D0%CE%C4", "HostName=cn.example\nProtocol=ssh\n");  // 中文 in GB18030
  write("home/.putty/sessions/Tel", "HostName=t.example\nPortNumber=2323\nProtocol=telnet\n");
  write("home/.putty/sessions/Serial", "HostName=\nSerialLine=/dev/ttyS0\nProtocol=serial\n");
  write("home/.putty/sessions/Rlogin", "HostName=r.example\nProtocol=rlogin\n");
  write("home/.putty/sessions/Ppk", "HostName=p.example\nProtocol=ssh\nPortNumber=x\nPublicKeyFile=C:\\k\\my.PPK\n");
  write("home/.putty/sessions/NoHost", "HostName=\nProtocol=ssh\n");
  write("home/.putty/sessions/Bad%zzName", "HostName=bad.example\n");
  ImportResult r = must(scan_putty("", nowhere()));
  EXPECT_EQ(r.source, "putty");
  EXPECT_EQ(lines_of(r), (std::vector<std::string>{
                             "中文|cn.example|22|||PuTTY|||",
                             "|bad.example|22|||PuTTY|||",
                             "My Server|10.0.0.1|2200|deploy|/home/u/.ssh/id_ed25519|PuTTY|||",
                             "Ppk|p.example|22|||PuTTY|||",
                             "Tel|t.example|2323|||PuTTY|telnet||",
                         }));
  EXPECT_EQ(r.notes, (std::vector<std::string>{
                         "有 1 个 PuTTY 会话使用 .ppk 私钥（PuTTY 私有格式）：请用 PuTTYgen 导出为 OpenSSH 格式后，在会话编辑中重新指定私钥。",
                         "有 2 个会话的类型不受支持（RDP、VNC、串口、Rlogin 等），未导入。"}));
}

TEST_F(ReaderTest, PuttyRegistryExportsInBothEncodings) {
  const std::string body =
      "\r\n[HKEY_CURRENT_USER\\Software\\Vendor\\PuTTY\\Sessions\\Web%20%E6%9C%8D%E5%8A%A1]\r\n"
      "\"HostName\"=\"admin@web.example\"\r\n"
      "\"PortNumber\"=dword:00000016\r\n"
      "\"Protocol\"=\"ssh\"\r\n"
      "\"PublicKeyFile\"=\"C:\\\\keys\\\\id_rsa\"\r\n"
      "\"Colour0\"=hex:00,01,\\\r\n  02,03\r\n"
      "\r\n[HKEY_CURRENT_USER\\Software\\Vendor\\PuTTY\\Sessions\\Zero]\r\n"
      "\"HostName\"=\"zero.example\"\r\n"
      "\"PortNumber\"=dword:00000000\r\n"
      "\r\n[HKEY_CURRENT_USER\\Software\\Vendor\\PuTTY\\Sessions\\Tel]\r\n"
      "\"HostName\"=\"tel.example\"\r\n\"Protocol\"=\"telnet\"\r\n\"PortNumber\"=dword:00000017\r\n"
      "\r\n[HKEY_CURRENT_USER\\Software\\Vendor\\PuTTY\\SshHostKeys]\r\n"
      "\"ssh-ed25519@22:h\"=\"0x1\"\r\n";
  const std::vector<std::string> expected = {
      "Web 服务|web.example|22|admin|C:\\keys\\id_rsa|PuTTY|||",
      "Zero|zero.example|22|||PuTTY|||",
      "Tel|tel.example|23|||PuTTY|telnet||",
  };
  fs::path v5 = write("v5.reg", utf16le_bom("Windows Registry Editor Version 5.00\r\n" + body));
  fs::path v4 = write("v4.reg", "REGEDIT4\r\n" + body);
  for (const fs::path& file : {v5, v4}) {
    ImportResult r = must(scan_putty(file.string(), nowhere()));
    EXPECT_EQ(lines_of(r), expected) << file;
    EXPECT_TRUE(r.notes.empty()) << file;
  }
}

TEST_F(ReaderTest, PuttySessionNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My%20Server", "My Server"},
      {"a+b", "a b"},
      {"%E4%B8%AD", "中"},
      {"%D6%D0", "中"},  // GB18030, the legacy code page of the name
      {"bad%2", ""},
      {"bad%zz", ""},
  };
  for (const auto& [escaped, name] : cases) EXPECT_EQ(putty_session_name(escaped), name) << escaped;
}

// ---- Xshell ----------------------------------------------------------------------------------

TEST_F(ReaderTest, XshellSessionFiles) {
  // Xshell 6 and later write UTF-16LE with a byte-order mark and keep the login in its own section.
  write("xs/生产/web.xsh", utf16le_bom("[CONNECTION]\r\nHost=web.example\r\nPort=2201\r\nProtocol=SSH\r\n"
                                      "[CONNECTION:AUTHENTICATION]\r\nUserName=管理员\r\nPassword=ENCRYPTED==\r\n"
                                      "UserKey=id_rsa_2048\r\nMethod=0\r\n"));
  write("xs/生产/web-copy.XSH", "[CONNECTION]\nHost=web.example\nPort=2201\n[CONNECTION:AUTHENTICATION]\nUserName=管理员\n");
  write("xs/old.xsh", convert("[CONNECTION]\nHost=old.example\n[CONNECTION:AUTHENTICATION]\nUserName=旧\nPassword=\n", "GB18030"));
  write("xs/tel.xsh", "[CONNECTION]\nHost=tel.example\nPort=23\nProtocol=TELNET\n");
  write("xs/serial.xsh", "[CONNECTION]\nHost=\nProtocol=SERIAL\n[CONNECTION:SERIAL]\nPort=1\n");
  write("xs/rlogin.xsh", "[CONNECTION]\nHost=r.example\nProtocol=RLOGIN\n");
  write("xs/nohost.xsh", "[CONNECTION]\nPort=22\n[OTHER]\nHost=elsewhere.example\n");
  write("xs/notes.txt", "[CONNECTION]\nHost=txt.example\n");
  ImportResult r = must(scan_xshell((root_ / "xs").string(), nowhere()));
  EXPECT_EQ(r.source, "xshell");
  EXPECT_EQ(lines_of(r), (std::vector<std::string>{
                             "old|old.example|22|旧||Xshell|||",
                             "tel|tel.example|23|||Xshell|telnet||",
                             "web-copy|web.example|2201|管理员||Xshell/生产|||",
                         }));
  EXPECT_EQ(r.notes, (std::vector<std::string>{
                         "有 1 个会话的密码为 Xshell 加密存储，未导入：请在首次连接时输入并保存密码。",
                         "有 1 个会话的类型不受支持（RDP、VNC、串口、Rlogin 等），未导入。"}));

  // The key and the password of the modern file, which sorts after its copy.
  fs::remove(root_ / "xs" / "生产" / "web-copy.XSH");
  r = must(scan_xshell((root_ / "xs").string(), nowhere()));
  EXPECT_EQ(line_of(r.items.back()), "web|web.example|2201|管理员|id_rsa_2048|Xshell/生产|||");
  EXPECT_EQ(r.notes.front(), "有 1 个会话的密码为 Xshell 加密存储，未导入：请在首次连接时输入并保存密码。");
}

TEST_F(ReaderTest, XshellDefaultPlaces) {
  ImportResult none = must(scan_xshell("", nowhere()));
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(none.notes, (std::vector<std::string>{
                            "Xshell 是 Windows 程序，本机未设置 Windows 用户目录（USERPROFILE）：请选择其会话目录（Xshell\\Sessions）导入。"}));

  Places win = nowhere();
  win.userProfile = (root_ / "C" / "Users" / "me").string();
  write("C/Users/me/Documents/NetSarang Computer/7/Xshell/Sessions/a.xsh", "[CONNECTION]\nHost=a7\n");
  write("C/Users/me/OneDrive/Documents/NetSarang Computer/Xshell/Sessions/b.xsh", "[CONNECTION]\nHost=b\n");
  EXPECT_EQ(lines_of(must(scan_xshell("", win))),
            (std::vector<std::string>{"a|a7|22|||Xshell|||", "b|b|22|||Xshell|||"}));

  auto missing = scan_xshell((root_ / "gone").string(), nowhere());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "目录不存在: " + (root_ / "gone").string());
}

// ---- SecureCRT -------------------------------------------------------------------------------

TEST_F(ReaderTest, SecureCrtSessionFiles) {
  // The byte-order mark must not hide the first key.
  write("crt/Sessions/prod/db1.ini",
        "\xEF\xBB\xBFS:\"Hostname\"=db1.example\r\nS:\"Protocol Name\"=SSH2\r\nS:\"Username\"=dba\r\n"
        "S:\"Password\"=u0f3a9\r\nD:\"[SSH2] Port\"=00000016\r\nS:\"Identity Filename V2\"=C:\\keys\\id_rsa##01\r\n");
  write("crt/Sessions/prod/max.ini", "S:\"Hostname\"=max.example\nD:\"[SSH2] Port\"=0000ffff\n");
  write("crt/Sessions/tel.ini", "S:\"Hostname\"=tel.example\nS:\"Protocol Name\"=Telnet\nD:\"Port\"=00000017\n");
  write("crt/Sessions/rl.ini", "S:\"Hostname\"=rl.example\nS:\"Protocol Name\"=RLogin\n");
  write("crt/Sessions/__FolderData__.ini", "S:\"Hostname\"=folder.example\nS:\"Protocol Name\"=SSH2\n");
  write("crt/Sessions/Default.ini", "S:\"Protocol Name\"=SSH2\n");
  const std::vector<std::string> expected = {
      "db1|db1.example|22|dba|C:\\keys\\id_rsa|SecureCRT/prod|||",
      "max|max.example|65535|||SecureCRT/prod|||",
      "tel|tel.example|23|||SecureCRT|telnet||",
  };
  const std::vector<std::string> notes = {
      "有 1 个会话的密码为 SecureCRT 加密存储，未导入：请在首次连接时输入并保存密码。",
      "有 1 个会话的类型不受支持（RDP、VNC、串口、Rlogin 等），未导入。"};
  // A folder, or one of its session files, imports the whole tree.
  for (fs::path path : {root_ / "crt" / "Sessions", root_ / "crt" / "Sessions" / "tel.ini"}) {
    ImportResult r = must(scan_securecrt(path.string(), nowhere()));
    EXPECT_EQ(r.source, "securecrt");
    EXPECT_EQ(lines_of(r), expected) << path;
    EXPECT_EQ(r.notes, notes) << path;
  }

  Places win = nowhere();
  win.appData = (root_ / "roaming").string();
  write("roaming/VanDyke/Config/Sessions/only-telnet-no-host.ini", "S:\"Protocol Name\"=Serial\n");
  ImportResult empty = must(scan_securecrt("", win));
  EXPECT_TRUE(empty.items.empty());
  EXPECT_EQ(empty.notes, (std::vector<std::string>{"没有找到 SSH 或 Telnet 会话（Rlogin / Serial 等其它协议不导入）。"}));
}

TEST_F(ReaderTest, SecureCrtKeyPath) {
  EXPECT_EQ(scrt_key_path(" C:\\k\\id ##abc"), "C:\\k\\id");
  EXPECT_EQ(scrt_key_path("##abc"), "##abc");
  EXPECT_EQ(scrt_key_path("/home/u/id"), "/home/u/id");
}

// ---- MobaXterm -------------------------------------------------------------------------------

TEST_F(ReaderTest, MobaXtermBookmarks) {
  //          0 1            2    3         4 5 6 7                 8                     9          10       11..13 14
  const std::string ssh =
      "#109#0%srv.example%2222%<default>%%-1%-1%cd /srv__PTVIRG__ls%gw1.example__PIPE__gw2.example%2201__PIPE__%__PIPE__ops%"
      "-1%-1%0%_CurrentDrive_\\keys\\id_rsa%%-1%0%0%3%proxy.example%8080%pu%0#MobaFont%10#0# #-1";
  std::string ini = "[Misc]\r\nSession1=ignored #109#0%misc.example%22%root\r\n"
                    "[Bookmarks]\r\nSubRep=\r\nImgNum=42\r\n" +
                    std::string("Caf\xE9 = ") + ssh +
                    "\r\n"
                    "[Bookmarks_1]\r\nSubRep=Prod\\DB\r\nImgNum=41\r\n"
                    "db = #109#0%db.example%x%dba%%\r\n"
                    "rdp = #91#4%win.example%3389%admin%%\r\n"
                    "bad = #109\r\n";
  fs::path file = write("MobaXterm.ini", ini);  // Windows-1252: "é" is one byte
  ImportResult r = must(scan_mobaxterm(file.string(), nowhere()));
  EXPECT_EQ(r.source, "mobaxterm");
  EXPECT_EQ(lines_of(r), (std::vector<std::string>{
                             "Café|srv.example|2222||C:\\keys\\id_rsa|MobaXterm|||登录命令: cd /srv;ls\n"
                             "SSH 网关(跳板): gw1.example:2201\nSSH 网关(跳板): ops@gw2.example:22\n"
                             "代理: HTTP proxy.example:8080（用户 pu）",
                             "db|db.example|22|dba||MobaXterm/Prod/DB|||",
                         }));
  EXPECT_EQ(r.notes, (std::vector<std::string>{"有 1 个会话的类型不受支持（RDP、VNC、串口、Rlogin 等），未导入。"}));

  EXPECT_EQ(moba_unescape("a__PTVIRG__b__DBLQUO__c__PIPE__d__PERCENT__e__PTVIRG"), "a;b\"c|d%e__PTVIRG");
}

TEST_F(ReaderTest, MobaXtermFilesInAFolder) {
  write("moba/a/Exported.mxtsessions", "\xEF\xBB\xBF[Bookmarks]\nSubRep=\nutf8 中 = #109#0%u.example%22%u%%\n");
  write("moba/readme.txt", "[Bookmarks]\nx = #109#0%x.example%22%u%%\n");
  ImportResult r = must(scan_mobaxterm((root_ / "moba").string(), nowhere()));
  EXPECT_EQ(lines_of(r), (std::vector<std::string>{"utf8 中|u.example|22|u||MobaXterm|||"}));

  fs::create_directories(root_ / "empty");
  auto none = scan_mobaxterm((root_ / "empty").string(), nowhere());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "目录中未找到 MobaXterm.ini 或 .mxtsessions 文件: " + (root_ / "empty").string());

  write("only-rdp.mxtsessions", "[Bookmarks]\nrdp = #91#4%win%3389%a%%\n");
  ImportResult rdp = must(scan_mobaxterm((root_ / "only-rdp.mxtsessions").string(), nowhere()));
  EXPECT_EQ(rdp.notes, (std::vector<std::string>{"配置文件里没有找到 SSH 会话（RDP / VNC / Telnet 等其它类型不导入）。",
                                                 "有 1 个会话的类型不受支持（RDP、VNC、串口、Rlogin 等），未导入。"}));
}

// ---- FinalShell ------------------------------------------------------------------------------

TEST_F(ReaderTest, FinalShellConnectionFiles) {
  write("fs/conn/a_connect_config.json",
        R"({"host":"h1.example","port":"2222","user_name":"u1","name":"一号","password":"ZW5j","key_file":"id_abc"})");
  write("fs/conn/b.json", R"({"Host":"","ip":"10.0.0.9","name":"empty host wins"})");
  write("fs/conn/sub/c.JSO", R"({"HostName":"h3.example","Port":70000,"User":"root","secret_key_id":"C:\\k\\id"})");
  write("fs/conn/d.json", R"({"ip":"10.0.0.4","port":2204.9,"title":"","remark":"r","username":7})");
  write("fs/conn/e.json", R"([1,2,3])");
  write("fs/conn/f.txt", R"({"host":"txt.example"})");
  ImportResult r = must(scan_finalshell((root_ / "fs" / "conn").string(), nowhere()));
  EXPECT_EQ(r.source, "finalshell");
  EXPECT_EQ(lines_of(r), (std::vector<std::string>{
                             "一号|h1.example|2222|u1||FinalShell|||",
                             "10.0.0.4|10.0.0.4|2204|7||FinalShell|||",
                             "h3.example|h3.example|22|root|C:\\k\\id|FinalShell|||",
                         }));
  EXPECT_EQ(r.notes, (std::vector<std::string>{
                         "FinalShell 的密码字段为其私有加密格式，无法导入；主机、端口、用户名等已尽力解析。首次连接时请输入密码并保存。",
                         "检测到密码字段（已跳过）。"}));

  fs::create_directories(root_ / "fs-empty");
  ImportResult empty = must(scan_finalshell((root_ / "fs-empty").string(), nowhere()));
  EXPECT_TRUE(empty.items.empty());
  EXPECT_EQ(empty.notes, (std::vector<std::string>{
                             "FinalShell 的密码字段为其私有加密格式，无法导入；主机、端口、用户名等已尽力解析。首次连接时请输入密码并保存。"}));

  Places win = nowhere();
  win.localAppData = (root_ / "local").string();
  ImportResult absent = must(scan_finalshell("", win));
  EXPECT_TRUE(absent.items.empty());
  EXPECT_TRUE(absent.notes.empty());

  auto missing = scan_finalshell((root_ / "nope").string(), nowhere());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "目录不存在: " + (root_ / "nope").string());
}

// ---- XTerminal -------------------------------------------------------------------------------

class XTerminalTest : public ReaderTest {
 protected:
  // A database as XTerminal keeps it: JSON payloads under store keys.
  fs::path make_db(const std::string& rel, const std::vector<std::pair<std::string, std::string>>& rows,
                   bool wal = false) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    if (wal) exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
    exec(db, "CREATE TABLE local_store (store_key TEXT, payload TEXT)");
    for (const auto& [key, payload] : rows) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "INSERT INTO local_store VALUES (?, ?)", -1, &st, nullptr);
      sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, payload.c_str(), -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_finalize(st);
    }
    if (wal) {
      open_ = db;  // kept open so the rows stay in the write-ahead log
    } else {
      sqlite3_close(db);
    }
    return p;
  }
  void TearDown() override {
    if (open_) sqlite3_close(open_);
    ReaderTest::TearDown();
  }
  static void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
  }
  sqlite3* open_ = nullptr;
};

const char* kGroupKey = "xterminal:GroupDatabaseServerImp:1";
const char* kServerKey = "xterminal:ServerDatabaseLocalImp:1";

TEST_F(XTerminalTest, ConnectionsGroupsAndPasswords) {
  std::vector<std::pair<std::string, std::string>> rows = {
      {kGroupKey, R"({"_id":"g1","name":" 生产 ","parentId":null,"type":"SERVER"})"},
      {kGroupKey, R"({"_id":"g2","name":"数据库","parentId":"g1","type":"server"})"},
      {kGroupKey, R"({"_id":"g3","name":"脚本","parentId":null,"type":"SNIPPET"})"},
      {kGroupKey, R"({"_id":"c1","name":"环A","parentId":"c2","type":"SERVER"})"},
      {kGroupKey, R"({"_id":"c2","name":"环B","parentId":"c1","type":"SERVER"})"},
      {kServerKey, R"({"title":"db","host":" db.example ","port":"22","username":"root","password":"s3cret",
        "authType":"password","groupId":"g2","note":"db.example\r\nroot 密码 s3cret\ndb.example:22\nROOT\n  备份在 /data  \n",
        "updatedAt":"2024-01-01T00:00:00Z"})"},
      // The same connection, older, in another group: the newer one above wins.
      {kServerKey, R"({"title":"db old","host":"DB.example","port":null,"username":"root","groupId":"g1",
        "updatedAt":"2023-12-31T23:59:59.999+00:00"})"},
      {kServerKey, R"({"title":"","host":"k.example","port":70000,"username":"u","password":"unused",
        "authType":"KEY","groupId":"c1","sshProxyChain":[{"id":"x"}]})"},
      {kServerKey, R"({"title":"pk","host":"pk.example","port":2200,"password":"kept-out","privateKeyPath":" /k/id ",
        "keyPath":"/other"})"},
      {kServerKey, R"({"title":"bad","host":5})"},
      {kServerKey, R"({"title":"nohost","host":"  "})"},
      {"xterminal:SettingsImp", R"({"host":"ignored.example"})"},
  };
  fs::path db = make_db("xt/sqlite/local-store.db", rows);
  ImportResult r = must(scan_xterminal((root_ / "xt").string(), nowhere()));
  EXPECT_EQ(r.source, "xterminal");
  EXPECT_EQ(lines_of(r), (std::vector<std::string>{
                             "pk|pk.example|2200||/k/id||||",
                             "k.example|k.example|22|u||环B/环A|||",
                             "db|db.example|22|root||生产/数据库||s3cret|备份在 /data",
                         }));
  EXPECT_EQ(r.notes, (std::vector<std::string>{
                         "已从 XTerminal 本地数据库读取 3 个连接，分组按原层级导入。",
                         "其中 1 个连接带有密码，导入后由本机保险库加密保存，可直接连接。",
                         "XTerminal 的跳板 / 代理链未迁移，相关连接请在编辑会话里重新配置跳板。"}));

  // The file itself is untouched and no companion files appear beside it.
  EXPECT_FALSE(fs::exists(db.string() + "-shm"));
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
}

TEST_F(XTerminalTest, DuplicatesTakeTheNewerAndKeepAGroup) {
  std::vector<std::pair<std::string, std::string>> rows = {
      {kGroupKey, R"({"_id":"old","name":"旧组","type":"SERVER"})"},
      {kServerKey, R"({"title":"a","host":"h","username":"u","groupId":"old","updatedAt":"2024-05-01T10:00:00+08:00"})"},
      // Later by the clock though earlier as text.
      {kServerKey, R"({"title":"b","host":"h","username":"u","groupId":null,"updatedAt":"2024-05-01T03:00:00Z"})"},
      {kServerKey, R"({"title":"x","host":"t","updatedAt":"zz"})"},
      {kServerKey, R"({"title":"y","host":"t","updatedAt":"aa"})"},
  };
  make_db("db/local-store.db", rows);
  ImportResult r = must(scan_xterminal((root_ / "db" / "local-store.db").string(), nowhere()));
  EXPECT_EQ(lines_of(r), (std::vector<std::string>{"x|t|22||||||", "b|h|22|u||旧组|||"}));
}

TEST_F(XTerminalTest, RowsStillInTheWriteAheadLogAreRead) {
  make_db("home/.xterminal/local-store.db", {{kServerKey, R"({"title":"w","host":"wal.example"})"}}, true);
  ASSERT_TRUE(fs::exists(root_ / "home/.xterminal/local-store.db-wal"));
  ImportResult r = must(scan_xterminal("", nowhere()));
  EXPECT_EQ(lines_of(r), (std::vector<std::string>{"w|wal.example|22||||||"}));

  // Closed cleanly, the database stays in WAL mode without its companion files.
  sqlite3_close(open_);
  open_ = nullptr;
  ASSERT_FALSE(fs::exists(root_ / "home/.xterminal/local-store.db-wal"));
  r = must(scan_xterminal("", nowhere()));
  EXPECT_EQ(lines_of(r), (std::vector<std::string>{"w|wal.example|22||||||"}));
}

TEST_F(XTerminalTest, TheCopyIsRemovedAndBadFilesFailClearly) {
  // A temporary folder of this test's own: other tests' copies come and go in the shared one.
  fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp);
  const char* was = std::getenv("TMPDIR");
  std::string old_tmpdir = was ? was : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  struct Restore {
    bool had;
    std::string value;
    ~Restore() { had ? ::setenv("TMPDIR", value.c_str(), 1) : ::unsetenv("TMPDIR"); }
  } restore{was != nullptr, old_tmpdir};
  auto leftovers = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().starts_with("kelvane-xt-")) names.insert(e.path().string());
    return names;
  };
  const auto before = leftovers();
  fs::path junk = write("junk.db", "this is not a database at all, just text that is long enough");
  auto r = scan_xterminal(junk.string(), nowhere());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with("读取 XTerminal 数据失败: ")) << r.error().message;
  EXPECT_EQ(leftovers(), before);

  sqlite3* db = nullptr;
  sqlite3_open((root_ / "other.db").c_str(), &db);
  exec(db, "CREATE TABLE something (a)");
  sqlite3_close(db);
  r = scan_xterminal((root_ / "other.db").string(), nowhere());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with("读取 XTerminal 数据失败: ")) << r.error().message;
  EXPECT_EQ(leftovers(), before);

  // A named pipe is not a database: reading it would wait forever for a writer.
  ASSERT_EQ(::mkfifo((root_ / "pipe.db").c_str(), 0600), 0);
  r = scan_xterminal((root_ / "pipe.db").string(), nowhere());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "读取 XTerminal 数据库失败: 不是普通文件");

  fs::create_directories(root_ / "emptydir");
  r = scan_xterminal((root_ / "emptydir").string(), nowhere());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "目录中未找到 local-store.db: " + (root_ / "emptydir").string());
  EXPECT_TRUE(must(scan_xterminal("", nowhere())).notes.empty());
}

TEST_F(XTerminalTest, ASchemaCannotRunFunctionsOnRead) {
  // Only functions the database engine marks harmless may run from a file's schema; json() is
  // not one of them, so a view that calls it is refused, as one calling anything worse would be.
  sqlite3* db = nullptr;
  fs::path p = root_ / "crafted.db";
  sqlite3_open(p.c_str(), &db);
  exec(db, "CREATE TABLE t (k, v); INSERT INTO t VALUES ('ServerDatabaseLocalImp', '{\"host\":\"x\"}');"
           "CREATE VIEW local_store AS SELECT k AS store_key, json(v) AS payload FROM t;");
  sqlite3_close(db);
  auto r = scan_xterminal(p.string(), nowhere());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "读取 XTerminal 数据失败: unsafe use of json()");
}

TEST_F(XTerminalTest, NoteCleaningAndTimes) {
  EXPECT_EQ(xt_clean_note(" \n ", "p", "h", 22, "u"), "");
  EXPECT_EQ(xt_clean_note("h\nh:22\nU\npw is p4ss\n", "p4ss", "h", 22, "u"), "");
  // A password over two lines must not come back together from the kept lines.
  EXPECT_EQ(xt_clean_note("first half\nsecond half\nkept", "first half\nsecond half", "h", 22, "u"), "kept");
  EXPECT_EQ(xt_clean_note(std::string(600, 'a'), "", "h", 22, "u"), std::string(500, 'a') + "…");
  std::string han;
  for (int i = 0; i < 501; ++i) han += "中";
  EXPECT_EQ(xt_clean_note(han, "", "h", 22, "u"), han.substr(0, 1500) + "…");

  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"2024-01-01T00:00:00.5Z", "2024-01-01T00:00:00Z", true},
      {"2024-01-01T08:00:00+08:00", "2024-01-01T00:00:00Z", false},
      {"2024-01-01T00:00:00Z", "2024-01-01T08:00:00+08:00", false},
      {"b", "a", true},
      {"2024-01-01T00:00:00Z", "zzz", false},
      {"", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(xt_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// ---- the framework ---------------------------------------------------------------------------

TEST_F(ReaderTest, InspectAllDeduplicatesAcrossReadersAndNamesFailures) {
  Places home{(root_ / "home").string(), "", "", ""};
  write("home/.ssh/config", "Host web\n HostName Web.Example\n User Ops\n");
  write("home/.putty/sessions/web", "HostName=web.example\nUserName=ops\n");
  ImportResult r = must(Inspect("all", "", home));
  EXPECT_EQ(r.source, "all");
  EXPECT_EQ(lines_of(r), (std::vector<std::string>{"web|Web.Example|22|Ops||SSH Config|||",
                                                   "web|web.example|22|ops||PuTTY|||"}));

  // Same host, port, user and group from two readers: the first reader's item stays.
  std::vector<ImportSession> items(3);
  items[0] = {"a", "H", 22, "u", "", "", "G", "", "x", ""};
  items[1] = {"b", "h", 22, "U", "", "", "g", "", "y", ""};
  items[2] = {"c", "h", 23, "u", "", "", "g", "", "y", ""};
  auto kept = dedupe(items);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name, "a");
  EXPECT_EQ(kept[1].name, "c");

  // A reader that fails becomes a note of the scan.
  fs::create_directories(root_ / "home" / ".xterminal");
  write("home/.xterminal/local-store.db", "not a database, just words that go on long enough to be a file");
  r = must(Inspect("all", "", home));
  ASSERT_FALSE(r.notes.empty());
  EXPECT_TRUE(r.notes.front().starts_with("XTerminal: 读取 XTerminal 数据失败: ")) << r.notes.front();
  EXPECT_FALSE(r.items.empty());

  auto unknown = Inspect("telnetd", "", home);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "未知导入源: telnetd");
}

TEST(ImportText, DecodingByByteOrderMark) {
  using namespace std::string_literals;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xEF\xBB\xBFplain", "plain"},
      {"\xFF\xFE" "a\0\x2d\x4e"s, "a中"},
      {"\xFE\xFF" "\0a\x4e\x2d"s, "a中"},
      {"\xD6\xD0", "中"},
      {"ok 中", "ok 中"},
      {"\xFF\xFE" "a\0\x00\xD8"s, "a\xEF\xBF\xBD"},  // a lone surrogate at the end
      // Beyond U+10FFFF after a UTF-8 mark: each stray byte is marked, never passed on.
      {"\xEF\xBB\xBF" "a\xF5\xA4\xAC\xB1", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xEF\xBB\xBF" "\xED\xA0\x80z", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(decode_text(bytes), text);
}

}  // namespace
}  // namespace kelvane::importer
