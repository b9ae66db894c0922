// known_hosts reading: the file is the user's, written by any SSH client.
#include <fstream>

#include "fuzz.h"
#include "sshx/hostkeys.h"

// readKnownKeys takes a path, so the file is created once per process and each run truncates and
// rewrites it with the input bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string file = fuzzTempFile("veyra-fuzz-known_hosts");
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  for (const char* port : {"22", "2222"}) {
    // Each port gives its own lookup name, so the same file is searched under two names.
    for (const auto& k : sshx::readKnownKeys(file, sshx::knownHostsName("10.11.99.1", port))) {
      std::string fp = sshx::fingerprintOf(k);
      FUZZ_CHECK(isUtf8(fp));
    }
  }
  return 0;
}
