#pragma once
// Single-slot Android on the Paper Pro Move: the install run and the operations
// around it (start Android, install APKs, uninstall, reset data, boot diagnosis).
// Every text here and in the device scripts exists in Chinese only.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "android/plan.h"
#include "deploy/deploy.h"
#include "core/context.h"
#include "core/error.h"
#include "core/progress.h"

namespace sshx {
class Client;
}
namespace bundle {
class Bundle;
}

namespace android {

using Logger = std::function<void(std::string_view line)>;

inline constexpr std::string_view kStage = "/home/root/.tovik-android-stage";
inline constexpr std::string_view kVersionMarker = "/home/root/tovikan/.android_version";

// Waits of the Android operations; tests shorten them.
struct Timings {
  std::chrono::milliseconds systemTest{15'000};
  std::chrono::milliseconds apkPoll{5'000};
  std::chrono::milliseconds apkDeadline{15 * 60'000};
  std::chrono::milliseconds diagnose{60'000};
};

// The device scripts, embedded from scripts/*.sh at build time.
extern const std::string_view kInstallScript;
extern const std::string_view kUninstallScript;
extern const std::string_view kResetDataScript;
extern const std::string_view kHandoverScript;
extern const std::string_view kDiagnoseScript;

// The command whose answer says whether the Android system is unpacked in /home.
inline constexpr std::string_view kSystemTest =
    "[ -e /home/root/android-system/system/bin/init ] && echo yes || echo no";

// The plan's files as the upload stream (the Veyra install's tar writer): one
// flat entry per file, "android/" dropped from its name, mode 0644.
core::Status writeTar(const deploy::Sink& sink, bundle::Bundle& b, const std::vector<std::string>& names,
                      std::time_t mtime = 0);

// Streams the files (bundle names) into dir on the tablet, emptied first. progress
// counts the files' own bytes as they enter the compressed stream and gets its
// closing report once the tablet has unpacked it all.
core::Status Upload(const core::Ctx& ctx, sshx::Client& c, bundle::Bundle& b, const std::vector<std::string>& files,
                    const std::string& dir, core::ProgressMeter* progress = nullptr);

// The install: upload (its bytes to progress, total the plan's TotalBytes), device
// script, version marker.
core::Status Run(const core::Ctx& ctx, sshx::Client& c, bundle::Bundle& b, const Plan& plan, const Logger& log,
                 core::ProgressMeter* progress = nullptr);

core::Status Uninstall(const core::Ctx& ctx, sshx::Client& c, bool removeData);
core::Status BootAndroid(const core::Ctx& ctx, sshx::Client& c);
core::Status ReturnToStock(const core::Ctx& ctx, sshx::Client& c);
core::Status ResetData(const core::Ctx& ctx, sshx::Client& c);
// Uploads the APKs and hands the install job to Android, then waits for its report.
// progress counts the uploaded bytes of all files (its total their sizes, see
// apkBytes) and gets its closing report when the last file is on the tablet.
core::Status InstallAPKs(const core::Ctx& ctx, sshx::Client& c, const std::vector<std::string>& paths,
                         const Logger& log, const Timings& t = {}, core::ProgressMeter* progress = nullptr);
// The files' sizes together; -1 when one cannot be read (the upload then says why).
std::int64_t apkBytes(const std::vector<std::string>& paths);
// The job script Android runs for these uploaded names.
std::string apkJobScript(const std::vector<std::string>& names);
// The boot diagnosis report: standard output, then error output.
core::Result<std::string> Diagnose(const core::Ctx& ctx, sshx::Client& c);

// A step's error for the user when the step ran under a bound of its own of
// `seconds`: its deadline is the tablet's silence, not anything the user did.
core::Error boundedStepError(const core::Error& e, int seconds);

}  // namespace android
