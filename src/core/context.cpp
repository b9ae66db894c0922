/*
 * Contexts form a tree: each child hooks a callback onto its parent so the parent's end ends it
 * too, and a child with a deadline is queued on one shared timer thread. A context ends once under
 * its mutex; the onDone callbacks are swapped out and run outside the lock, and waiters are woken.
 * A child refers to its parent only weakly. The hook on the parent is removed when the child ends
 * or is destroyed, and the timer entry is removed when the child is destroyed.
 */
#include "core/context.h"

#include <thread>
#include <vector>

namespace core {
namespace {

// One thread for all deadlines: contexts with a deadline enqueue themselves here
// instead of each owning a sleeping thread.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    // Never deleted, so the detached thread's pointer to it stays valid for as long as the process
    // runs.
    static DeadlineTimer* t = new DeadlineTimer();  // lives until process exit
    return *t;
  }
  // Pairing the time with a rising id keeps two deadlines at the same instant apart, so remove
  // erases exactly one; the notify makes the loop look again at the earliest entry.
  std::uint64_t add(Clock::time_point when, std::weak_ptr<Context> ctx, std::function<void(Context&)> fire) {
    std::lock_guard lk(mu_);
    std::uint64_t id = ++next_;
    entries_.emplace(std::make_pair(when, id), Entry{std::move(ctx), std::move(fire)});
    cv_.notify_all();
    return id;
  }
  void remove(Clock::time_point when, std::uint64_t id) {
    std::lock_guard lk(mu_);
    entries_.erase(std::make_pair(when, id));
  }

 private:
  struct Entry {
    std::weak_ptr<Context> ctx;
    std::function<void(Context&)> fire;
  };
  DeadlineTimer() {
    std::thread([this] { loop(); }).detach();
  }
  // Sleeps until the earliest entry is due or an add wakes it, then checks again from the start,
  // since entries may have changed meanwhile.
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = entries_.begin();
      // A copy: wait_until reads the time again after waking, and by then the
      // entry (and the map node the reference pointed into) may have been removed.
      const Clock::time_point when = it->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      // The entry is taken out and the lock dropped before firing, so fire can end a context whose
      // destructor calls remove without deadlocking; a context already destroyed is skipped.
      Entry e = std::move(it->second);
      entries_.erase(it);
      lk.unlock();
      if (auto c = e.ctx.lock()) e.fire(*c);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, Entry> entries_;
  std::uint64_t next_ = 0;
};

}  // namespace

Error Context::canceledError() { return Error("context canceled", ErrorKind::Canceled); }
Error Context::deadlineError() { return Error("context deadline exceeded", ErrorKind::DeadlineExceeded); }

Ctx Context::background() { return Ctx(new Context()); }

std::pair<Ctx, CancelFn> Context::withCancel(const Ctx& parent) { return derive(parent, std::nullopt); }

std::pair<Ctx, CancelFn> Context::withDeadline(const Ctx& parent, Clock::time_point when) {
  return derive(parent, when);
}

std::pair<Ctx, CancelFn> Context::withTimeout(const Ctx& parent, Clock::duration d) {
  return derive(parent, Clock::now() + d);
}

// The child's deadline is the earlier of the two, e.g. a parent due in 2 s with a 5 s timeout
// gives the child the parent's 2 s.
std::pair<Ctx, CancelFn> Context::derive(const Ctx& parent, std::optional<Clock::time_point> when) {
  Ctx child(new Context());
  if (parent && parent->deadline_ && (!when || *parent->deadline_ < *when)) when = parent->deadline_;
  child->deadline_ = when;
  std::weak_ptr<Context> weak = child;
  if (parent) {
    child->parent_ = parent;
    // The child ends with the parent's reason, so a deadline stays DeadlineExceeded down the tree;
    // if the parent has already ended, this runs at once and returns handle 0.
    Handle h = parent->onDone([weak, parent = std::weak_ptr<Context>(parent)] {
      auto c = weak.lock();
      auto p = parent.lock();
      if (c) c->end(p && p->ended_ ? *p->ended_ : ErrorKind::Canceled);
    });
    std::lock_guard lk(child->mu_);
    child->parentHandle_ = h;
  }
  if (when) {
    // An already passed deadline ends the child now, and no timer entry is made.
    if (*when <= Clock::now()) {
      child->end(ErrorKind::DeadlineExceeded);
    } else {
      std::uint64_t id = DeadlineTimer::get().add(*when, weak, [](Context& c) { c.end(ErrorKind::DeadlineExceeded); });
      std::lock_guard lk(child->mu_);
      child->timerId_ = id;
    }
  }
  // Holding the child weakly makes cancel harmless after the child is gone, and end ignores
  // repeated calls.
  CancelFn cancel = [weak] {
    if (auto c = weak.lock()) c->end(ErrorKind::Canceled);
  };
  return {child, cancel};
}

Context::~Context() {
  if (auto p = parent_.lock()) p->removeOnDone(parentHandle_);
  if (timerId_ && deadline_) DeadlineTimer::get().remove(*deadline_, timerId_);
}

// The first ending wins; callbacks run outside the lock in handle order, so they may call onDone
// or removeOnDone on this context.
void Context::end(ErrorKind why) {
  std::map<Handle, std::function<void()>> run;
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    ended_ = why;
    run.swap(callbacks_);
  }
  cv_.notify_all();
  // Unhook from the parent so a long-lived parent does not collect dead children.
  if (auto p = parent_.lock()) p->removeOnDone(parentHandle_);
  for (auto& [h, fn] : run) fn();
}

bool Context::done() const {
  std::lock_guard lk(mu_);
  return ended_.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lk(mu_);
  if (!ended_) return std::nullopt;
  return *ended_ == ErrorKind::DeadlineExceeded ? deadlineError() : canceledError();
}

bool Context::waitFor(Clock::duration d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return ended_.has_value(); });
}

void Context::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return ended_.has_value(); });
}

std::optional<Clock::duration> Context::remaining() const {
  if (!deadline_) return std::nullopt;
  auto now = Clock::now();
  return *deadline_ > now ? *deadline_ - now : Clock::duration::zero();
}

// Handles start at 1, so 0 marks a callback that already ran, and removeOnDone ignores it.
Context::Handle Context::onDone(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!ended_) {
      Handle h = nextHandle_++;
      callbacks_.emplace(h, std::move(fn));
      return h;
    }
  }
  fn();
  return 0;
}

void Context::removeOnDone(Handle h) {
  if (!h) return;
  std::lock_guard lk(mu_);
  callbacks_.erase(h);
}

}  // namespace core
