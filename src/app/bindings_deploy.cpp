// Bound operations: Veyra install and update.
#include "app/bindings.h"

namespace app {

void addDeployBindings(BindingTable& t) {
  (void)t;
}

}  // namespace app
