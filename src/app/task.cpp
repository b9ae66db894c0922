#include <cstdint>
#include <thread>

#include "app/app.h"
#include "i18n/i18n.h"

namespace app {

core::Status App::runTask(const std::string& label, const Job& job) {
  // The task's context exists before the liveness check, so Cancel also ends a
  // reconnect that runs first.
  auto [ctx, cancel] = core::Context::withCancel(context());
  // Counted from here: the idle watcher leaves the connection to the task, and
  // closing the window asks first.
  ++tasks_;
  struct Done {
    std::atomic<int>& n;
    ~Done() { --n; }
  } done{tasks_};
  {
    std::unique_lock lk(mu_);
    if (!client_ || !info_) {
      cancel();
      return core::fail(core::errorT("未连接设备", "no device connected"));
    }
    cancel_ = cancel;
    if (auto st = ensureAlive(&lk, ctx); !st) {
      lk.unlock();
      cancel();
      if (st.error().is(core::ErrorKind::Canceled)) {
        auditOnly("(" + st.error().text() + ")");
        log(i18n::T("✗ " + label + " 已取消", "✗ " + label + " cancelled"));
      } else {
        log("✗ " + label + ": " + st.error().text());
      }
      return st;
    }
  }
  return runFramed(label, job, ctx, cancel);
}

core::Status App::runFramed(const std::string& label, const Job& job, const core::Ctx& ctx,
                            const core::CancelFn& cancel) {
  // Whatever way the job leaves, its context ends with it so nothing it started
  // (a remote command, a transfer) outlives the task.
  core::CancelOnExit guard{cancel};
  log(i18n::T("===== " + label + " 开始 =====", "===== " + label + " started ====="));
  core::Status st;
  try {
    st = job(ctx);
  } catch (const std::exception& e) {
    st = core::fail(core::Error(e.what()));
  }
  if (!st) {
    if (st.error().is(core::ErrorKind::Canceled)) {
      // The user's own Cancel, said in the user's words; the audit log keeps the
      // underlying error.
      auditOnly("(" + st.error().text() + ")");
      log(i18n::T("✗ " + label + " 已取消", "✗ " + label + " cancelled"));
      return st;
    }
    log(i18n::T("✗ " + label + " 失败: ", "✗ " + label + " failed: ") + st.error().text());
    return st;
  }
  // A Cancel that came after the work was done changes nothing; the user learns
  // why the task still says done.
  if (ctx->done())
    log(i18n::T("取消来得太晚: 任务已经完成", "The cancel came too late: the task had already finished"));
  log(i18n::T("✓ " + label + " 完成", "✓ " + label + " done"));
  return {};
}

bool App::waitTasks(std::chrono::milliseconds limit) {
  auto until = core::Clock::now() + limit;
  while (tasks_.load() > 0) {
    if (core::Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void App::Cancel() {
  std::lock_guard lk(mu_);
  if (cancel_) cancel_();
}

bool App::Confirm(const std::string& title, const std::string& message) {
  std::string cont = i18n::T("继续", "Continue");
  std::string cancel = i18n::T("取消", "Cancel");
  auto answer = shell_.question({title, message, {cont, cancel}, cont, cancel});
  if (!answer) return false;
  return *answer == cont || *answer == "Yes" || *answer == "Ok";
}

nlohmann::ordered_json progressJson(const core::ProgressReport& r, std::string_view what) {
  return {{"done", r.done}, {"total", r.total}, {"rate", r.rate}, {"secondsLeft", r.secondsLeft}, {"what", what}};
}

std::unique_ptr<ProgressWriter> App::progressMeter(std::int64_t total, std::string_view what) {
  return std::make_unique<ProgressWriter>(
      total, [this, w = std::string(what)](const core::ProgressReport& r) { shell_.emit("progress", progressJson(r, w)); },
      opts_.now);
}

}  // namespace app
