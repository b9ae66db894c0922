#pragma once
// The process-wide language flag. Chinese until the page picks English; every
// user-facing text is chosen at the moment it is built.
#include <string>
#include <string_view>

namespace i18n {

// en when the flag says English, zh otherwise.
std::string T(std::string_view zh, std::string_view en);

// English exactly when lang is "en"; anything else (also "EN" or "") is Chinese.
void Set(std::string_view lang);

// "en" or "zh", as the device scripts expect in UI_LANG.
std::string Lang();

bool English();

}  // namespace i18n
