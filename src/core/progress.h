#pragma once
// Byte counts of long work (a download, a transfer to the tablet) turned into
// reports with the rate and the time left, at a bounded pace: counting happens
// per block, reporting at most once per interval, so a fast link does not flood
// the page or the terminal.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"

namespace core {

struct ProgressReport {
  std::int64_t done = 0;
  std::int64_t total = -1;        // -1: not known
  std::int64_t rate = 0;          // bytes a second over the last seconds; 0 until known
  std::int64_t secondsLeft = -1;  // -1 without a total or a rate
};

class ProgressMeter {
 public:
  using EmitFn = std::function<void(const ProgressReport&)>;
  using NowFn = std::function<Clock::time_point()>;
  static constexpr std::chrono::milliseconds kInterval{200};

  ProgressMeter(std::int64_t total, EmitFn emit, NowFn now = [] { return Clock::now(); });

  // Counts n more bytes; reports when more than kInterval passed since the last
  // report (the first call always reports). Any thread; the receiver is called
  // under the meter's lock, so it must not count into the same meter.
  std::size_t Write(std::size_t n);
  // The closing report, whatever the time since the last one, after counting the
  // last n bytes: the work ended and every counted byte arrived.
  void finish(std::size_t n = 0);

  std::int64_t done() const;
  std::int64_t total() const { return total_; }

 private:
  ProgressReport reportLocked(Clock::time_point t);

  mutable std::mutex mu_;
  std::int64_t done_ = 0;
  const std::int64_t total_;
  std::optional<Clock::time_point> last_;
  // (time, done) of the start and of recent reports: the rate is taken over this window.
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
  EmitFn emit_;
  NowFn now_;
};

}  // namespace core
