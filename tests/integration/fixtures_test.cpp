// The test servers answer real clients: OpenSSH's ssh directly, through a jump host and through each
// proxy, with every kind of credential; host key changes and freezing behave as the SSH tests expect.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "fixtures/servers.h"

namespace fs = std::filesystem;
using namespace kelvane::fixtures;
using namespace std::chrono_literals;

namespace {

const ProxyAuth kProxyAuth{"kvproxy", "proxy-Pass-2"};

struct TempDir {
  fs::path path = make_temp_dir("kv-fixtures-test");
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Servers started on first use, shared by the cases of one test process.
struct Servers {
  std::unique_ptr<Sshd> first_, second_;
  std::unique_ptr<HttpProxy> http_, http_auth_;
  std::unique_ptr<Socks5Proxy> socks_, socks_auth_;
  TempDir dir;
  template <class T, class... Args>
  static T& lazy(std::unique_ptr<T>& slot, Args... args) {
    if (!slot) slot = std::make_unique<T>(args...);
    return *slot;
  }
  Sshd& first() { return lazy(first_); }
  Sshd& second() { return lazy(second_); }
  HttpProxy& http() { return lazy(http_); }
  HttpProxy& http_auth() { return lazy(http_auth_, kProxyAuth); }
  Socks5Proxy& socks() { return lazy(socks_); }
  Socks5Proxy& socks_auth() { return lazy(socks_auth_, kProxyAuth); }
};

// An ssh_config that every hop reads (ProxyJump passes -F on): the test key, no host key memory.
fs::path client_config(const fs::path& dir, const std::string& known_hosts = "/dev/null") {
  const TestUser& user = ensure_test_user();
  const fs::path path = dir / ("ssh_config-" + fs::path(known_hosts).filename().string());
  std::ofstream(path) << "Host *\n"
                      << "  User " << user.name << "\n"
                      << "  IdentityFile " << user.key.string() << "\n"
                      << "  IdentitiesOnly yes\n"
                         "  BatchMode yes\n"
                         "  StrictHostKeyChecking accept-new\n"
                      << "  UserKnownHostsFile " << known_hosts << "\n"
                      << "  GlobalKnownHostsFile /dev/null\n"
                         "  ConnectTimeout 5\n"
                         "  LogLevel ERROR\n";
  return path;
}

std::vector<std::string> ssh(const fs::path& config, const Sshd& target, std::vector<std::string> options = {}) {
  std::vector<std::string> argv = {"ssh", "-F", config.string(), "-p", std::to_string(target.port())};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {target.host(), "echo ok"});
  return argv;
}

std::vector<std::string> with_password(const std::string& secret, const std::string& prompt,
                                       std::vector<std::string> argv) {
  std::vector<std::string> full = {"sshpass", "-P", prompt, "-p", secret};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

std::string via(const std::string& type, const std::string& host, int port, const std::optional<ProxyAuth>& auth) {
  std::string command = "ProxyCommand=ncat --proxy " + host + ":" + std::to_string(port) + " --proxy-type " + type;
  if (auth) command += " --proxy-auth " + auth->user + ":" + auth->password;
  return command + " %h %p";
}

struct Route {
  const char* name;
  bool logs_in;
  std::function<std::vector<std::string>(Servers&, const fs::path& config)> command;
};

const Route kRoutes[] = {
    {"Direct", true, [](Servers& s, const fs::path& c) { return ssh(c, s.first()); }},
    {"SecondServer", true, [](Servers& s, const fs::path& c) { return ssh(c, s.second()); }},
    {"JumpHost", true,
     [](Servers& s, const fs::path& c) {
       return ssh(c, s.second(), {"-J", s.first().host() + ":" + std::to_string(s.first().port())});
     }},
    {"Password", true,
     [](Servers& s, const fs::path& c) {
       return with_password(ensure_test_user().password, "assword:",
                            ssh(c, s.first(), {"-o", "BatchMode=no", "-o", "PreferredAuthentications=password"}));
     }},
    {"KeyboardInteractive", true,
     [](Servers& s, const fs::path& c) {
       return with_password(
           ensure_test_user().password, "assword:",
           ssh(c, s.first(), {"-o", "BatchMode=no", "-o", "PreferredAuthentications=keyboard-interactive"}));
     }},
    {"WrongPassword", false,
     [](Servers& s, const fs::path& c) {
       return with_password("not-the-password", "assword:",
                            ssh(c, s.first(), {"-o", "BatchMode=no", "-o", "PreferredAuthentications=password"}));
     }},
    {"KeyWithPassphrase", true,
     [](Servers& s, const fs::path& c) {
       const TestUser& user = ensure_test_user();
       return with_password(user.passphrase, "passphrase",
                            ssh(c, s.first(),
                                {"-o", "BatchMode=no", "-o", "IdentityFile=" + user.key_with_passphrase.string()}));
     }},
    {"HttpProxy", true,
     [](Servers& s, const fs::path& c) {
       return ssh(c, s.first(), {"-o", via("http", s.http().host(), s.http().port(), std::nullopt)});
     }},
    {"HttpProxyWithAuth", true,
     [](Servers& s, const fs::path& c) {
       return ssh(c, s.first(), {"-o", via("http", s.http_auth().host(), s.http_auth().port(), kProxyAuth)});
     }},
    {"HttpProxyWithoutCredentials", false,
     [](Servers& s, const fs::path& c) {
       return ssh(c, s.first(), {"-o", via("http", s.http_auth().host(), s.http_auth().port(), std::nullopt)});
     }},
    {"Socks5", true,
     [](Servers& s, const fs::path& c) {
       return ssh(c, s.first(), {"-o", via("socks5", s.socks().host(), s.socks().port(), std::nullopt)});
     }},
    {"Socks5WithAuth", true,
     [](Servers& s, const fs::path& c) {
       return ssh(c, s.first(), {"-o", via("socks5", s.socks_auth().host(), s.socks_auth().port(), kProxyAuth)});
     }},
    {"Socks5WithWrongPassword", false,
     [](Servers& s, const fs::path& c) {
       return ssh(c, s.first(),
                  {"-o", via("socks5", s.socks_auth().host(), s.socks_auth().port(), ProxyAuth{"kvproxy", "wrong"})});
     }},
};

void PrintTo(const Route& route, std::ostream* out) { *out << route.name; }

class FixtureRoute : public ::testing::TestWithParam<Route> {
 protected:
  static void TearDownTestSuite() { servers_.reset(); }
  static Servers& servers() {
    if (!servers_) servers_ = std::make_unique<Servers>();
    return *servers_;
  }
  static inline std::unique_ptr<Servers> servers_;
};

TEST_P(FixtureRoute, LogsInOnlyWithTheRightCredentials) {
  Servers& s = servers();
  const auto argv = GetParam().command(s, client_config(s.dir.path));
  const CommandResult r = run_command(argv, 20s);
  ASSERT_FALSE(r.timed_out) << r.output;
  if (GetParam().logs_in) {
    EXPECT_EQ(r.exit_code, 0) << r.output << "\nsshd:\n" << s.first().log_tail();
    EXPECT_EQ(r.output, "ok\n");
  } else {
    EXPECT_NE(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output.find("ok\n"), std::string::npos) << r.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureRoute, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FixtureHttpProxy, RefusesConnectWithoutTheRightCredentials) {
  Sshd sshd;
  HttpProxy proxy(kProxyAuth);
  const std::string target = "http://" + sshd.host() + ":" + std::to_string(sshd.port()) + "/";
  struct Case {
    std::string credentials;
    std::string status;
  };
  // tinyproxy 1.11 answers a wrong password with "401", only a missing one with "407".
  const Case cases[] = {{"", "407"}, {"kvproxy:wrong@", "401"}, {"kvproxy:proxy-Pass-2@", "200"}};
  for (const auto& c : cases) {
    const std::string proxy_url = "http://" + c.credentials + proxy.host() + ":" + std::to_string(proxy.port());
    const CommandResult r = run_command(
        {"curl", "-s", "-o", "/dev/null", "-w", "%{http_connect}", "--max-time", "10", "-p", "-x", proxy_url, target},
        20s);
    EXPECT_EQ(r.output, c.status) << c.credentials;
  }
}

// The keys that ssh-keyscan receives, as "type base64".
std::set<std::string> scanned_keys(const Sshd& sshd) {
  const CommandResult r =
      run_command({"ssh-keyscan", "-T", "5", "-p", std::to_string(sshd.port()), sshd.host()}, 20s);
  std::set<std::string> keys;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string host, type, blob;
    if (line.rfind('#', 0) != 0 && fields >> host >> type >> blob) keys.insert(type + " " + blob);
  }
  return keys;
}

std::set<std::string> published_keys(const Sshd& sshd) {
  std::set<std::string> keys;
  for (const auto& key : sshd.host_keys()) keys.insert(key.public_key);
  return keys;
}

TEST(FixtureSshd, NewHostKeysLookChangedToAClientThatRememberedTheOldOnes) {
  Sshd sshd;
  ASSERT_EQ(sshd.host_keys().size(), 2u);
  EXPECT_EQ(scanned_keys(sshd), published_keys(sshd));
  EXPECT_EQ(sshd.host_key("ssh-ed25519").fingerprint.rfind("SHA256:", 0), 0u);
  EXPECT_EQ(sshd.banner().rfind("SSH-2.0-OpenSSH_", 0), 0u);

  TempDir dir;
  const fs::path config = client_config(dir.path, (dir.path / "known_hosts").string());
  EXPECT_EQ(run_command(ssh(config, sshd), 20s).output, "ok\n");
  const std::string old_fingerprint = sshd.host_key("ssh-ed25519").fingerprint;

  const int port = sshd.port();
  sshd.regenerate_host_keys();
  EXPECT_EQ(sshd.port(), port);
  EXPECT_NE(sshd.host_key("ssh-ed25519").fingerprint, old_fingerprint);
  EXPECT_EQ(scanned_keys(sshd), published_keys(sshd));
  const CommandResult r = run_command(ssh(config, sshd), 20s);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.output.find("HOST IDENTIFICATION HAS CHANGED"), std::string::npos) << r.output;
}

TEST(FixtureSshd, ExtraConfigOverridesTheDefaults) {
  Sshd sshd({.extra_config = {"HostKeyAlgorithms rsa-sha2-512,rsa-sha2-256"}});
  EXPECT_EQ(scanned_keys(sshd), std::set<std::string>{sshd.host_key("ssh-rsa").public_key});
  sshd.reconfigure({"HostKeyAlgorithms ssh-ed25519"});
  EXPECT_EQ(scanned_keys(sshd), std::set<std::string>{sshd.host_key("ssh-ed25519").public_key});
}

TEST(FixtureSshd, FreezeStallsEstablishedConnections) {
  Sshd sshd;
  TempDir dir;
  const fs::path config = client_config(dir.path);
  // A terminal, so the remote sleep gets SIGHUP when sshd drops the session and does not linger.
  auto argv = ssh(config, sshd,
                  {"-tt", "-o", "LogLevel=INFO", "-o", "ServerAliveInterval=1", "-o", "ServerAliveCountMax=2"});
  argv.back() = "sleep 30";
  CommandResult result;
  std::thread client([&] { result = run_command(argv, 40s); });

  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (sshd.log_tail().find("Starting session") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  sshd.freeze();
  const auto frozen_at = std::chrono::steady_clock::now();
  client.join();
  const auto waited = std::chrono::steady_clock::now() - frozen_at;
  sshd.thaw();

  EXPECT_NE(result.output.find("Timeout, server"), std::string::npos) << result.output << sshd.log_tail();
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(run_command(ssh(config, sshd), 20s).output, "ok\n") << sshd.log_tail();
}

}  // namespace

TEST(FixtureScriptedSshd, AdmitsTheTestUserByKeyAndByPasswordOnly) {
  ScriptedSshd server({.script = "scripted.py"});
  TempDir dir;
  const fs::path config = client_config(dir.path);
  const auto to = [&](std::vector<std::string> options) {
    std::vector<std::string> argv = {"ssh", "-F", config.string(), "-p", std::to_string(server.port())};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {server.host(), "true"});
    return argv;
  };
  const auto by_password = [&](const std::string& password) {
    return with_password(password, "assword:",
                         to({"-o", "BatchMode=no", "-o", "PreferredAuthentications=password"}));
  };
  const CommandResult key = run_command(to({}), 20s);
  EXPECT_EQ(key.exit_code, 0) << key.output << "\nserver:\n" << server.log_tail();
  const CommandResult password = run_command(by_password(ensure_test_user().password), 20s);
  EXPECT_EQ(password.exit_code, 0) << password.output << "\nserver:\n" << server.log_tail();
  const CommandResult wrong = run_command(by_password("not-the-password"), 20s);
  EXPECT_NE(wrong.exit_code, 0) << wrong.output;
  EXPECT_EQ(server.host_key().type, "ssh-ed25519");
}

namespace {

struct OtherServer {
  const char* name;
  std::function<std::unique_ptr<SshServer>()> start;
  const char* banner;  // how its banner starts
  std::vector<std::string> key_types;
};

const OtherServer kOtherServers[] = {
    {"Dropbear", [] { return std::make_unique<Dropbear>(); }, "SSH-2.0-dropbear", {"ssh-ed25519", "ssh-rsa"}},
    {"Tinysshd", [] { return std::make_unique<Tinysshd>(); }, "SSH-2.0-tinyssh", {"ssh-ed25519"}},
    {"ProftpdSftp", [] { return std::make_unique<ProftpdSftp>(); }, "SSH-2.0-mod_sftp", {"ssh-ed25519", "ssh-rsa"}},
};

void PrintTo(const OtherServer& server, std::ostream* out) { *out << server.name; }

class FixtureOtherServer : public ::testing::TestWithParam<OtherServer> {};

// OpenSSH's sftp on the server, with `known_hosts` holding only the fixture's keys: the host key
// must be the one the fixture reports for the login to go through.
TEST_P(FixtureOtherServer, ServesSftpToTheTestUserByKeyAndByPasswordWithTheKeysItReports) {
  const std::unique_ptr<SshServer> server = GetParam().start();
  EXPECT_EQ(server->banner().rfind(GetParam().banner, 0), 0u) << server->banner();
  TempDir dir;
  const fs::path known_hosts = dir.path / "known_hosts";
  {
    std::ofstream out(known_hosts);
    for (const auto& type : GetParam().key_types)
      out << "[" << server->host() << "]:" << server->port() << " " << server->host_key(type).public_key << "\n";
  }
  const fs::path config = client_config(dir.path, known_hosts.string());
  // Commands on standard input rather than -b, which would forbid the password prompt.
  const auto sftp = [&](std::vector<std::string> options) {
    std::vector<std::string> argv = {"sftp", "-F", config.string(), "-o", "StrictHostKeyChecking=yes",
                                     "-P", std::to_string(server->port())};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(server->host());
    return argv;
  };
  const auto by_password = [&](const std::string& password) {
    return with_password(password, "assword:",
                         sftp({"-o", "BatchMode=no", "-o", "PreferredAuthentications=password"}));
  };
  const std::string home = "Remote working directory: /home/" + ensure_test_user().name;

  const CommandResult key = run_command(sftp({}), 20s, "pwd\n");
  EXPECT_NE(key.output.find(home), std::string::npos) << key.output << "\nserver:\n" << server->log_tail();
  if (server->admits_password()) {
    const CommandResult password = run_command(by_password(ensure_test_user().password), 20s, "pwd\n");
    EXPECT_NE(password.output.find(home), std::string::npos) << password.output << "\nserver:\n" << server->log_tail();
  }
  const CommandResult wrong = run_command(by_password("not-the-password"), 20s, "pwd\n");
  EXPECT_EQ(wrong.output.find(home), std::string::npos) << wrong.output;
  for (const auto& type : GetParam().key_types)
    EXPECT_EQ(server->host_key(type).fingerprint.rfind("SHA256:", 0), 0u) << type;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureOtherServer, ::testing::ValuesIn(kOtherServers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
