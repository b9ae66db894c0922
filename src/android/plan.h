#pragma once
// The single-slot Android install plan: whether the connected Paper Pro Move and
// the opened bundle allow the install, what the user should know, and which
// bundle entries go to the tablet. Its texts exist in Chinese only, but for the
// free-space blockers, which name the file system and the amounts in both languages.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/bundle.h"
#include "core/error.h"
#include "probe/probe.h"

namespace android {

inline constexpr std::string_view kComponent = "android-rmppm";
inline constexpr std::string_view kSystemPkg = "android/android-system.tar.gz";
// First firmware build whose EPD library fits the display bridge (3.28, 2 July 2026).
inline constexpr std::int64_t kMinFirmware = 20260702000000;
// Free space: a floor for each file system, the packages counted at kUnpackFactor
// times their compressed size once unpacked, and a margin on top.
inline constexpr std::int64_t kMinRootFreeMB = 45;
inline constexpr std::int64_t kMinHomeFreeMB = 4096;
inline constexpr std::int64_t kUnpackFactor = 3;
inline constexpr std::int64_t kRootMarginMB = 20;
inline constexpr std::int64_t kHomeMarginMB = 64;

// The entries every Android bundle must carry under "android/", in checking order.
const std::vector<std::string>& requiredEntries();

struct Plan {
  std::string FWVersion;
  std::string Slot;
  bool HasSystemPkg = false;
  bool ReplaceSystem = false;
  bool SystemPresent = false;
  std::vector<std::string> Files;
  std::int64_t TotalBytes = 0;
  std::vector<std::string> Warnings;
  std::vector<std::string> Blockers;
};
void to_json(nlohmann::ordered_json& j, const Plan& p);

// Pure: no device access. Fails only for a bundle of another component.
core::Result<Plan> NewPlan(const bundle::Manifest& manifest, bool systemPresent, bool replaceSystem,
                           const probe::Info& info);

}  // namespace android
