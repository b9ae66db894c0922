#pragma once
// Android bundles from the simulator's factory, for the Android tests.
#include <filesystem>
#include <string>

#include "sim_tablet.h"

namespace androidtest {

// The bundle's path, or empty when the factory failed.
inline std::string factoryBundle(const std::filesystem::path& out, const std::string& variant = "ok") {
  int rc = 0;
  std::string path = simtest::runHost(std::string(VEYRA_SOURCE_DIR) + "/tests/sim/factory android " +
                                          simtest::shellWord(out.string()) + " --variant " + variant,
                                      &rc);
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return rc == 0 ? path : std::string();
}

}  // namespace androidtest
