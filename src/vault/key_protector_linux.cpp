// The Linux key protection: a random 32-byte secret in a 0600 file under the user's data home,
// mixed with the machine id and the user id into the wrapping key. Another account has another
// file, another machine another id, so either way the wrapped key no longer opens.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/uuid.h"
#include "models/settings.h"
#include "vault/aead.h"
#include "vault/key_protector.h"

namespace kelvane::vault {
namespace fs = std::filesystem;
namespace {

constexpr const char* kSecretFile = "wrap.key";
constexpr std::string_view kWrapLabel = "kelvane vault key wrap v1";
constexpr char kFormatVersion = 1;
constexpr const char* kNoFolder = "无法确定用户数据目录";

std::string errno_text() { return std::strerror(errno); }

std::string read_machine_id() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string id;
    if (in && std::getline(in, id) && !id.empty()) return id;
  }
  return {};
}

Result<std::string> read_secret(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error{"无法读取密钥文件 " + file.string() + ": " + errno_text()};
  std::string secret(aead::kKeySize + 1, '\0');
  ssize_t n = ::read(fd, secret.data(), secret.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(aead::kKeySize)) return Error{"密钥文件损坏: " + file.string()};
  secret.resize(aead::kKeySize);
  return secret;
}

// Writes the secret under a temporary name and links it into place, so that two processes
// starting at once end up sharing whichever file appeared first.
Result<std::string> create_secret(const fs::path& folder, const fs::path& file) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return Error{"无法创建密钥目录 " + folder.string() + ": " + ec.message()};
    ::chmod(folder.c_str(), 0700);
  }
  auto secret = aead::random_bytes(aead::kKeySize);
  if (!secret) return secret.error();
  fs::path temp = folder / (std::string(kSecretFile) + ".tmp-" + random_hex(8));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error{"无法写入密钥文件 " + temp.string() + ": " + errno_text()};
  bool written = ::write(fd, secret->data(), secret->size()) == static_cast<ssize_t>(secret->size()) && ::fsync(fd) == 0;
  std::string write_error = errno_text();
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return Error{"无法写入密钥文件 " + temp.string() + ": " + write_error};
  }
  int linked = ::link(temp.c_str(), file.c_str());
  int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && link_errno != EEXIST) {
    errno = link_errno;
    return Error{"无法写入密钥文件 " + file.string() + ": " + errno_text()};
  }
  return read_secret(file);
}

Result<std::string> derive_wrapping_key(const std::string& secret, const std::string& machine_id) {
  std::string info(kWrapLabel);
  info += '\0';
  info += std::to_string(::getuid());
  std::string key(aead::kKeySize, '\0');
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  size_t len = key.size();
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, u(machine_id), static_cast<int>(machine_id.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, u(secret), static_cast<int>(secret.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, u(info), static_cast<int>(info.size())) == 1 &&
            EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(key.data()), &len) == 1 && len == key.size();
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return Error{"密钥派生失败"};
  return key;
}

class FileKeyProtector : public KeyProtector {
 public:
  FileKeyProtector(fs::path folder, std::string machine_id)
      : folder_(std::move(folder)), file_(folder_ / kSecretFile), machine_id_(std::move(machine_id)) {}

  Result<std::string> Protect(std::string_view plain) override {
    if (folder_.empty()) return wrap("DPAPI 加密失败", kNoFolder);
    auto secret = read_secret(file_);
    if (!secret) {
      // Missing when we looked: make it (create_secret takes another process's file if that one
      // wins). There now: another process made it meanwhile, or it is unreadable; read it again.
      std::error_code ec;
      secret = fs::exists(fs::symlink_status(file_, ec)) ? read_secret(file_) : create_secret(folder_, file_);
      if (!secret) return wrap("DPAPI 加密失败", secret.error());
    }
    auto key = derive_wrapping_key(*secret, machine_id_);
    if (!key) return wrap("DPAPI 加密失败", key.error());
    auto sealed = aead::seal(*key, plain, kWrapLabel);
    if (!sealed) return wrap("DPAPI 加密失败", sealed.error());
    return std::string(1, kFormatVersion) + *sealed;
  }

  Result<std::string> Unprotect(std::string_view wrapped) override {
    if (folder_.empty()) return wrap("DPAPI 解密失败", kNoFolder);
    if (wrapped.empty() || wrapped[0] != kFormatVersion) return wrap("DPAPI 解密失败", "数据格式错误");
    auto secret = read_secret(file_);
    if (!secret) return wrap("DPAPI 解密失败", secret.error());
    auto key = derive_wrapping_key(*secret, machine_id_);
    if (!key) return wrap("DPAPI 解密失败", key.error());
    auto plain = aead::open(*key, wrapped.substr(1), kWrapLabel);
    if (!plain) return wrap("DPAPI 解密失败", plain.error());
    return plain;
  }

 private:
  fs::path folder_;
  fs::path file_;
  std::string machine_id_;
};

}  // namespace

std::string default_key_folder() {
  // A relative XDG_DATA_HOME is invalid by the base-directory rules and is ignored.
  // A folder of its own: "kelvane" itself may be shared with icons and made readable by others.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
    return (fs::path(xdg) / "kelvane" / "vault").string();
  std::string home = models::home_dir();
  if (home.empty()) return {};
  return (fs::path(home) / ".local" / "share" / "kelvane" / "vault").string();
}

std::unique_ptr<KeyProtector> user_key_protector(const std::string& folder) {
  return user_key_protector_for_machine(folder, read_machine_id());
}

std::unique_ptr<KeyProtector> user_key_protector_for_machine(const std::string& folder, const std::string& machine_id) {
  std::string where = folder.empty() ? default_key_folder() : folder;
  return std::make_unique<FileKeyProtector>(where, machine_id);
}

}  // namespace kelvane::vault
