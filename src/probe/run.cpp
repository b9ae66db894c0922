#include "probe/probe.h"
#include "sshx/client.h"

namespace probe {

core::Status Run(const core::Ctx& ctx, sshx::Client& client, Info& out) {
  out = Info{};
  // The script's exit status means nothing (its last test usually fails); only a
  // broken channel or the context's end fails the probe.
  auto [res, st] = client.Run(ctx, std::string(kScript));
  if (!st) return st;
  out = parse(res.Stdout);
  return {};
}

}  // namespace probe
