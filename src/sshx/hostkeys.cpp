/*
 * Checks an SSH server's host key against an OpenSSH known_hosts file named by a process-wide
 * policy, and appends first or accepted keys to that file. checkHostKey copies the policy, takes
 * the server key's type, base64 blob and SHA-256 fingerprint, then reads the entries recorded
 * under the address's known_hosts name while holding the file lock. A matching blob passes. No
 * entries means first contact: confirmNew is asked if set, then the key is appended. Otherwise
 * confirmChange decides whether the new key is recorded beside the old ones or the dial is
 * refused.
 */
#include "sshx/hostkeys.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstring>

#include "i18n/i18n.h"
#include "platform/files.h"

namespace sshx {
namespace {

// checkHostKey copies the policy out under this lock, so a slow confirm callback never holds it.
std::mutex gPolicyMu;
HostKeyPolicy gPolicy;
std::mutex gFileMu;  // read-check-append of the known_hosts file

// Yields "SHA256:?" when libssh cannot hash or format the key. The hash and text buffers are freed
// before returning.
std::string hashText(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK) return "SHA256:?";
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  std::string out = fp ? fp : "SHA256:?";
  ssh_string_free_char(fp);
  return out;
}

// Makes a missing parent folder with mode 0700 and opens the file for append, mode 0600 if new.
// The "name type base64" line goes out in one write, and a short write fails with errno's text.
core::Status appendKnownKey(const std::string& file, const std::string& name, const std::string& type,
                            const std::string& base64) {
  std::error_code ec;
  auto dir = std::filesystem::path(file).parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (!ec) std::filesystem::permissions(dir, std::filesystem::perms(0700), std::filesystem::perm_options::replace, ec);
  }
  int fd = platform::openFile(file, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return core::fail(core::errorf("%s: %s", file, std::strerror(errno)));
  // A file whose last line lacks its line feed would swallow the new entry.
  std::string line;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    int rfd = platform::openFile(file, O_RDONLY);
    char last = '\n';
    if (rfd >= 0) {
      // The last byte is read through a second, read-only descriptor because the append one is
      // write-only. If it cannot be read, last stays '\n' and no separator is added.
      if (::lseek(rfd, st.st_size - 1, SEEK_SET) >= 0) (void)!::read(rfd, &last, 1);
      ::close(rfd);
    }
    if (last != '\n') line.push_back('\n');
  }
  // Built with append and push_back: GCC 12 warns falsely (-Wrestrict) on assigning
  // a literal to a string here.
  line.append(name).append(" ").append(type).append(" ").append(base64).append("\n");
  ssize_t n = ::write(fd, line.data(), line.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) return core::fail(core::errorf("%s: %s", file, std::strerror(err)));
  return {};
}

}  // namespace

void SetHostKeyPolicy(HostKeyPolicy policy) {
  std::lock_guard lk(gPolicyMu);
  gPolicy = std::move(policy);
}

std::string knownHostsName(const std::string& host, const std::string& port) {
  return port == "22" ? host : "[" + host + "]:" + port;
}

// Lines with fewer than three fields are skipped, and so are comments, @ marker lines and hashed |
// names. A comma-separated name list matches on an exact entry and adds the key once. An
// unreadable or missing file yields an empty list.
std::vector<KnownKey> readKnownKeys(const std::string& file, const std::string& name) {
  std::vector<KnownKey> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string hosts, type, blob;
    if (!(fields >> hosts >> type >> blob)) continue;
    if (hosts.starts_with('#') || hosts.starts_with('@') || hosts.starts_with('|')) continue;
    std::istringstream names(hosts);
    for (std::string n; std::getline(names, n, ',');) {
      if (n == name) {
        out.push_back({type, blob});
        break;
      }
    }
  }
  return out;
}

std::string fingerprintOf(const KnownKey& k) {
  ssh_key key = nullptr;
  // An unknown type name or a bad blob gives "SHA256:?" rather than an error.
  if (ssh_pki_import_pubkey_base64(k.base64.c_str(), ssh_key_type_from_name(k.type.c_str()), &key) != SSH_OK || !key)
    return "SHA256:?";
  std::string fp = hashText(key);
  ssh_key_free(key);
  return fp;
}

core::Status checkHostKey(ssh_session s, const std::string& host, const std::string& port, const std::string& addr,
                          const Logger& log) {
  HostKeyPolicy policy;
  {
    std::lock_guard lk(gPolicyMu);
    policy = gPolicy;
  }
  // An empty file name accepts any key and records nothing.
  if (policy.knownHostsFile.empty()) return {};

  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || !key)
    return core::fail(core::errorT("SSH 握手失败: %w", "SSH handshake failed: %w", core::Error(ssh_get_error(s))));
  char* b64c = nullptr;
  ssh_pki_export_pubkey_base64(key, &b64c);
  std::string blob = b64c ? b64c : "";
  ssh_string_free_char(b64c);
  std::string type = ssh_key_type_to_char(ssh_key_type(key));
  std::string fp = hashText(key);
  ssh_key_free(key);

  std::string name = knownHostsName(host, port);
  // Held through the user's answer and the append, until return.
  std::unique_lock lk(gFileMu);
  auto known = readKnownKeys(policy.knownHostsFile, name);
  for (const auto& k : known)
    if (k.base64 == blob) return {};

  if (known.empty()) {
    // With confirmNew unset, the first key is recorded without a question.
    if (policy.confirmNew && !policy.confirmNew(HostKeyChange{addr, type, fp, {}}))
      return core::fail(core::Error(
          core::format(i18n::T("%s 的主机密钥没有被确认, 已拒绝连接 (密钥 %s %s)",
                               "The host key of %s was not confirmed; connection refused (key %s %s)"),
                       addr, type, fp),
          core::ErrorKind::HostKeyRejected));
    if (auto st = appendKnownKey(policy.knownHostsFile, name, type, blob); !st)
      return core::fail(core::errorT("记录 %s 的主机密钥失败: %w", "cannot record the host key of %s: %w", addr, st.error()));
    log(core::format(i18n::T("首次连接 %s, 已记录它的主机密钥 (%s %s)", "First connection to %s: recorded its host key (%s %s)"),
                     addr, type, fp));
    return {};
  }

  HostKeyChange change{addr, type, fp, {}};
  // One fingerprint per recorded key for this name, in file order.
  for (const auto& k : known) change.known.push_back(fingerprintOf(k));
  // The question can take as long as the user likes; other dials wait meanwhile
  // so that two answers never race on the file.
  bool yes = policy.confirmChange && policy.confirmChange(change);
  // An unset confirmChange leaves yes false, so a changed key is refused.
  if (!yes)
    return core::fail(core::Error(
        core::format(i18n::T("%s 的主机密钥与记录的不一致, 已拒绝连接 (新密钥 %s %s)",
                             "The host key of %s does not match the recorded one; connection refused (new key %s %s)"),
                     addr, type, fp),
        core::ErrorKind::HostKeyRejected));
  // The old keys stay in the file, so later dials accept the old and the new key alike.
  if (auto st = appendKnownKey(policy.knownHostsFile, name, type, blob); !st)
    return core::fail(core::errorT("记录 %s 的主机密钥失败: %w", "cannot record the host key of %s: %w", addr, st.error()));
  log(core::format(i18n::T("已接受 %s 的新主机密钥 (%s %s)", "Accepted the new host key of %s (%s %s)"), addr, type, fp));
  return {};
}

}  // namespace sshx
