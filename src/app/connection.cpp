// Placeholder until the remote shell lands: no connection can be opened yet.
#include "app/app.h"

namespace app {

void App::closeClientLocked() { client_.reset(); }

core::Status App::ensureAlive() {
  if (!client_) return core::fail(core::errorT("未连接设备", "no device connected"));
  return {};
}

}  // namespace app
