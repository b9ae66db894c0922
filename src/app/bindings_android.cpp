// Bound operations: Android on the Paper Pro Move.
#include "app/bindings.h"

namespace app {
namespace {
using json = nlohmann::ordered_json;

// Maps a failed status to its error and a successful one to JSON null, so operations that only act
// give the page no value back.
core::Result<json> done(const core::Status& st) {
  if (!st) return core::fail(st.error());
  return json(nullptr);
}
}  // namespace

// Entries are set with operator[], so a name already in the table is replaced; each operation here
// reads its arguments first and never reaches the App when one is missing or of the wrong type.
void addAndroidBindings(BindingTable& t) {
  t["PlanAndroid"] = [](App& a, const json& args) -> core::Result<json> {
    // The one argument must be a JSON boolean at position 0; otherwise argBool's error naming
    // PlanAndroid is returned.
    auto replace = argBool(args, 0, "PlanAndroid");
    if (!replace) return core::fail(replace.error());
    return a.PlanAndroid(*replace);
  };
  t["RunAndroid"] = [](App& a, const json& args) -> core::Result<json> {
    auto replace = argBool(args, 0, "RunAndroid");
    if (!replace) return core::fail(replace.error());
    return done(a.RunAndroid(*replace));
  };
  t["UninstallAndroid"] = [](App& a, const json& args) -> core::Result<json> {
    auto removeData = argBool(args, 0, "UninstallAndroid");
    if (!removeData) return core::fail(removeData.error());
    return done(a.UninstallAndroid(*removeData));
  };
  t["BootAndroid"] = [](App& a, const json&) -> core::Result<json> { return done(a.BootAndroid()); };
  t["ReturnToStock"] = [](App& a, const json&) -> core::Result<json> { return done(a.ReturnToStock()); };
  t["ResetAndroidData"] = [](App& a, const json&) -> core::Result<json> { return done(a.ResetAndroidData()); };
  t["ChooseAPKs"] = [](App& a, const json&) -> core::Result<json> {
    auto paths = a.ChooseAPKs();
    if (!paths) return core::fail(paths.error());
    // The chosen paths are returned converted to JSON.
    return json(*paths);
  };
  t["InstallAPKs"] = [](App& a, const json& args) -> core::Result<json> {
    auto paths = argTexts(args, 0, "InstallAPKs");
    if (!paths) return core::fail(paths.error());
    // Paths sent by the page must pass chosenByUser for the apk use first; if they do not, its
    // error is returned and nothing is installed.
    if (auto st = a.chosenByUser(App::FileUse::apk, *paths); !st) return core::fail(st.error());
    return done(a.InstallAPKs(*paths));
  };
  t["DiagnoseAndroid"] = [](App& a, const json&) -> core::Result<json> {
    auto text = a.DiagnoseAndroid();
    if (!text) return core::fail(text.error());
    return json(*text);
  };
}

}  // namespace app
