#pragma once
// The device status record and the read-only probe that fills it from one shell
// script's key=value output.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace sshx {
class Client;
}

namespace probe {

struct Info {
  std::string Arch;
  std::string FWVersion;
  std::string IMGVersion;
  std::string Resolution;
  std::string Model;
  std::string ModelKey;
  std::string ActiveSlot;
  std::string NextBoot;
  std::int64_t ErrcntA = 0;
  std::int64_t ErrcntB = 0;
  std::string Secboot;
  bool HasLSE = false;
  std::int64_t RootFreeMB = 0;
  std::int64_t HomeFreeMB = 0;
  bool HaveXovi = false;
  bool TovikInstalled = false;
  bool VeyraInstalled = false;
  bool VeyraActive = false;
  std::string TovikFW;
  std::string VeyraVersion;
  std::string LangpackVersion;
  std::string LangpackLatest;
  bool XochitlActive = false;
  bool InAndroidMode = false;
  bool AndroidInstalled = false;
  std::string AndroidVersion;
  bool InitIsWrapper = false;
  std::string ForeignLauncher;

  // Firmware identity used by deployments: "fw-img", or fw alone when img is empty.
  std::string FWID() const;

  bool operator==(const Info&) const = default;
};

// The page's form of the record: lower camel case keys, in field order.
void to_json(nlohmann::ordered_json& j, const Info& info);

// The script sent to the tablet (scripts/probe.sh, embedded at build time).
extern const std::string_view kScript;

struct Model {
  std::string key;   // "rm2", "rmpp", "rmppm" or "unknown"
  std::string name;  // display name; the unknown one is in the current language
};
Model classify(std::string_view dtModel, std::string_view resolution, std::string_view arch);

// Blank-trimmed decimal integer with an optional sign; 0 for anything else.
std::int64_t atoi(std::string_view text);

// key=value lines to a map; later keys replace earlier ones. Keys and values are
// repaired to UTF-8.
std::map<std::string, std::string, std::less<>> parseLines(std::string_view output);
// The record the script's output describes.
Info parse(std::string_view output);

// Runs the script on the tablet. On error out is left empty.
core::Status Run(const core::Ctx& ctx, sshx::Client& client, Info& out);

}  // namespace probe
