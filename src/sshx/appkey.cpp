// The assistant's own key pair and its installation on the tablet.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "i18n/i18n.h"
#include "platform/files.h"
#include "sshx/session.h"

namespace sshx::scripts {
extern const std::string_view kAuthorizedKey;
}

namespace sshx {
namespace {

constexpr const char* kKeyFile = "id_ed25519_tovik_assistant";
constexpr const char* kComment = "veyra-assistant";

void putU32(std::string& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
}
void putString(std::string& b, std::string_view s) {
  putU32(b, static_cast<uint32_t>(s.size()));
  b.append(s);
}

std::string base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// An unencrypted Ed25519 key in OpenSSH's own private-key file format, as
// ssh-keygen writes it (libssh cannot put a comment into the file).
core::Result<std::string> newOpenSSHKey() {
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  bool ok = kctx && EVP_PKEY_keygen_init(kctx) == 1 && EVP_PKEY_keygen(kctx, &pkey) == 1;
  EVP_PKEY_CTX_free(kctx);
  unsigned char seed[32], pub[32];
  size_t sl = sizeof seed, pl = sizeof pub;
  ok = ok && EVP_PKEY_get_raw_private_key(pkey, seed, &sl) == 1 && EVP_PKEY_get_raw_public_key(pkey, pub, &pl) == 1 &&
       sl == 32 && pl == 32;
  EVP_PKEY_free(pkey);
  uint32_t check = 0;
  ok = ok && RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) == 1;
  if (!ok) return core::fail(core::Error(i18n::T("生成 Ed25519 密钥失败", "cannot make an Ed25519 key")));

  std::string_view pk(reinterpret_cast<const char*>(pub), 32);
  std::string pubBlob;
  putString(pubBlob, "ssh-ed25519");
  putString(pubBlob, pk);

  std::string priv;
  putU32(priv, check);
  putU32(priv, check);
  putString(priv, "ssh-ed25519");
  putString(priv, pk);
  putString(priv, std::string(reinterpret_cast<const char*>(seed), 32) + std::string(pk));
  putString(priv, kComment);
  for (char pad = 1; priv.size() % 8 != 0; ++pad) priv.push_back(pad);
  OPENSSL_cleanse(seed, sizeof seed);

  std::string blob("openssh-key-v1", 15);  // with its terminating zero
  putString(blob, "none");
  putString(blob, "none");
  putString(blob, "");
  putU32(blob, 1);
  putString(blob, pubBlob);
  putString(blob, priv);
  OPENSSL_cleanse(priv.data(), priv.size());

  std::string b64 = base64(blob);
  OPENSSL_cleanse(blob.data(), blob.size());
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) pem += b64.substr(i, 70) + "\n";
  pem += "-----END OPENSSH PRIVATE KEY-----\n";
  OPENSSL_cleanse(b64.data(), b64.size());
  return pem;
}

// Written beside the final name and renamed, so a crash never leaves half a key.
core::Status writePrivate(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp";
  platform::removeFile(tmp);
  int fd = platform::openFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return core::fail(core::errorf("%s: %s", tmp, std::strerror(errno)));
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) && platform::syncFile(fd) == 0;
  int err = errno;
  ::close(fd);
  if (ok) err = platform::replaceFile(tmp, path);
  if (!ok || err != 0) {
    platform::removeFile(tmp);
    return core::fail(core::errorf("%s: %s", path, std::strerror(err)));
  }
  return {};
}

std::string trimmed(std::string s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

core::Result<std::shared_ptr<AppKey>> LoadOrCreateAppKey(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return core::fail(core::errorf("%s: %s", dir, ec.message()));
    fs::permissions(dir, fs::perms(0700), fs::perm_options::replace, ec);
    if (ec) return core::fail(core::errorf("%s: %s", dir, ec.message()));
  }
  std::string path = (fs::path(dir) / kKeyFile).string();

  std::string content;
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    content = ss.str();
  } else if (errno != ENOENT && fs::exists(path, ec)) {
    // A key that exists but cannot be read is not replaced: the tablet may trust it.
    return core::fail(core::errorf("%s: %s", path, std::strerror(errno)));
  } else {
    auto made = newOpenSSHKey();
    if (!made) return core::fail(made.error());
    if (auto st = writePrivate(path, *made); !st) return core::fail(st.error());
    content = std::move(*made);
  }

  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(content.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK || !key)
    return core::fail(core::errorT("助手密钥损坏 (%s): %w", "assistant key is corrupt (%s): %w", path,
                                   core::Error(i18n::T("无法解析私钥", "cannot parse the private key"))));
  OPENSSL_cleanse(content.data(), content.size());
  auto signer = std::make_shared<Signer>(key);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || !b64)
    return core::fail(core::errorT("助手密钥损坏 (%s): %w", "assistant key is corrupt (%s): %w", path,
                                   core::Error(i18n::T("无法导出公钥", "cannot export the public key"))));
  std::string pub = std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + trimmed(b64) + " " + kComment;
  ssh_string_free_char(b64);
  auto out = std::make_shared<AppKey>();
  out->signer = std::move(signer);
  out->publicLine = std::move(pub);
  return out;
}

core::Status Client::InstallAuthorizedKey(const core::Ctx& ctx, const std::string& publicLine) {
  std::istringstream fields(publicLine);
  std::string type, key;
  fields >> type >> key;
  if (type.empty()) return core::fail(core::errorT("空公钥", "empty public key"));
  if (key.empty()) return core::fail(core::errorT("公钥格式不对: %s", "malformed public key: %s", publicLine));
  std::string cmd = "KEY=" + shellQuote(key) + " LINE=" + shellQuote(publicLine) + " sh -c " +
                    shellQuote(std::string(scripts::kAuthorizedKey));
  auto [r, st] = Run(ctx, cmd);
  if (!st) return st;
  if (r.ExitCode != 0)
    return core::fail(core::errorT("写 authorized_keys 失败: %s", "failed to write authorized_keys: %s", trimmed(r.Stderr)));
  if (r.Stdout.find("installed") != std::string::npos)
    logger()(i18n::T("已把助手的 SSH 公钥装进设备 (/home/root/.ssh/authorized_keys), Android 模式下也能免密连接",
                     "Installed the assistant's SSH public key on the device (/home/root/.ssh/authorized_keys); "
                     "Android mode can now connect without a password"));
  return {};
}

}  // namespace sshx
