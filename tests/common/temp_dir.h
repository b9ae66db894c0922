#pragma once
// A fresh folder of the test's own under the system's temporary folder.
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace testutil {

inline std::filesystem::path makeTempDir(const std::string& prefix) {
#ifdef _WIN32
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) return p;
  }
  throw std::runtime_error("cannot make a temporary folder");
#else
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder");
  return tmpl;
#endif
}

// A folder of makeTempDir's that goes with its owner, whatever is in it.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& prefix) : path(makeTempDir(prefix)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace testutil
