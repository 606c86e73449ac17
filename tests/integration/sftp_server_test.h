#pragma once
// What every SFTP suite starts from: the fixture sshd, a catalogue in a fresh folder with one saved
// session "s1" ("one") for the test user, and the connection pool over it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "seed.h"
#include "fixtures/servers.h"
#include "sshx/pool.h"
#include "store/store.h"
#include "vault/key_protector.h"
#include "vault/vault.h"

class SftpServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sshd_ = new kelvane::fixtures::Sshd(); }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }

  // The catalogue lives in `dir_`/data; `prefix` names the temporary folder. "s1" is on `server`,
  // the suite's sshd unless given.
  void open_catalogue(const std::string& prefix, const kelvane::fixtures::Sshd* server = nullptr) {
    namespace fx = kelvane::fixtures;
    using namespace kelvane;
    dir_ = fx::make_temp_dir(prefix);
    data_ = dir_ / "data";
    store_ = store::Store::Open(data_.string()).value();
    keys_ = vault::user_key_protector((dir_ / "keys").string());
    vault_ = vault::Vault::Open(*store_, *keys_).value();
    pool_ = std::make_unique<sshx::Connector>(*store_, *vault_,
                                              [](const models::HostKeyPrompt&) { return sshx::HostKeyAnswer{true, false}; });
    ASSERT_TRUE(store_->SaveSessionRec(kelvane::testing::test_session_rec(*vault_, "s1", "one", server ? *server : *sshd_)).ok());
  }
  // After the suite's own users of the pool are gone.
  void close_catalogue() {
    pool_.reset();
    vault_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // A folder name of this test under the remote home, unique per process.
  static std::string per_test_name(const std::string& prefix) {
    return prefix + "-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  static inline kelvane::fixtures::Sshd* sshd_ = nullptr;
  std::filesystem::path dir_, data_;
  std::unique_ptr<kelvane::store::Store> store_;
  std::unique_ptr<kelvane::vault::KeyProtector> keys_;
  std::unique_ptr<kelvane::vault::Vault> vault_;
  std::unique_ptr<kelvane::sshx::Connector> pool_;
};
