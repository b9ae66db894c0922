#pragma once
// The operations the page may call, by name, with JSON arguments and results.
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"

namespace app {

// Runs the named operation with args (a JSON array). Unknown names and arguments
// of the wrong type are refused with a clear error, never a crash.
core::Result<nlohmann::ordered_json> dispatch(App& app, std::string_view name, const nlohmann::ordered_json& args);

std::vector<std::string> boundNames();

using BindingHandler = std::function<core::Result<nlohmann::ordered_json>(App&, const nlohmann::ordered_json&)>;
using BindingTable = std::map<std::string, BindingHandler, std::less<>>;

// The device operations' entries, each group in a file of its own.
void addDeployBindings(BindingTable& t);   // bindings_deploy.cpp
void addRepairBindings(BindingTable& t);   // bindings_repair.cpp
void addAndroidBindings(BindingTable& t);  // bindings_android.cpp

// Argument readers used by the table; position counts from 1 in messages.
core::Result<std::string> argText(const nlohmann::ordered_json& args, size_t i, std::string_view op);
core::Result<bool> argBool(const nlohmann::ordered_json& args, size_t i, std::string_view op);
core::Result<std::vector<std::string>> argTexts(const nlohmann::ordered_json& args, size_t i, std::string_view op);

}  // namespace app
