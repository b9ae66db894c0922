#include <charconv>

#include "core/text.h"
#include "i18n/i18n.h"
#include "probe/probe.h"

namespace probe {
namespace {
using core::trimSpace;
}  // namespace

std::string Info::FWID() const {
  if (FWVersion.empty() || IMGVersion.empty()) return FWVersion;
  return FWVersion + "-" + IMGVersion;
}

void to_json(nlohmann::ordered_json& j, const Info& i) {
  j = nlohmann::ordered_json{
      {"arch", i.Arch},
      {"fwVersion", i.FWVersion},
      {"imgVersion", i.IMGVersion},
      {"resolution", i.Resolution},
      {"model", i.Model},
      {"modelKey", i.ModelKey},
      {"activeSlot", i.ActiveSlot},
      {"nextBoot", i.NextBoot},
      {"errcntA", i.ErrcntA},
      {"errcntB", i.ErrcntB},
      {"secboot", i.Secboot},
      {"hasLSE", i.HasLSE},
      {"rootFreeMB", i.RootFreeMB},
      {"homeFreeMB", i.HomeFreeMB},
      {"haveXovi", i.HaveXovi},
      {"tovikInstalled", i.TovikInstalled},
      {"veyraInstalled", i.VeyraInstalled},
      {"veyraActive", i.VeyraActive},
      {"tovikFW", i.TovikFW},
      {"veyraVersion", i.VeyraVersion},
      {"langpackVersion", i.LangpackVersion},
      {"langpackLatest", i.LangpackLatest},
      {"xochitlActive", i.XochitlActive},
      {"inAndroidMode", i.InAndroidMode},
      {"androidInstalled", i.AndroidInstalled},
      {"androidVersion", i.AndroidVersion},
      {"initIsWrapper", i.InitIsWrapper},
      {"foreignLauncher", i.ForeignLauncher},
  };
}

Model classify(std::string_view model, std::string_view res, std::string_view arch) {
  const std::string move = "reMarkable Paper Pro Move", pro = "reMarkable Paper Pro", rm2 = "reMarkable 2";
  if (model.find("Chiappa") != std::string_view::npos) return {"rmppm", move};
  if (model.find("Ferrari") != std::string_view::npos) return {"rmpp", pro};
  if (model.find("reMarkable 2") != std::string_view::npos) return {"rm2", rm2};
  if (res == "1696,954") return {"rmppm", move};
  if (res == "1404,1872") return {"rm2", rm2};
  if (res == "2160,2880") return {"rmpp", pro};
  std::string unknown = i18n::T("未知型号", "Unknown model");
  if (arch == "armv7l") return {"unknown", unknown + " (armv7l, " + std::string(res) + ")"};
  return {"unknown", unknown + " (" + std::string(res) + ")"};
}

std::int64_t atoi(std::string_view text) {
  std::string_view s = trimSpace(text);
  // from_chars takes a minus but not a plus; a plus must be followed by a digit.
  if (s.size() > 1 && s.front() == '+' && s[1] >= '0' && s[1] <= '9') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

std::map<std::string, std::string, std::less<>> parseLines(std::string_view output) {
  std::map<std::string, std::string, std::less<>> kv;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = trimSpace(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The tablet's bytes become text here, before any field, log line or page sees them.
    kv[core::validUtf8(line.substr(0, eq))] = core::validUtf8(trimSpace(line.substr(eq + 1)));
  }
  return kv;
}

Info parse(std::string_view output) {
  auto kv = parseLines(output);
  auto text = [&](std::string_view k) -> std::string {
    auto it = kv.find(k);
    return it == kv.end() ? std::string() : it->second;
  };
  auto flag = [&](std::string_view k) { return text(k) == "1"; };

  Info i;
  i.Arch = text("arch");
  i.FWVersion = text("fw");
  i.IMGVersion = text("img");
  i.Resolution = text("res");
  i.ActiveSlot = text("slot");
  i.NextBoot = text("next");
  i.ErrcntA = atoi(text("erra"));
  i.ErrcntB = atoi(text("errb"));
  i.Secboot = text("secboot");
  i.HasLSE = flag("lse");
  i.RootFreeMB = atoi(text("rootfree")) / 1024;
  i.HomeFreeMB = atoi(text("homefree")) / 1024;
  i.HaveXovi = flag("xovi");
  i.TovikInstalled = flag("tovik");
  i.VeyraInstalled = flag("veyra");
  i.VeyraActive = flag("veyraactive");
  i.TovikFW = text("tovikfw");
  i.VeyraVersion = text("veyraver");
  i.LangpackVersion = text("langpackver");
  i.XochitlActive = flag("xochitl");
  i.InAndroidMode = flag("androidmode");
  i.AndroidInstalled = flag("android");
  i.AndroidVersion = text("androidver");
  i.InitIsWrapper = flag("initwrap");
  i.ForeignLauncher = text("foreign");

  auto m = classify(text("dtmodel"), i.Resolution, i.Arch);
  i.ModelKey = m.key;
  i.Model = m.name;
  // An unrecognised model is then at least named by its device-tree text.
  if (i.Resolution.empty()) i.Resolution = text("dtmodel");
  return i;
}

}  // namespace probe
