// Bound operations: uninstall, panel repair, emergency repair, diagnostics.
#include "app/bindings.h"

namespace app {

namespace {
using json = nlohmann::ordered_json;

// A failed status passes its error on and a successful one becomes JSON null, so operations that
// only act return no value to the page.
core::Result<json> done(const core::Status& st) {
  if (!st) return core::fail(st.error());
  return json(nullptr);
}
}  // namespace

void addRepairBindings(BindingTable& t) {
  t["UninstallVeyra"] = [](App& a, const json&) -> core::Result<json> { return done(a.UninstallVeyra()); };
  t["RepairPanel"] = [](App& a, const json&) -> core::Result<json> { return done(a.RepairPanel()); };
  // Host and password are read from positions 0 and 1 in that order, and either one missing or not
  // text fails before EmergencyRepair is called.
  t["EmergencyRepair"] = [](App& a, const json& args) -> core::Result<json> {
    auto host = argText(args, 0, "EmergencyRepair");
    if (!host) return core::fail(host.error());
    auto pass = argText(args, 1, "EmergencyRepair");
    if (!pass) return core::fail(pass.error());
    return done(a.EmergencyRepair(*host, *pass));
  };
  t["ExportDiagnostics"] = [](App& a, const json&) -> core::Result<json> {
    auto path = a.ExportDiagnostics();
    if (!path) return core::fail(path.error());
    // The exported path is returned converted to JSON.
    return json(*path);
  };
}

}  // namespace app
