// Bound operations: uninstall, panel repair, emergency repair, diagnostics.
#include "app/bindings.h"

namespace app {

void addRepairBindings(BindingTable& t) {
  (void)t;
}

}  // namespace app
