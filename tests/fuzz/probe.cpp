// The probe record parser: the probe script's output as the tablet sends it.
#include <nlohmann/json.hpp>

#include "fuzz.h"
#include "probe/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzText(data, size);
  auto lines = probe::parseLines(in);
  for (const auto& [k, v] : lines) FUZZ_CHECK(isUtf8(k) && isUtf8(v));
  probe::Info info = probe::parse(in);
  // The record goes to the page as JSON: it must serialise without throwing.
  nlohmann::ordered_json j = info;
  std::string text = j.dump();
  FUZZ_CHECK(isUtf8(text));
  (void)info.FWID();
  (void)probe::atoi(in);
  return 0;
}
