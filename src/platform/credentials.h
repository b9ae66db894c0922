#pragma once
// The system credential store: one secret per (service, account). Windows
// Credential Manager on Windows, the Secret Service (GNOME Keyring, KWallet)
// elsewhere. Safe to use from any thread.
#include <chrono>
#include <cstddef>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace platform::credentials {

// Windows Credential Manager holds at most this many bytes per secret; the same
// limit everywhere keeps a password that works on one system from failing on
// another.
inline constexpr std::size_t kMaxSecretBytes = 2560;

// Whether this system has a credential store at all, in plain words when not (no
// session bus, no Secret Service). Asked once per run; later calls answer at once.
core::Status Available();

// How long one call waits for a store that does not answer (a keychain waiting
// on an unlock prompt nobody sees) before it gives up: 10 s. Tests of such a
// store change it; the program never does. Windows' store answers in-process and
// has no such wait.
void SetCallLimit(std::chrono::milliseconds limit);

// Each call ends early with ctx's error when ctx ends (nullptr: no context), and
// fails at once with Available's error when there is no store.
// Replaces any secret already stored for the pair.
core::Status Save(const std::string& service, const std::string& account, const std::string& secret,
                  const core::Ctx& ctx = nullptr);
// ErrorKind::NotFound when nothing is stored; another error when the store fails.
core::Result<std::string> Load(const std::string& service, const std::string& account, const core::Ctx& ctx = nullptr);
// ErrorKind::NotFound when nothing was stored.
core::Status Remove(const std::string& service, const std::string& account, const core::Ctx& ctx = nullptr);

}  // namespace platform::credentials
