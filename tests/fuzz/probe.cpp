// The probe record parser: the probe script's output as the tablet sends it.
#include <nlohmann/json.hpp>

#include "fuzz.h"
#include "probe/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzText(data, size);
  // The tablet's bytes are text once parsed: the record goes to the page as JSON,
  // which a strict dump would refuse with an exception.
  for (const auto& [k, v] : probe::parseLines(in)) FUZZ_CHECK(isUtf8(k) && isUtf8(v));
  probe::Info info = probe::parse(in);
  nlohmann::ordered_json j = info;
  std::string text = j.dump();
  FUZZ_CHECK(isUtf8(text));
  (void)info.FWID();
  (void)probe::atoi(in);
  return 0;
}
