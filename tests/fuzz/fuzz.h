#pragma once
// Shared bits of the fuzz targets: each defines LLVMFuzzerTestOneInput and checks
// properties of what the code returns; a broken property aborts (a finding).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "core/text.h"

#define FUZZ_CHECK(cond)                                                  \
  do {                                                                    \
    if (!(cond)) {                                                        \
      std::fprintf(stderr, "property broken: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                       \
    }                                                                     \
  } while (0)

inline std::string_view fuzzText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// True when s is well-formed UTF-8 (what validUtf8 leaves unchanged).
inline bool isUtf8(std::string_view s) { return core::validUtf8(s) == s; }

// A file of this process for targets whose door is a path: in memory (/dev/shm)
// where there is one, since a disk file truncated and rewritten on every run costs
// more than the code under test.
inline std::string fuzzTempFile(const char* name) {
  std::string tmpl = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "/tmp/") + name + "-XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) std::abort();
  close(fd);
  // Removed when the run ends (libFuzzer leaves through exit()).
  struct Remover {
    std::string path;
    ~Remover() { unlink(path.c_str()); }
  };
  static Remover remover{tmpl};
  return tmpl;
}
