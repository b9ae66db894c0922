/*
 * Stores the language choice in one atomic flag; T, Lang and English read it relaxed, with no
 * ordering of other memory.
 */
#include "i18n/i18n.h"

#include <atomic>

namespace i18n {
namespace {
std::atomic<bool> english{false};
}

std::string T(std::string_view zh, std::string_view en) {
  return std::string(english.load(std::memory_order_relaxed) ? en : zh);
}

// The store uses the default sequentially consistent order; only the loads are relaxed.
void Set(std::string_view lang) { english.store(lang == "en"); }

std::string Lang() { return English() ? "en" : "zh"; }

bool English() { return english.load(std::memory_order_relaxed); }

}  // namespace i18n
