#include "vault/vault.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <ctime>
#include <optional>

#include "core/base64.h"
#include "vault/aead.h"

namespace kelvane::vault {
namespace {

std::string rfc3339_local_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  int offset = static_cast<int>(tm.tm_gmtoff / 60);
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", sign, offset / 60, offset % 60);
  return std::string(stamp) + zone;
}

// The stored key, or nothing when it is not base64, does not unwrap or has the wrong length.
std::optional<std::string> unwrap(const std::string& stored, KeyProtector& protector) {
  auto wrapped = base64::decode(stored);
  if (!wrapped) return std::nullopt;
  auto key = protector.Unprotect(*wrapped);
  if (!key || key->size() != aead::kKeySize) return std::nullopt;
  return std::move(key).value();
}

}  // namespace

Result<std::unique_ptr<Vault>> Vault::Open(store::Store& store, KeyProtector& protector) {
  // Another process opening the same database at the same moment may store its new key first;
  // then that key is the one to use, so a lost race goes round once more.
  for (int attempt = 0;; ++attempt) {
    auto stored = store.LoadVaultKeyBlob();
    if (!stored) return wrap("读取主密钥失败", stored.error());

    bool recovered = false;
    if (stored->has_value() && !(*stored)->empty()) {
      if (auto key = unwrap(**stored, protector)) return std::unique_ptr<Vault>(new Vault(std::move(*key), false));
      // Keep the unusable value: it may still open on the machine and account it came from.
      (void)store.SetRawSetting("vault_key_blob_backup", **stored);
      (void)store.SetRawSetting("vault_key_rebuilt_at", rfc3339_local_now());
      recovered = true;
    }

    auto key = aead::random_bytes(aead::kKeySize);
    if (!key) return key.error();
    auto wrapped = protector.Protect(*key);
    if (!wrapped) return wrap("DPAPI 包裹主密钥失败", wrapped.error());
    auto swapped = store.SwapVaultKeyBlob(*stored, base64::encode(*wrapped));
    if (!swapped) return wrap("保存主密钥失败", swapped.error());
    if (*swapped) return std::unique_ptr<Vault>(new Vault(std::move(key).value(), recovered));
    if (attempt == 2) return wrap("保存主密钥失败", "主密钥被其他进程反复改写");
  }
}

Vault::~Vault() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<std::string> Vault::Encrypt(std::string_view text) const {
  if (text.empty()) return std::string();
  auto sealed = aead::seal(key_, text);
  if (!sealed) return wrap("凭据加密失败", sealed.error());
  return sealed;
}

Result<std::string> Vault::Decrypt(std::string_view blob) const {
  if (blob.empty()) return std::string();
  auto plain = aead::open(key_, blob);
  if (!plain) return Error{kDecryptFailed};
  return plain;
}

}  // namespace kelvane::vault
