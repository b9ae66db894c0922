// The probe record parser: the probe script's output as the tablet sends it.
#include <nlohmann/json.hpp>

#include "fuzz.h"
#include "probe/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzText(data, size);
  auto lines = probe::parseLines(in);
  (void)lines;
  probe::Info info = probe::parse(in);
  // The record goes to the page as JSON: it must serialise without throwing.
  nlohmann::ordered_json j = info;
  (void)j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  (void)info.FWID();
  (void)probe::atoi(in);
  return 0;
}
