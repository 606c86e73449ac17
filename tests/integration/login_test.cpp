// Logins that fail for a reason other than a wrong password, against servers that behave that way:
// each message says what happened, what the server allows and what was tried.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fixtures/servers.h"
#include "sshx/connection.h"
#include "sshx/dial.h"
#include "sshx/dial_raw.h"

using namespace kelvane;
using namespace kelvane::sshx;
namespace fx = kelvane::fixtures;

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

HandshakeConfig config_for(const std::string& host, int port) {
  const auto& user = fx::ensure_test_user();
  HandshakeConfig c;
  c.host = host;
  c.port = port;
  c.user = user.name;
  c.password = user.password;
  return c;
}

// The error of a login, or "<ok>".
std::string login(const std::string& host, int port, const HandshakeConfig& config) {
  auto fd = dial_tcp(host, port, std::chrono::seconds(10));
  if (!fd.ok()) return "dial: " + fd.error().message;
  auto conn = Connection::handshake(fd.value(), config);
  return conn.ok() ? "<ok>" : conn.error().message;
}

std::string rsa_key() { return read_file(fx::ensure_test_user().key_with_passphrase); }

std::string rsa_public_key_path() { return fx::ensure_test_user().key_with_passphrase.string() + ".pub"; }

// A loopback port whose connections the kernel completes and nobody ever answers.
class Silent {
 public:
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Silent() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace

TEST(LoginTest, AServerThatStallsIsATimeOutNamingTheLimit) {
  fx::ScriptedSshd at_none({.script = "login.py", .options = {"stall=none"}});
  fx::ScriptedSshd at_password({.script = "login.py", .options = {"stall=password"}});
  Silent silent;
  struct Case {
    const char* name;
    int port;
    std::string message;
  } cases[] = {
      {"no answer at all", silent.port(), "握手超时: 服务器 2 秒内没有完成 SSH 握手"},
      {"first login request", at_none.port(), "认证超时: 服务器 2 秒内没有回应身份认证请求（服务器允许: 未知；已尝试: 无）"},
      {"password", at_password.port(),
       "认证超时: 服务器 2 秒内没有回应身份认证请求（服务器允许: 公钥、密码；已尝试: 密码）"},
  };
  for (const auto& c : cases) {
    HandshakeConfig config = config_for("127.0.0.1", c.port);
    config.timeout_seconds = 2;
    EXPECT_EQ(login("127.0.0.1", c.port, config), c.message) << c.name;
  }
}

TEST(LoginTest, AKeyOnlyServerIsNotTreatedAsAWrongPassword) {
  fx::Sshd sshd({.extra_config = {"AuthenticationMethods publickey"}});
  HandshakeConfig config = config_for(sshd.host(), sshd.port());
  EXPECT_EQ(login(sshd.host(), sshd.port(), config),
            "认证失败：服务器不接受本会话提供的认证方式（服务器允许: 公钥；本会话提供: 密码、键盘交互）：请在会话中选择私钥");
  config.key_pem = read_file(fx::ensure_test_user().key);
  EXPECT_EQ(login(sshd.host(), sshd.port(), config), "<ok>");
}

// After the key the server names what is left; the methods it named at first are not all there is.
TEST(LoginTest, AServerThatWantsAKeyAndThenAPasswordGetsBoth) {
  fx::Sshd sshd({.extra_config = {"AuthenticationMethods publickey,password"}});
  HandshakeConfig config = config_for(sshd.host(), sshd.port());
  config.key_pem = read_file(fx::ensure_test_user().key);
  EXPECT_EQ(login(sshd.host(), sshd.port(), config), "<ok>");
  config.password.clear();
  const std::string message = login(sshd.host(), sshd.port(), config);
  EXPECT_EQ(message.rfind("认证失败：已通过部分认证，服务器还要求其他认证方式。原始错误: ", 0), 0u) << message;
  EXPECT_NE(message.find("（服务器允许: 密码；已尝试: 公钥）"), std::string::npos) << message;
}

TEST(LoginTest, AWrongPasswordNamesWhatTheServerAllowsAndWhatWasTried) {
  fx::Sshd sshd;
  HandshakeConfig config = config_for(sshd.host(), sshd.port());
  config.password = "not-the-password";
  const std::string message = login(sshd.host(), sshd.port(), config);
  EXPECT_EQ(message.rfind("认证失败：用户名、密码或私钥不正确。原始错误: ", 0), 0u) << message;
  EXPECT_NE(message.find("（服务器允许: 公钥、密码、键盘交互；已尝试: 密码、键盘交互）"), std::string::npos) << message;
}

TEST(LoginTest, AnRsaKeyOnAServerThatNamesNoSignatureAlgorithmsGetsTheHint) {
  fx::ScriptedSshd quiet({.script = "login.py",
                          .options = {"auths=publickey", "sig_algs=off", "rsa_key=" + rsa_public_key_path()}});
  fx::Sshd telling({.extra_config = {"AuthenticationMethods publickey"}});
  HandshakeConfig config = config_for(quiet.host(), quiet.port());
  config.password.clear();
  config.key_pem = rsa_key();
  config.key_passphrase = fx::ensure_test_user().passphrase;
  EXPECT_EQ(login(telling.host(), telling.port(), config), "<ok>") << "the server takes the key";
  const std::string refused = login(quiet.host(), quiet.port(), config);
  EXPECT_EQ(refused.rfind("认证失败：服务器没有声明支持 rsa-sha2 签名（server-sig-algs），RSA 私钥只能用 ssh-rsa (SHA-1) 签名：请在会话设置中开启「兼容老服务器模式」或改用 Ed25519 私钥。原始错误: ", 0), 0u)
      << refused;
  EXPECT_NE(refused.find("（服务器允许: 公钥；已尝试: 公钥）"), std::string::npos) << refused;
  config.algorithms = legacy_algorithms();
  config.legacy = true;
  EXPECT_EQ(login(quiet.host(), quiet.port(), config), "<ok>") << "the compatibility mode signs with ssh-rsa";
}

TEST(LoginTest, ADsaKeyIsToldThisProgramHasNoDsa) {
  fx::Sshd sshd({.extra_config = {"AuthenticationMethods publickey"}});
  const auto dir = fx::make_temp_dir("kv-dsa-key");
  fx::make_host_key(dir / "id_dsa", "dsa");
  HandshakeConfig config = config_for(sshd.host(), sshd.port());
  config.key_pem = read_file(dir / "id_dsa");
  const std::string message = login(sshd.host(), sshd.port(), config);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(message.rfind("认证失败：本程序的 SSH 库不支持 DSA (ssh-dss) 私钥：请改用 Ed25519、ECDSA 或 RSA 私钥。原始错误: ", 0), 0u)
      << message;
  EXPECT_NE(message.find("（服务器允许: 公钥；已尝试: 公钥）"), std::string::npos) << message;
}

TEST(LoginTest, ADsaOnlyServerIsToldThisProgramHasNoDsa) {
  fx::ScriptedSshd server({.script = "scripted.py", .host_key_type = "dsa"});
  for (bool legacy : {false, true}) {
    HandshakeConfig config = config_for(server.host(), server.port());
    if (legacy) config.algorithms = legacy_algorithms();
    config.legacy = legacy;
    const std::string message = login(server.host(), server.port(), config);
    EXPECT_EQ(message.rfind("算法协商失败：服务器只提供 ssh-dss (DSA) 主机密钥，本程序的 SSH 库不支持 DSA，兼容老服务器模式也无法连接：请在服务器上启用 Ed25519、ECDSA 或 RSA 主机密钥。原始错误: ", 0), 0u)
        << "legacy " << legacy << ": " << message;
  }
}

TEST(LoginTest, NoCommonAlgorithmDoesNotSuggestTheModeThatIsAlreadyOn) {
  fx::Sshd sshd({.extra_config = {"Ciphers aes128-ctr", "MACs umac-128@openssh.com"}});
  HandshakeConfig config = config_for(sshd.host(), sshd.port());
  config.algorithms = legacy_algorithms();
  config.legacy = true;
  const std::string message = login(sshd.host(), sshd.port(), config);
  EXPECT_EQ(message.rfind("算法协商失败：服务器与本程序没有共同支持的算法（兼容老服务器模式已开启）。原始错误: ", 0), 0u) << message;
  EXPECT_NE(message.find("umac-128@openssh.com"), std::string::npos) << "the server's offer is named: " << message;
}
