// What a saved tunnel gets filled in and refused for, and how the SOCKS5 server reads requests.
#include <gtest/gtest.h>

#include "tunnel/manager.h"
#include "tunnel/socks5.h"

using namespace kelvane;
using namespace kelvane::tunnel;

TEST(TunnelSaveTest, FillsInWhatIsLeftOut) {
  models::Tunnel t;
  t.type = "dynamic";
  t.localPort = 1080;
  auto saved = prepare_for_save(t);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->id.rfind("tn-", 0), 0u);
  EXPECT_GT(saved->id.size(), 3u);
  EXPECT_EQ(saved->localHost, "127.0.0.1");
  EXPECT_EQ(saved->name, "dynamic 1080\u2192:0");

  t.id = "kept";
  t.name = "mine";
  t.localHost = "::1";
  saved = prepare_for_save(t);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->id, "kept");
  EXPECT_EQ(saved->name, "mine");
  EXPECT_EQ(saved->localHost, "::1");

  models::Tunnel local;
  local.type = "local";
  local.localPort = 8080;
  local.remoteHost = "db";
  local.remotePort = 5432;
  EXPECT_EQ(prepare_for_save(local)->name, "local 8080\u2192db:5432");
}

TEST(TunnelSaveTest, RefusesWhatTheTypeNeeds) {
  struct Case {
    std::string type;
    int64_t localPort;
    std::string remoteHost;
    int64_t remotePort;
    std::string error;  // empty: saved
  };
  const std::vector<Case> cases = {
      {"dynamic", 0, "", 0, "动态转发需要本地端口"},
      {"dynamic", 1080, "", 0, ""},
      {"local", 0, "db", 5432, "本地转发需要本地端口与远端目标"},
      {"local", 8080, "", 5432, "本地转发需要本地端口与远端目标"},
      {"local", 8080, "db", 0, "本地转发需要本地端口与远端目标"},
      {"local", 8080, "db", 5432, ""},
      {"remote", 8080, "", 0, "远程转发需要远端端口与本地目标"},
      {"remote", 0, "", 9000, "远程转发需要远端端口与本地目标"},
      {"remote", 8080, "", 9000, ""},
      {"other", 0, "", 0, ""},  // refused when started
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.localPort) + " " + c.remoteHost + " " + std::to_string(c.remotePort));
    models::Tunnel t;
    t.type = c.type;
    t.localPort = c.localPort;
    t.remoteHost = c.remoteHost;
    t.remotePort = c.remotePort;
    auto saved = prepare_for_save(t);
    if (c.error.empty()) {
      EXPECT_TRUE(saved.ok());
    } else {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error().message, c.error);
    }
  }
}

TEST(TunnelSaveTest, AddressTextBracketsIPv6) {
  EXPECT_EQ(address_text("127.0.0.1", 8080), "127.0.0.1:8080");
  EXPECT_EQ(address_text("::1", 22), "[::1]:22");
  EXPECT_EQ(address_text("", 9000), ":9000");
}

TEST(Socks5Test, ReadsRequestsByAddressType) {
  using socks5::Step;
  auto port = std::string("\x1f\x90", 2);  // 8080
  struct Case {
    std::string name, bytes;
    Step::Kind kind;
    std::string host;
    uint8_t reply;
  };
  const std::vector<Case> cases = {
      {"IPv4", std::string("\x05\x01\x00\x01\x0a\x00\x00\x02", 8) + port, Step::kDone, "10.0.0.2", 0},
      {"IPv6", std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + "\x01" + port, Step::kDone, "::1", 0},
      {"IPv4-mapped IPv6", std::string("\x05\x01\x00\x04", 4) + std::string(10, '\0') + "\xff\xff\xc0\xa8\x01\x02" + port,
       Step::kDone, "192.168.1.2", 0},
      {"name", std::string("\x05\x01\x00\x03\x0b", 5) + "example.com" + port, Step::kDone, "example.com", 0},
      {"name of the longest length", std::string("\x05\x01\x00\x03\xfd", 5) + std::string(253, 'a') + port, Step::kDone,
       std::string(253, 'a'), 0},
      {"name too long", std::string("\x05\x01\x00\x03\xfe", 5) + std::string(254, 'a') + port, Step::kRefuse, "", 1},
      {"name with a space", std::string("\x05\x01\x00\x03\x03", 5) + "a b" + port, Step::kRefuse, "", 1},
      {"other version", std::string("\x04\x01\x00\x01\x0a\x00\x00\x02", 8) + port, Step::kRefuse, "", 1},
      {"BIND", std::string("\x05\x02\x00\x01\x0a\x00\x00\x02", 8) + port, Step::kRefuse, "", 7},
      {"address type 2", std::string("\x05\x01\x00\x02\x0a\x00\x00\x02", 8) + port, Step::kRefuse, "", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Step s = socks5::request(c.bytes);
    EXPECT_EQ(s.kind, c.kind);
    if (c.kind == Step::kDone) {
      EXPECT_EQ(s.host, c.host);
      EXPECT_EQ(s.port, 8080);
      EXPECT_EQ(s.used, c.bytes.size());
    } else {
      EXPECT_EQ(s.reply, c.reply);
    }
    // Every shorter piece asks for more, never past the whole request.
    if (c.kind == Step::kDone) {
      for (size_t n = 0; n < c.bytes.size(); ++n) {
        Step part = socks5::request(std::string_view(c.bytes).substr(0, n));
        EXPECT_EQ(part.kind, Step::kMore) << n;
        EXPECT_GT(part.need, n);
        EXPECT_LE(part.need, c.bytes.size());
      }
    }
  }
}

TEST(Socks5Test, GreetingTakesAnyMethodsOfVersionFive) {
  using socks5::Step;
  EXPECT_EQ(socks5::greeting(std::string("\x05\x02\x00\x02", 4)).kind, Step::kDone);
  EXPECT_EQ(socks5::greeting(std::string("\x05\x01\x02", 3)).kind, Step::kDone);
  EXPECT_EQ(socks5::greeting(std::string("\x05\x00", 2)).kind, Step::kDone);
  EXPECT_EQ(socks5::greeting(std::string("\x05\x03\x00", 3)).need, 5u);
  EXPECT_EQ(socks5::greeting(std::string("\x04\x01\x00", 3)).kind, Step::kDrop);
  EXPECT_EQ(socks5::reply(4), std::string("\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 10));
}
