// Bound operations: Veyra install and update.
#include "app/bindings.h"

namespace app {

// Entries are added with emplace, so a name already in the table keeps its earlier handler; both
// operations ignore their arguments.
void addDeployBindings(BindingTable& t) {
  t.emplace("PlanVeyra", [](App& a, const nlohmann::ordered_json&) -> core::Result<nlohmann::ordered_json> {
    auto plan = a.PlanVeyra();
    if (!plan) return core::fail(plan.error());
    return nlohmann::ordered_json(*plan);
  });
  t.emplace("RunVeyra", [](App& a, const nlohmann::ordered_json&) -> core::Result<nlohmann::ordered_json> {
    auto st = a.RunVeyra();
    if (!st) return core::fail(st.error());
    return nlohmann::ordered_json(nullptr);
  });
}

}  // namespace app
