/*
 * Turns the page's calls into App calls. Each call arrives as an operation name plus a JSON array
 * of positional arguments. dispatch looks the name up in a table that is built once, the first
 * time it is used, from the entries below plus those that the deploy, repair and Android groups
 * add. Each entry checks its arguments with argText, argBool or argTexts, calls the App method and
 * wraps the result as JSON. Failures come back as errors, never as thrown exceptions.
 */
#include "app/bindings.h"

#include <functional>
#include <map>

#include "i18n/i18n.h"
#include "probe/probe.h"

namespace app {
namespace {

using json = nlohmann::ordered_json;

// i is zero-based and the message counts from one: a bad index 1 for "Connect" reads "argument 2
// of Connect must be a text" in English. The Chinese form puts the operation first and the
// position after it.
core::Error badArgText(std::string_view op, size_t i, std::string_view zhType, std::string_view enType) {
  // The two languages name the operation and the position in different orders.
  if (i18n::English()) return core::errorf("argument %d of %s must be %s", i + 1, op, enType);
  return core::errorf("%s 的第 %d 个参数应为%s", op, i + 1, zhType);
}

// Each entry checks its arguments in order and stops at the first bad one, before any App method
// runs, so a bad later argument still leaves the call without effect. Operations with no result
// give the page a JSON null.
BindingTable baseTable() {
  return {
      {"Version", [](App& a, const json&) -> core::Result<json> { return a.Version(); }},
      {"Release", [](App& a, const json&) -> core::Result<json> { return json(a.Release()); }},
      {"SetLanguage",
       [](App& a, const json& args) -> core::Result<json> {
         auto lang = argText(args, 0, "SetLanguage");
         if (!lang) return core::fail(lang.error());
         a.SetLanguage(*lang);
         return json(nullptr);
       }},
      {"LogDir", [](App& a, const json&) -> core::Result<json> { return a.LogDir(); }},
      {"OpenLogDir",
       [](App& a, const json&) -> core::Result<json> {
         auto st = a.OpenLogDir();
         if (!st) return core::fail(st.error());
         return json(nullptr);
       }},
      {"Confirm",
       [](App& a, const json& args) -> core::Result<json> {
         auto title = argText(args, 0, "Confirm");
         if (!title) return core::fail(title.error());
         auto msg = argText(args, 1, "Confirm");
         if (!msg) return core::fail(msg.error());
         return a.Confirm(*title, *msg);
       }},
      {"Cancel",
       [](App& a, const json&) -> core::Result<json> {
         a.Cancel();
         return json(nullptr);
       }},
      // ---- device connection
      {"Connect",
       [](App& a, const json& args) -> core::Result<json> {
         auto host = argText(args, 0, "Connect");
         if (!host) return core::fail(host.error());
         auto pass = argText(args, 1, "Connect");
         if (!pass) return core::fail(pass.error());
         auto remember = argBool(args, 2, "Connect");
         if (!remember) return core::fail(remember.error());
         auto info = a.Connect(*host, *pass, *remember);
         if (!info) return core::fail(info.error());
         return json(*info);
       }},
      {"Probe",
       [](App& a, const json&) -> core::Result<json> {
         auto info = a.Probe();
         if (!info) return core::fail(info.error());
         return json(*info);
       }},
      {"Disconnect",
       [](App& a, const json&) -> core::Result<json> {
         a.Disconnect();
         return json(nullptr);
       }},
      {"LoadPassword",
       [](App& a, const json& args) -> core::Result<json> {
         auto host = argText(args, 0, "LoadPassword");
         if (!host) return core::fail(host.error());
         return a.LoadPassword(*host);
       }},
      {"ForgetPassword",
       [](App& a, const json& args) -> core::Result<json> {
         auto host = argText(args, 0, "ForgetPassword");
         if (!host) return core::fail(host.error());
         a.ForgetPassword(*host);
         return json(nullptr);
       }},
      // ---- bundles and downloads
      {"OpenBundle",
       [](App& a, const json& args) -> core::Result<json> {
         auto path = argText(args, 0, "OpenBundle");
         if (!path) return core::fail(path.error());
         // A page may open only a bundle path that a ChooseBundle of this run handed out; any
         // other path is refused here, before the file is touched.
         if (auto st = a.chosenByUser(App::FileUse::bundle, {*path}); !st) return core::fail(st.error());
         auto info = a.OpenBundle(*path);
         if (!info) return core::fail(info.error());
         return json(*info);
       }},
      {"ChooseBundle",
       [](App& a, const json&) -> core::Result<json> {
         auto info = a.ChooseBundle();
         if (!info) return core::fail(info.error());
         // A dialog the user cancelled is not an error: the page gets null instead of bundle
         // details.
         return *info ? json(**info) : json(nullptr);
       }},
      {"DownloadBundle",
       [](App& a, const json& args) -> core::Result<json> {
         auto urls = argTexts(args, 0, "DownloadBundle");
         if (!urls) return core::fail(urls.error());
         auto proxy = argText(args, 1, "DownloadBundle");
         if (!proxy) return core::fail(proxy.error());
         auto info = a.DownloadBundle(*urls, *proxy);
         if (!info) return core::fail(info.error());
         return json(*info);
       }},
      {"LatestVersion",
       [](App& a, const json& args) -> core::Result<json> {
         auto urls = argTexts(args, 0, "LatestVersion");
         if (!urls) return core::fail(urls.error());
         auto proxy = argText(args, 1, "LatestVersion");
         if (!proxy) return core::fail(proxy.error());
         return a.LatestVersion(*urls, *proxy);
       }},
      {"DetectProxy", [](App& a, const json&) -> core::Result<json> { return a.DetectProxy(); }},
  };
}

// Each group of device operations keeps its entries beside its own code.
const BindingTable& table() {
  // A function-local static is initialised once, even when several threads call at the same
  // moment, and the table is only read after that. The base entries go in first, and each group
  // then adds its own.
  static const BindingTable t = [] {
    BindingTable all = baseTable();
    addDeployBindings(all);
    addRepairBindings(all);
    addAndroidBindings(all);
    return all;
  }();
  return t;
}

}  // namespace

// A missing argument, a non-array args value and an argument of the wrong type all give the same
// error. For example, args ["tablet"] with i = 1 fails because position 1 does not exist.
core::Result<std::string> argText(const json& args, size_t i, std::string_view op) {
  if (!args.is_array() || i >= args.size() || !args[i].is_string())
    return core::fail(badArgText(op, i, "文本", "a text"));
  return args[i].get<std::string>();
}

core::Result<bool> argBool(const json& args, size_t i, std::string_view op) {
  if (!args.is_array() || i >= args.size() || !args[i].is_boolean())
    return core::fail(badArgText(op, i, "布尔值", "true or false"));
  return args[i].get<bool>();
}

// A null at the position counts as an empty list, so the page may send null for "no URLs". A
// single non-text element rejects the whole list rather than skipping that element.
core::Result<std::vector<std::string>> argTexts(const json& args, size_t i, std::string_view op) {
  auto bad = [&] { return core::fail(badArgText(op, i, "文本列表", "a list of texts")); };
  if (!args.is_array() || i >= args.size()) return bad();
  const json& v = args[i];
  if (v.is_null()) return std::vector<std::string>{};
  if (!v.is_array()) return bad();
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return bad();
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Any exception that an entry throws becomes an error naming the operation, so one bad call fails
// on its own and the program keeps running. An unknown name is reported as "no such operation",
// with the name included.
core::Result<json> dispatch(App& app, std::string_view name, const json& args) {
  const auto& t = table();
  auto it = t.find(name);
  if (it == t.end()) return core::fail(core::errorT("没有这个操作: %s", "no such operation: %s", name));
  try {
    return it->second(app, args);
  } catch (const std::exception& e) {
    // A bad argument must never take the program down.
    return core::fail(core::errorT("%s 出错: %s", "%s failed: %s", name, e.what()));
  }
}

// The names come out in the table's own iteration order, one per entry.
std::vector<std::string> boundNames() {
  std::vector<std::string> out;
  for (const auto& [k, v] : table()) out.push_back(k);
  return out;
}

}  // namespace app
