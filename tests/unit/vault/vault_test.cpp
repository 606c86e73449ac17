// The vault over a real store and real key files: sealing, tampering, and the rebuild when the
// stored master key cannot be unwrapped here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/base64.h"
#include "vault/key_protector.h"
#include "vault/vault.h"

namespace fs = std::filesystem;
using namespace kelvane;
using vault::Vault;

namespace {

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kv-vault-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    store_ = open_store();
    keys_ = vault::user_key_protector_for_machine((root_ / "home-a" / "kelvane").string(), "machine-1");
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(root_);
  }

  std::unique_ptr<store::Store> open_store() {
    auto s = store::Store::Open((root_ / "data").string());
    EXPECT_TRUE(s.ok()) << s.error().message;
    return s ? std::move(s).value() : nullptr;
  }

  std::unique_ptr<Vault> open_vault(vault::KeyProtector& keys) {
    auto v = Vault::Open(*store_, keys);
    EXPECT_TRUE(v.ok()) << v.error().message;
    return v ? std::move(v).value() : nullptr;
  }

  std::string raw(const std::string& key) { return store_->GetRawSetting(key).value().value_or("<absent>"); }

  fs::path root_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<vault::KeyProtector> keys_;
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST_F(VaultTest, SealsWithAFreshNonceEachTime) {
  auto v = open_vault(*keys_);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Recovered());
  auto a = v->Encrypt("s3cret-密码");
  auto b = v->Encrypt("s3cret-密码");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 12 + std::string("s3cret-密码").size() + 16);
  EXPECT_EQ(v->Decrypt(*a).value(), "s3cret-密码");
  EXPECT_EQ(v->Decrypt(*b).value(), "s3cret-密码");
  EXPECT_EQ(v->Encrypt("").value(), "");
  EXPECT_EQ(v->Decrypt("").value(), "");

  // The next start unwraps the same key.
  auto again = open_vault(*keys_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Recovered());
  EXPECT_EQ(again->Decrypt(*a).value(), "s3cret-密码");
}

TEST_F(VaultTest, AnyChangedOrMissingByteFailsWithOneMessage) {
  auto v = open_vault(*keys_);
  ASSERT_TRUE(v);
  std::string sealed = v->Encrypt("password").value();
  struct Case {
    const char* name;
    std::string blob;
  };
  auto flip = [&](size_t at) {
    std::string b = sealed;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  const Case cases[] = {
      {"nonce", flip(0)},
      {"ciphertext", flip(12)},
      {"tag", flip(sealed.size() - 1)},
      {"shorter than a nonce", sealed.substr(0, 11)},
      {"tag cut off", sealed.substr(0, sealed.size() - 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = v->Decrypt(c.blob);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "凭据解密失败：数据可能由其他 Windows 用户或机器加密，请重新编辑并保存");
  }
}

TEST_F(VaultTest, AnUnusableStoredKeyIsReplacedAndReported) {
  enum class Found { NotBase64, WrongLength, WrappedByUserA };
  struct Case {
    const char* name;
    Found found;  // the "vault_key_blob" value at start
    const char* home;
    const char* machine;
  };
  const Case cases[] = {
      {"not base64", Found::NotBase64, "home-a", "machine-1"},
      {"wraps a key of the wrong length", Found::WrongLength, "home-a", "machine-1"},
      {"another user's key store", Found::WrappedByUserA, "home-b", "machine-1"},
      {"the same key store on another machine", Found::WrappedByUserA, "home-a", "machine-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->SetRawSetting("vault_key_blob", "").ok());
    std::string old;
    switch (c.found) {
      case Found::NotBase64: old = "not base64!"; break;
      case Found::WrongLength: old = base64::encode(keys_->Protect("short").value()); break;
      case Found::WrappedByUserA: open_vault(*keys_); old = raw("vault_key_blob"); break;
    }
    ASSERT_TRUE(store_->SetRawSetting("vault_key_blob", old).ok());
    auto keys = vault::user_key_protector_for_machine((root_ / c.home / "kelvane").string(), c.machine);

    auto v = open_vault(*keys);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->Recovered());
    EXPECT_EQ(raw("vault_key_blob_backup"), old);
    EXPECT_TRUE(std::regex_match(raw("vault_key_rebuilt_at"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << raw("vault_key_rebuilt_at");
    EXPECT_NE(raw("vault_key_blob"), old);

    // The new key is the key from now on.
    std::string sealed = v->Encrypt("after").value();
    auto next = open_vault(*keys);
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->Recovered());
    EXPECT_EQ(next->Decrypt(sealed).value(), "after");
  }
}

TEST_F(VaultTest, SecretsSealedUnderAnotherUsersKeyNoLongerOpen) {
  auto mine = open_vault(*keys_);
  ASSERT_TRUE(mine);
  std::string sealed = mine->Encrypt("pw").value();
  auto other_keys = vault::user_key_protector_for_machine((root_ / "home-b" / "kelvane").string(), "machine-1");
  auto other = open_vault(*other_keys);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Recovered());
  EXPECT_EQ(other->Decrypt(sealed).error().message, vault::kDecryptFailed);
}

TEST_F(VaultTest, KeyStoreIsOwnerOnlyAndFollowsXdgDataHome) {
  fs::path xdg = root_ / "xdg";
  const char* before = std::getenv("XDG_DATA_HOME");
  std::string saved = before ? before : "";
  ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  EXPECT_EQ(vault::default_key_folder(), (xdg / "kelvane" / "vault").string());
  auto keys = vault::user_key_protector();
  if (before) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(open_vault(*keys));
  EXPECT_EQ(mode_of(xdg / "kelvane" / "vault"), 0700u);
  EXPECT_EQ(mode_of(xdg / "kelvane" / "vault" / "wrap.key"), 0600u);
  EXPECT_EQ(fs::file_size(xdg / "kelvane" / "vault" / "wrap.key"), 32u);

  // A key store that cannot be made is a failure to open, not a silent rebuild.
  std::ofstream(root_ / "blocker") << "x";
  auto blocked = vault::user_key_protector_for_machine((root_ / "blocker" / "kelvane").string(), "m");
  ASSERT_TRUE(store_->SetRawSetting("vault_key_blob", "").ok());
  auto v = Vault::Open(*store_, *blocked);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message.rfind("DPAPI 包裹主密钥失败: DPAPI 加密失败: ", 0), 0u) << v.error().message;

  ASSERT_TRUE(store_->Close().ok());
  auto closed = Vault::Open(*store_, *keys_);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message, "读取主密钥失败: 数据库已关闭");
}

TEST_F(VaultTest, NoSecretReachesTheDatabaseFilesInClear) {
  const std::string password = "Pa55-word-in-clear-7Q";
  const std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n";
  {
    auto v = open_vault(*keys_);
    ASSERT_TRUE(v);
    models::SessionRec rec;
    rec.session.id = "s1";
    rec.session.host = "h";
    rec.session.name = "marker-in-clear-xyz";
    rec.session.password = password;  // the clear field of the record is not stored
    rec.passwordEnc = v->Encrypt(password).value();
    ASSERT_TRUE(store_->SaveSessionRec(rec).ok());
    models::KeyRec key;
    key.key.id = "k1";
    key.key.name = "k";
    key.key.privateKey = pem;
    key.privateKeyEnc = v->Encrypt(pem).value();
    ASSERT_TRUE(store_->SaveKeyRec(key).ok());
    EXPECT_EQ(v->Decrypt(store_->GetSessionRec("s1").value().passwordEnc).value(), password);
  }
  store_.reset();
  store_ = open_store();  // checkpoints the journal, then makes no second backup today
  store_.reset();
  bool marker_seen = false;
  for (const auto& e : fs::recursive_directory_iterator(root_ / "data")) {
    if (!e.is_regular_file()) continue;
    std::string bytes = read_bytes(e.path());
    marker_seen = marker_seen || bytes.find("marker-in-clear-xyz") != std::string::npos;
    EXPECT_EQ(bytes.find(password), std::string::npos) << e.path();
    EXPECT_EQ(bytes.find("b3BlbnNzaC1rZXktdjEAAAAA"), std::string::npos) << e.path();
  }
  EXPECT_TRUE(marker_seen) << "the rows never reached the files";
}

// Two programs starting together both find no key file; whichever writes it first, the other must
// use that one and not fail because it appeared under its feet.
TEST_F(VaultTest, ProtectorsStartingTogetherShareTheKeyOneOfThemWrote) {
  constexpr int kRounds = 150, kThreads = 6;
  for (int round = 0; round < kRounds; ++round) {
    fs::path folder = root_ / ("race-" + std::to_string(round));
    std::vector<std::unique_ptr<vault::KeyProtector>> keys;
    for (int i = 0; i < kThreads; ++i) keys.push_back(vault::user_key_protector_for_machine(folder.string(), "m"));
    std::vector<Result<std::string>> sealed(kThreads, Error{"not run"});
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        sealed[i] = keys[i]->Protect("secret");
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(sealed[i].ok()) << "round " << round << ": " << sealed[i].error().message;
      auto plain = keys[0]->Unprotect(*sealed[i]);
      ASSERT_TRUE(plain.ok()) << plain.error().message;
      EXPECT_EQ(*plain, "secret");
    }
  }
}

// Programs opening one new database together must settle on one master key: a secret sealed by
// either opens in both, and the key stored is that key.
TEST_F(VaultTest, ProgramsOpeningOneNewDatabaseTogetherKeepOneMasterKey) {
  constexpr int kRounds = 30, kThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    fs::path data = root_ / ("db-" + std::to_string(round));
    std::vector<std::unique_ptr<store::Store>> stores(kThreads);
    std::vector<std::unique_ptr<Vault>> vaults(kThreads);
    for (int i = 0; i < kThreads; ++i) stores[i] = store::Store::Open(data.string()).value();
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        auto v = Vault::Open(*stores[i], *keys_);
        if (v) vaults[i] = std::move(v).value();
        else ADD_FAILURE() << v.error().message;
      });
    }
    for (auto& t : threads) t.join();
    auto reopened = Vault::Open(*stores[0], *keys_);
    ASSERT_TRUE(reopened.ok());
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(vaults[i]);
      auto sealed = vaults[i]->Encrypt("pw");
      ASSERT_TRUE(sealed.ok());
      auto plain = (*reopened)->Decrypt(*sealed);
      EXPECT_TRUE(plain.ok() && *plain == "pw") << "round " << round << ", program " << i;
    }
  }
}
