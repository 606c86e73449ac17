#include "catalog/keys.h"

#include <libssh/libssh.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <memory>
#include <string_view>

#include "catalog/bcrypt_pbkdf.h"
#include "core/base64.h"
#include "core/strings.h"

namespace kelvane::catalog {
namespace {

constexpr std::string_view kOpensshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpensshEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr const char* kCipher = "aes256-ctr";
constexpr unsigned kKdfRounds = 16;
constexpr size_t kSaltSize = 16;

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

struct CharFree {
  void operator()(char* p) const { ssh_string_free_char(p); }
};
using LibText = std::unique_ptr<char, CharFree>;

// ---- SSH wire format -----------------------------------------------------------------------------

void put_u32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

void put_mpint(std::string& out, const BIGNUM* bn) {
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80)) bytes.insert(bytes.begin(), '\0');
  put_string(out, bytes);
}

struct Reader {
  std::string_view data;
  bool ok = true;
  uint32_t u32() {
    if (data.size() < 4) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data[static_cast<size_t>(i)]);
    data.remove_prefix(4);
    return v;
  }
  std::string_view string() {
    uint32_t n = u32();
    if (!ok || data.size() < n) {
      ok = false;
      return {};
    }
    std::string_view s = data.substr(0, n);
    data.remove_prefix(n);
    return s;
  }
};

// The bytes of an OpenSSH private key file, or empty when the text is not one.
std::string openssh_container(const std::string& text) {
  auto begin = text.find(kOpensshBegin);
  if (begin == std::string::npos) return {};
  begin += kOpensshBegin.size();
  auto end = text.find(kOpensshEnd, begin);
  if (end == std::string::npos) return {};
  std::string b64;
  for (char c : std::string_view(text).substr(begin, end - begin))
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64 += c;
  auto bytes = base64::decode(b64);
  if (!bytes.ok() || bytes.value().compare(0, kMagic.size(), kMagic) != 0) return {};
  return std::move(bytes).value();
}

std::string wrap_pem(std::string_view bytes) {
  std::string b64 = base64::encode(bytes);
  std::string out(kOpensshBegin);
  out += "\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64);
    out += "\n";
  }
  out += kOpensshEnd;
  out += "\n";
  return out;
}

Result<std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return Error{"系统随机数不可用"};
  return out;
}

// ---- the private parts of a generated key --------------------------------------------------------

Result<std::string> public_blob(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || !b64) return Error{"无法导出公钥"};
  LibText owned(b64);
  return base64::decode(b64);
}

// "string type, fields..." as the private section of the OpenSSH format holds an Ed25519 key: taken
// from libssh's own unencrypted export.
Result<std::string> ed25519_private_fields(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &b64) != SSH_OK || !b64)
    return Error{"无法导出私钥"};
  LibText owned(b64);
  std::string bytes = openssh_container(b64);
  Reader r{bytes};
  r.data.remove_prefix(std::min(r.data.size(), kMagic.size()));
  std::string_view cipher = r.string();
  r.string();  // kdf
  r.string();  // kdf options
  r.u32();     // number of keys
  r.string();  // public key
  Reader priv{r.string()};
  uint32_t check1 = priv.u32(), check2 = priv.u32();
  std::string_view type = priv.string(), pub = priv.string(), secret = priv.string();
  if (!r.ok || !priv.ok || cipher != "none" || check1 != check2 || type != "ssh-ed25519")
    return Error{"无法读取 Ed25519 私钥"};
  std::string out;
  put_string(out, type);
  put_string(out, pub);
  put_string(out, secret);
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Result<Bn> bn_param(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1 || !bn) return Error{std::string("私钥缺少参数 ") + name};
  return Bn(bn);
}

// RSA and ECDSA: libssh exports them as unencrypted PKCS#8; OpenSSL reads the numbers back.
Result<std::string> pkcs8_private_fields(ssh_key key, const std::string& type, std::string_view pub) {
  char* b64 = nullptr;
  if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &b64) != SSH_OK || !b64)
    return Error{"无法导出私钥"};
  LibText owned(b64);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(b64, -1), BIO_free);
  if (!bio) return Error{"内存不足"};
  auto no_password = +[](char*, int, int, void*) -> int { return 0; };
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
  if (!pkey) return Error{"无法读取导出的私钥"};

  std::string out;
  put_string(out, type);
  if (type == "ssh-rsa") {
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                           OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2};
    for (const char* name : names) {
      auto bn = bn_param(pkey.get(), name);
      if (!bn.ok()) return bn.error();
      put_mpint(out, bn.value().get());
    }
    return out;
  }
  // ECDSA: the curve name and the point as the public key blob has them, then the scalar.
  Reader r{pub};
  r.string();
  std::string_view curve = r.string(), point = r.string();
  if (!r.ok) return Error{"无法读取公钥"};
  auto scalar = bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY);
  if (!scalar.ok()) return scalar.error();
  put_string(out, curve);
  put_string(out, point);
  put_mpint(out, scalar.value().get());
  return out;
}

// ---- the OpenSSH private key format --------------------------------------------------------------

Result<std::string> aes256_ctr(std::string_view key_iv, std::string_view data) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(data.size(), '\0');
  int n = 0, tail = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key_iv.data());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, k, k + 32) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1)
    return Error{"私钥加密失败"};
  return out;
}

Result<std::string> write_openssh_key(std::string_view pub, std::string_view fields, const std::string& passphrase) {
  const bool encrypt = !passphrase.empty();
  auto check = random_bytes(4);
  if (!check.ok()) return check.error();
  std::string priv = check.value() + check.value();
  priv += fields;
  put_string(priv, "");  // comment
  const size_t block = encrypt ? 16 : 8;
  for (char pad = 1; priv.size() % block != 0; ++pad) priv += pad;

  std::string kdf_options;
  if (encrypt) {
    auto salt = random_bytes(kSaltSize);
    if (!salt.ok()) return salt.error();
    put_string(kdf_options, salt.value());
    put_u32(kdf_options, kKdfRounds);
    std::string key_iv = bcrypt_pbkdf(passphrase, salt.value(), 32 + 16, kKdfRounds);
    if (key_iv.empty()) return Error{"私钥加密失败"};
    auto sealed = aes256_ctr(key_iv, priv);
    if (!sealed.ok()) return sealed.error();
    priv = std::move(sealed).value();
  }

  std::string out(kMagic);
  put_string(out, encrypt ? kCipher : "none");
  put_string(out, encrypt ? "bcrypt" : "none");
  put_string(out, kdf_options);
  put_u32(out, 1);
  put_string(out, pub);
  put_string(out, priv);
  return wrap_pem(out);
}

}  // namespace

std::string normalize_private_key(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  out = std::string(trim_ascii(out));
  if (!out.empty()) out += '\n';
  return out;
}

bool private_key_is_encrypted(const std::string& text) {
  std::string container = openssh_container(text);
  if (!container.empty()) {
    Reader r{container};
    r.data.remove_prefix(kMagic.size());
    std::string_view cipher = r.string();
    return !r.ok || cipher != "none";
  }
  return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
         text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

Result<KeyFacts> parse_private_key(const std::string& text, const std::string& passphrase) {
  std::string pem = normalize_private_key(text);
  bool asked = false;
  // Without a passphrase libssh (through OpenSSL) would ask on the terminal; this answers "none".
  auto ask = +[](const char*, char*, size_t, int, int, void* userdata) -> int {
    *static_cast<bool*>(userdata) = true;
    return -1;
  };
  const char* pass = passphrase.empty() ? nullptr : passphrase.c_str();
  ssh_key raw = nullptr;
  int rc = ssh_pki_import_privkey_base64(pem.c_str(), pass, pass ? nullptr : ask, pass ? nullptr : &asked, &raw);
  KeyPtr key(raw);
  if (rc != SSH_OK || !key) {
    if (asked || private_key_is_encrypted(pem)) return Error{kKeyNeedsPassphrase};
    if (pem.find("-----BEGIN ") == std::string::npos) return wrap("私钥解析失败", "找不到 PEM 格式的私钥");
    return wrap("私钥解析失败", "私钥格式无效或不受支持");
  }
  const char* type = ssh_key_type_to_char(ssh_key_type(key.get()));
  char* b64 = nullptr;
  if (!type || ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK || !b64)
    return wrap("私钥解析失败", "无法导出公钥");
  LibText owned(b64);
  KeyFacts facts;
  facts.keyType = type;
  facts.publicKey = std::string(trim_ascii(std::string(type) + " " + b64));
  return facts;
}

Result<GeneratedKey> generate_key(const std::string& kind, const std::string& passphrase) {
  ssh_keytypes_e type;
  int bits = 0;
  if (kind.empty() || kind == "ed25519") {
    type = SSH_KEYTYPE_ED25519;
  } else if (kind == "rsa2048" || kind == "rsa4096") {
    type = SSH_KEYTYPE_RSA;
    bits = kind == "rsa2048" ? 2048 : 4096;
  } else if (kind == "ecdsa-p256") {
    type = SSH_KEYTYPE_ECDSA_P256;
    bits = 256;
  } else {
    return Error{"不支持的密钥类型: " + kind};
  }

  ssh_key raw = nullptr;
  if (ssh_pki_generate(type, bits, &raw) != SSH_OK || !raw) return wrap("生成密钥失败", "SSH 库无法生成该类型的密钥");
  KeyPtr key(raw);
  const char* type_name = ssh_key_type_to_char(ssh_key_type(key.get()));
  if (!type_name) return wrap("生成密钥失败", "未知的密钥类型");
  auto pub = public_blob(key.get());
  if (!pub.ok()) return wrap("生成密钥失败", pub.error());
  auto fields = type == SSH_KEYTYPE_ED25519 ? ed25519_private_fields(key.get())
                                            : pkcs8_private_fields(key.get(), type_name, pub.value());
  if (!fields.ok()) return wrap("生成密钥失败", fields.error());
  auto pem = write_openssh_key(pub.value(), fields.value(), passphrase);
  if (!pem.ok()) return wrap("生成密钥失败", pem.error());

  // What was written must read back, with the passphrase, as this very key.
  auto facts = parse_private_key(pem.value(), passphrase);
  std::string expected = std::string(type_name) + " " + base64::encode(pub.value());
  if (!facts.ok() || facts.value().publicKey != expected) return wrap("生成密钥失败", "写出的私钥无法读回");
  return GeneratedKey{std::move(pem).value(), std::move(facts).value()};
}

}  // namespace kelvane::catalog
