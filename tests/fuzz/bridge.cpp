// The bridge's argument decoding: the JSON text of a page call and its readers.
#include <nlohmann/json.hpp>

#include "app/bindings.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using json = nlohmann::ordered_json;
  json args = json::parse(fuzzText(data, size), nullptr, false);
  if (args.is_discarded()) return 0;
  for (size_t i = 0; i < 4; ++i) {
    if (auto t = app::argText(args, i, "fuzz")) FUZZ_CHECK(isUtf8(*t));
    (void)app::argBool(args, i, "fuzz");
    if (auto v = app::argTexts(args, i, "fuzz"))
      for (const auto& t : *v) FUZZ_CHECK(isUtf8(t));
  }
  // Results go back as JSON text; a string from outside must not make that throw.
  (void)args.dump(-1, ' ', false, json::error_handler_t::replace);
  return 0;
}
