#pragma once
// Host-key trust: known keys in an OpenSSH known_hosts file, keyed by host and port.
#include <libssh/libssh.h>

#include <string>
#include <vector>

#include "sshx/client.h"

namespace sshx {

// The known_hosts name of an address: "host" for port 22, else "[host]:port".
std::string knownHostsName(const std::string& host, const std::string& port);

struct KnownKey {
  std::string type;    // ssh-ed25519
  std::string base64;  // the key blob
};
// The keys recorded for name; a missing file has none.
std::vector<KnownKey> readKnownKeys(const std::string& file, const std::string& name);
// "SHA256:..." of a recorded key, as OpenSSH prints it.
std::string fingerprintOf(const KnownKey& k);

// Checks the server's key against the policy in force: records it on first
// contact, asks on a change, and fails with HostKeyRejected when refused.
core::Status checkHostKey(ssh_session s, const std::string& host, const std::string& port, const std::string& addr,
                          const Logger& log);

}  // namespace sshx
