#pragma once
// Saved sessions put into a data directory before the program starts, sealed the way it seals them.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/servers.h"
#include "store/store.h"
#include "vault/vault.h"

namespace kelvane::testing {

// The test user's password session for `sshd` (or any server of the fixtures), its password sealed by `vault`.
template <class Server>
models::SessionRec test_session_rec(vault::Vault& vault, const std::string& id, const std::string& name,
                                    const Server& sshd) {
  models::SessionRec rec;
  rec.session.id = id;
  rec.session.name = name;
  rec.session.host = sshd.host();
  rec.session.port = sshd.port();
  rec.session.username = fixtures::ensure_test_user().name;
  rec.session.authType = "password";
  rec.passwordEnc = vault.Encrypt(fixtures::ensure_test_user().password).value();
  return rec;
}

// A password session for `sshd`, saved under `id` in `data_dir`; `key_home` is the XDG_DATA_HOME
// the program will run with.
inline void seed_session(const std::filesystem::path& data_dir, const std::filesystem::path& key_home,
                         const std::string& id, const std::string& name, const fixtures::Sshd& sshd) {
  auto store = store::Store::Open(data_dir.string());
  ASSERT_TRUE(store.ok()) << store.error().message;
  auto keys = vault::user_key_protector((key_home / "kelvane" / "vault").string());
  auto vault = vault::Vault::Open(*store.value(), *keys);
  ASSERT_TRUE(vault.ok()) << vault.error().message;
  ASSERT_TRUE(store.value()->SaveSessionRec(test_session_rec(*vault.value(), id, name, sshd)).ok());
}

}  // namespace kelvane::testing
