#include "sshx/handshake.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base64.h"

namespace kelvane::sshx {
namespace {

std::string unpadded(std::string b64) {
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

// Which texts of the library mean what, for the messages users see.
Error friendly_handshake_error(const std::string& cause, const HandshakeConfig& config) {
  if (cause.find("Timeout connecting") != std::string::npos)
    return Error{fmt::format("握手超时: 服务器 {} 秒内没有完成 SSH 握手", config.timeout_seconds)};
  if (cause.find("no match for method") != std::string::npos || cause.find("no common algorithm") != std::string::npos) {
    // The library lists the server's offer in its text; DSA is built out of it, so no list of ours helps.
    if (cause.find("server [ssh-dss]") != std::string::npos)
      return Error{"算法协商失败：服务器只提供 ssh-dss (DSA) 主机密钥，本程序的 SSH 库不支持 DSA，兼容老服务器模式也无法连接：请在服务器上启用 "
                   "Ed25519、ECDSA 或 RSA 主机密钥。原始错误: " + cause};
    if (config.legacy)
      return Error{"算法协商失败：服务器与本程序没有共同支持的算法（兼容老服务器模式已开启）。原始错误: " + cause};
    return Error{"算法协商失败（服务器过旧）：请在会话设置中开启「兼容老服务器模式」。原始错误: " + cause};
  }
  return Error{"握手失败：" + cause};
}

std::string method_names(int methods) {
  static const std::pair<int, const char*> kNames[] = {{SSH_AUTH_METHOD_PUBLICKEY, "公钥"},
                                                       {SSH_AUTH_METHOD_PASSWORD, "密码"},
                                                       {SSH_AUTH_METHOD_INTERACTIVE, "键盘交互"},
                                                       {SSH_AUTH_METHOD_HOSTBASED, "主机认证"},
                                                       {SSH_AUTH_METHOD_GSSAPI_MIC, "GSSAPI"}};
  std::string out;
  for (const auto& [bit, name] : kNames)
    if (methods & bit) out += (out.empty() ? "" : "、") + std::string(name);
  return out.empty() ? "无" : out;
}

// What a login learnt on its way, for the message that explains why it failed.
struct Attempt {
  int allowed = -1;  // the server's methods, once it named them
  int tried = 0;
  int offered = 0;
  // The library would not sign with the key: DSA is built out of it, and RSA without the server's
  // list of signatures could only sign with SHA-1.
  bool key_refused_here = false;
  int key_type = SSH_KEYTYPE_UNKNOWN;

  // "（服务器允许: 公钥；已尝试: 密码）", or what the session had instead of what it tried.
  std::string facts(bool what_was_offered = false) const {
    return fmt::format("（服务器允许: {}；{}: {}）", allowed < 0 ? "未知" : method_names(allowed),
                       what_was_offered ? "本会话提供" : "已尝试", method_names(what_was_offered ? offered : tried));
  }
};

Error login_error(int rc, ssh_session s, const Attempt& a, const HandshakeConfig& config) {
  std::string cause = ssh_get_error(s);
  // A blocking call that runs out of time answers "again".
  if (rc == SSH_AUTH_AGAIN)
    return Error{fmt::format("认证超时: 服务器 {} 秒内没有回应身份认证请求", config.timeout_seconds) + a.facts()};
  // Not a refusal: the connection broke, or the library could not do its part.
  if (rc == SSH_AUTH_ERROR) return Error{friendly_handshake_error(cause, config).message + a.facts()};
  if (a.tried == 0) {
    std::string hint;
    if (a.allowed > 0 && (a.allowed & SSH_AUTH_METHOD_PUBLICKEY) && !(a.offered & SSH_AUTH_METHOD_PUBLICKEY))
      hint = "：请在会话中选择私钥";
    else if (a.allowed > 0 && (a.allowed & (SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE)))
      hint = "：请在会话中填写密码";
    return Error{"认证失败：服务器不接受本会话提供的认证方式" + a.facts(true) + hint};
  }
  if (cause.empty()) cause = "server refused every method";
  if (a.key_refused_here && a.key_type == SSH_KEYTYPE_DSS)
    return Error{"认证失败：本程序的 SSH 库不支持 DSA (ssh-dss) 私钥：请改用 Ed25519、ECDSA 或 RSA 私钥。原始错误: " + cause +
                 a.facts()};
  if (a.key_refused_here && a.key_type == SSH_KEYTYPE_RSA)
    return Error{"认证失败：服务器没有声明支持 rsa-sha2 签名（server-sig-algs），RSA 私钥只能用 ssh-rsa (SHA-1) 签名：请在会话设置中开启「兼容老服务器模式」或改用 "
                 "Ed25519 私钥。原始错误: " + cause + a.facts()};
  if (rc == SSH_AUTH_PARTIAL) return Error{"认证失败：已通过部分认证，服务器还要求其他认证方式。原始错误: " + cause + a.facts()};
  return Error{"认证失败：用户名、密码或私钥不正确。原始错误: unable to authenticate: " + cause + a.facts()};
}

struct ParsedKey {
  ssh_key key = nullptr;
  ~ParsedKey() {
    if (key) ssh_key_free(key);
  }
};

// Parses the private key; notices when the key wanted a passphrase it did not get.
Result<void> parse_key(const HandshakeConfig& config, ParsedKey& out) {
  bool asked = false;
  auto ask = +[](const char*, char*, size_t, int, int, void* userdata) -> int {
    *static_cast<bool*>(userdata) = true;
    return -1;
  };
  const char* passphrase = config.key_passphrase.empty() ? nullptr : config.key_passphrase.c_str();
  int rc = ssh_pki_import_privkey_base64(config.key_pem.c_str(), passphrase, passphrase ? nullptr : ask,
                                         passphrase ? nullptr : &asked, &out.key);
  if (rc == SSH_OK) return success();
  if (asked) return Error{"私钥已加密：请在会话中填写私钥口令（private key is encrypted, passphrase required）"};
  return Error{std::string("解析私钥失败: ") +
               (passphrase ? "口令错误或私钥格式无效" : "无法识别的私钥格式")};
}

}  // namespace

// Ends a session and closes its socket. The library leaves a socket it was given open; on some
// errors it closes it itself and then no longer reports it, so only what it still holds is closed.
void end_session(ssh_session session) {
  socket_t fd = ssh_get_fd(session);
  ssh_disconnect(session);
  ssh_free(session);
  if (fd != SSH_INVALID_SOCKET) ::close(fd);
}

Result<void> validate_auth(const HandshakeConfig& config) {
  if (!config.key_pem.empty()) {
    ParsedKey key;
    auto parsed = parse_key(config, key);
    if (!parsed.ok()) return parsed;
  }
  if (config.key_pem.empty() && config.password.empty())
    return Error{"没有可用的认证信息：请在会话中配置密码或私钥"};
  if (config.user.empty()) return Error{"用户名为空"};
  return success();
}

Result<Authenticated> authenticate(int fd, const HandshakeConfig& config) {
  ParsedKey key;
  if (!config.key_pem.empty()) {
    auto parsed = parse_key(config, key);
    if (!parsed.ok()) {
      ::close(fd);
      return parsed.error();
    }
  }
  ssh_session s = ssh_new();
  if (!s) {
    ::close(fd);
    return Error{"创建 SSH 会话失败"};
  }
  auto fail = [&](Error error) -> Result<Authenticated> {
    end_session(s);
    return error;
  };
  socket_t sock = fd;
  int on = 1;
  long timeout = config.timeout_seconds;
  bool no = false;
  unsigned int port = static_cast<unsigned int>(config.port);
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  ssh_options_set(s, SSH_OPTIONS_HOST, config.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, config.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &on);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  // Our own settings decide everything: no user config files, no files of known hosts.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  const auto& a = config.algorithms;
  if (!a.kex.empty()) ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, a.kex.c_str());
  if (!a.ciphers.empty()) {
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, a.ciphers.c_str());
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, a.ciphers.c_str());
  }
  if (!a.macs.empty()) {
    ssh_options_set(s, SSH_OPTIONS_HMAC_C_S, a.macs.c_str());
    ssh_options_set(s, SSH_OPTIONS_HMAC_S_C, a.macs.c_str());
  }
  if (!a.hostkeys.empty()) {
    ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, a.hostkeys.c_str());
    ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, a.hostkeys.c_str());
  }

  if (ssh_connect(s) != SSH_OK) return fail(friendly_handshake_error(ssh_get_error(s), config));

  Authenticated done;
  if (const char* banner = ssh_get_serverbanner(s)) done.server_version = banner;

  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(s, &server_key) != SSH_OK) return fail(friendly_handshake_error(ssh_get_error(s), config));
  char* blob64 = nullptr;
  int exported = ssh_pki_export_pubkey_base64(server_key, &blob64);
  done.host_key.type = ssh_key_type_to_char(ssh_key_type(server_key));
  ssh_key_free(server_key);
  auto blob = base64::decode(exported == SSH_OK && blob64 ? blob64 : "");
  ssh_string_free_char(blob64);
  if (exported != SSH_OK || !blob.ok() || blob.value().empty())
    return fail(friendly_handshake_error("无法读取服务器主机密钥", config));
  done.host_key.blob = blob.value();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(done.host_key.blob.data()), done.host_key.blob.size(), digest);
  done.host_key.fingerprint =
      "SHA256:" + unpadded(base64::encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)));
  if (config.check_host_key) {
    auto accepted = config.check_host_key(done.host_key);
    if (!accepted.ok()) return fail(friendly_handshake_error(accepted.error().message, config));
  }
  if (config.on_authenticating) config.on_authenticating();

  // Public key, then password, then keyboard-interactive answered with the password. A server that
  // takes one method and asks for more names what is left.
  Attempt attempt;
  if (key.key) attempt.offered |= SSH_AUTH_METHOD_PUBLICKEY;
  if (!config.password.empty()) attempt.offered |= SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE;
  int rc = ssh_userauth_none(s, nullptr);
  // Whether to go on with `method`: the last one was refused (or failed here, not on the wire) and
  // the server still allows this one.
  auto next = [&](int method) {
    bool refused = rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL;
    if (refused) attempt.allowed = ssh_userauth_list(s, nullptr);
    if (!refused && !(rc == SSH_AUTH_ERROR && ssh_is_connected(s))) return false;
    if (!(attempt.offered & method) || attempt.allowed < 0 || !(attempt.allowed & method)) return false;
    attempt.tried |= method;
    return true;
  };
  if (next(SSH_AUTH_METHOD_PUBLICKEY)) {
    rc = ssh_userauth_publickey(s, nullptr, key.key);
    attempt.key_type = ssh_key_type(key.key);
    attempt.key_refused_here = rc == SSH_AUTH_DENIED &&
                               std::string(ssh_get_error(s)).find("PUBLICKEY_ACCEPTED_TYPES") != std::string::npos;
  }
  if (next(SSH_AUTH_METHOD_PASSWORD)) rc = ssh_userauth_password(s, nullptr, config.password.c_str());
  if (next(SSH_AUTH_METHOD_INTERACTIVE)) {
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    for (int round = 0; rc == SSH_AUTH_INFO && round < 10; ++round) {
      int prompts = ssh_userauth_kbdint_getnprompts(s);
      for (int i = 0; i < prompts; ++i) ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), config.password.c_str());
      rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    }
  }
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) attempt.allowed = ssh_userauth_list(s, nullptr);
  if (rc != SSH_AUTH_SUCCESS) return fail(login_error(rc, s, attempt, config));
  done.session = s;
  return done;
}

}  // namespace kelvane::sshx
