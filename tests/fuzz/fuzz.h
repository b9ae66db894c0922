#pragma once
// Shared bits of the fuzz targets: each defines LLVMFuzzerTestOneInput and checks
// properties of what the code returns; a broken property aborts (a finding).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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
