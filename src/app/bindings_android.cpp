// Bound operations: Android on the Paper Pro Move.
#include "app/bindings.h"

namespace app {

void addAndroidBindings(BindingTable& t) {
  (void)t;
}

}  // namespace app
