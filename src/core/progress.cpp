#include "core/progress.h"

#include <cmath>

namespace core {
namespace {
// The rate is measured over about this much of the recent past: long enough to
// smooth the bursts of a link, short enough to follow a link that slows down.
constexpr auto kWindow = std::chrono::seconds(5);
// Less than this since the start says nothing about the rate yet.
constexpr auto kSettle = std::chrono::milliseconds(900);
}  // namespace

ProgressMeter::ProgressMeter(std::int64_t total, EmitFn emit, NowFn now)
    : total_(total), emit_(std::move(emit)), now_(std::move(now)) {}

std::int64_t ProgressMeter::done() const {
  std::lock_guard lk(mu_);
  return done_;
}

ProgressReport ProgressMeter::reportLocked(Clock::time_point t) {
  ProgressReport r{done_, total_, 0, -1};
  if (samples_.empty()) samples_.emplace_back(t, 0);
  while (samples_.size() > 1 && t - samples_[1].first >= kWindow) samples_.pop_front();
  const auto& [t0, d0] = samples_.front();
  double secs = std::chrono::duration<double>(t - t0).count();
  if (t - t0 >= kSettle && secs > 0) r.rate = static_cast<std::int64_t>(static_cast<double>(done_ - d0) / secs);
  if (total_ > 0 && done_ >= total_) r.secondsLeft = 0;
  else if (total_ > 0 && r.rate > 0)
    r.secondsLeft = static_cast<std::int64_t>(std::ceil(static_cast<double>(total_ - done_) / static_cast<double>(r.rate)));
  samples_.emplace_back(t, done_);
  return r;
}

std::size_t ProgressMeter::Write(std::size_t n) {
  // Reported under the lock, so reports keep their order whatever thread counts.
  std::lock_guard lk(mu_);
  auto t = now_();
  // The clock starts with the first bytes, not when the meter was made: a task
  // may do other work before its transfer begins.
  if (samples_.empty()) samples_.emplace_back(t, done_);
  done_ += static_cast<std::int64_t>(n);
  if (!last_ || t - *last_ > kInterval) {
    last_ = t;
    auto r = reportLocked(t);
    if (emit_) emit_(r);
  }
  return n;
}

void ProgressMeter::finish(std::size_t n) {
  std::lock_guard lk(mu_);
  done_ += static_cast<std::int64_t>(n);
  auto t = now_();
  last_ = t;
  auto r = reportLocked(t);
  if (emit_) emit_(r);
}

}  // namespace core
