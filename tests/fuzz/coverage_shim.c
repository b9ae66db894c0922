/* GCC's -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc on every basic
 * block; libFuzzer 14 no longer reads that hook, only 8-bit edge counters. The link
 * wraps the hook to this function, which turns caller addresses into edge counters
 * (the AFL way: current block hashed with the previous one), so the fuzz targets are
 * coverage-guided although Clang 14 cannot compile the code (no std::expected). */
#include <stddef.h>
#include <stdint.h>

void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

/* libFuzzer reads and clears every counter after each run: a map of AFL's size
 * (64 Ki) holds our targets' edges with few collisions, where 256 Ki made that
 * scan cost more than a fast target's run. */
enum { kCounters = 1 << 16 };
static uint8_t counters[kCounters];
static __thread uintptr_t prev;

__attribute__((constructor)) static void registerCounters(void) {
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
}

void __wrap___sanitizer_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  uintptr_t cur = (pc ^ (pc >> 17)) * (uintptr_t)0x9E3779B97F4A7C15ull;
  cur >>= 48;
  counters[(cur ^ prev) & (kCounters - 1)]++;
  prev = cur >> 1;
}

/* GCC's trace-cmp also reports floating-point comparisons; libFuzzer has no use
 * for them. */
void __sanitizer_cov_trace_cmpf(float a, float b) { (void)a, (void)b; }
void __sanitizer_cov_trace_cmpd(double a, double b) { (void)a, (void)b; }
