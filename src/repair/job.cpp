// The desktop side of the device jobs' frame (scripts/job.sh).
#include "repair/job.h"

#include <atomic>
#include <cstdio>
#include <random>

#include "core/text.h"
#include "i18n/i18n.h"
#include "sshx/client.h"

namespace repair {

std::string jobScript(const std::string& name, std::string_view script, const std::string& run) {
  std::string frame(scripts::kJobFrame);
  constexpr std::string_view marker = "@JOB_BODY@";
  auto at = frame.find(marker);
  std::string body(script);
  while (!body.empty() && body.back() == '\n') body.pop_back();
  std::string head = "VEYRA_JOB=" + sshx::shellQuote(name) + "\n";
  if (!run.empty()) head += "VEYRA_JOB_RUN=" + sshx::shellQuote(run) + "\n";
  return head + frame.replace(at, marker.size(), body);
}

Journal parseJournal(std::string_view answer) {
  Journal j;
  j.reached = true;
  std::string_view rest = answer;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line == "running") j.running = true;
    else if (line.starts_with("rc=")) {
      try {
        j.rc = std::stoi(std::string(line.substr(3)));
      } catch (...) {
        j.rc = -1;
      }
    } else if (line.starts_with("outcome=")) j.outcome = core::validUtf8(line.substr(8));
    else if (line.starts_with("run=")) j.run = std::string(line.substr(4));
  }
  return j;
}

std::string journalQuery(const std::string& name) {
  // The worker is looked at before its result: it renames its exit status into
  // place and then ends, so one found gone has left its status by then. The other
  // order reads "no status" and then "gone" from a worker that finished between
  // the two looks, and a job that ended well was reported as if nothing was known.
  return "for d in " + sshx::shellQuote("/run/veyra-jobs/" + name) + " " +
         sshx::shellQuote("/tmp/veyra-jobs/" + name) +
         "; do [ -d \"$d\" ] || continue; "
         "a=0; kill -0 \"$(cat \"$d/pid\" 2>/dev/null)\" 2>/dev/null && a=1; "
         "if [ -f \"$d/rc\" ]; then echo \"rc=$(cat \"$d/rc\")\"; "
         "elif [ $a = 1 ]; then echo running; fi; "
         "echo \"outcome=$(cat \"$d/outcome\" 2>/dev/null)\"; "
         "echo \"run=$(cat \"$d/run\" 2>/dev/null)\"; break; done";
}

namespace {

Journal readJournal(sshx::Client& c, const std::string& name) {
  // Its own short bound: the task's context may be the one that was cancelled.
  auto [ctx, cancel] = core::Context::withTimeout(core::Context::background(), std::chrono::seconds(10));
  auto [res, st] = c.Run(ctx, journalQuery(name));
  cancel();
  if (!st) return {};
  return parseJournal(res.Stdout);
}

}  // namespace

core::Status waitForJobEnd(const core::Ctx& ctx, sshx::Client& c, const std::string& name,
                           std::chrono::milliseconds limit, const std::function<void(const std::string&)>& log) {
  auto until = core::Clock::now() + limit;
  bool said = false;
  for (;;) {
    if (auto err = ctx->err()) return core::fail(*err);
    if (!readJournal(c, name).running) return {};
    if (!said) {
      log(i18n::T("设备上这项任务的上一次运行还在收尾, 等它结束...",
                  "The tablet is still finishing the previous run of this task; waiting for it to end..."));
      said = true;
    }
    if (core::Clock::now() >= until)
      return core::fail(core::errorT("设备上这项任务的上一次运行 %d 秒内没有结束, 请稍后再试",
                                     "the previous run of this task on the tablet did not end within %d seconds; try "
                                     "again later",
                                     static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
    if (ctx->waitFor(std::chrono::seconds(1))) return core::fail(*ctx->err());
  }
}

static std::string newRunId() {
  static std::atomic<unsigned> seq{0};
  std::random_device rd;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08x%08x%04x", rd(), rd(), seq.fetch_add(1) & 0xffff);
  return buf;
}

core::Status judgeFollowing(const core::Status& st, bool cancelled, const Journal& j, const std::string& run,
                            const Job& job) {
  // A journal of an earlier run (this request never started its worker) says
  // nothing of this one.
  const bool ours = !run.empty() && j.run == run;
  // The job had ended well before the Cancel (or the lost link) reached it: what
  // the tablet did is done, and saying "cancelled" would hide it.
  if (ours && j.rc == 0) return {};
  if (ours && j.rc > 0 && !cancelled) return st;  // the job's own failure, already in the log
  std::string what = cancelled ? i18n::T("已取消", "cancelled") : st.error().text();
  std::string text;
  if (ours && j.rc >= 0)
    text = core::format(i18n::T("%s; 设备上这项任务已结束: %s (退出码 %d)", "%s; on the tablet the job had already ended: %s (exit code %d)"),
                        what, j.outcome.empty() ? std::string("?") : j.outcome, j.rc);
  else if (j.running)
    text = what + i18n::T("; 设备上这项任务仍在运行, 它会", "; the job is still running on the tablet, which ") +
           std::string(i18n::English() ? job.whenLeftEn : job.whenLeftZh);
  else if (!j.reached)
    // The desktop cannot tell a lost link from a tablet that lost its power, which
    // ends the worker where it stood: promise the first only for a tablet still on.
    text = what + i18n::T("; 连接已断: 设备若仍通电, 会", "; the link is gone: if the tablet is still on, it ") +
           std::string(i18n::English() ? job.whenLeftEn : job.whenLeftZh) +
           i18n::T("; 若它断过电, 任务停在半途, 可以再运行一次; 重新连接后可查看结果",
                   "; if it lost power, the job stopped part-way and can be run again; connect again to see the result");
  else
    text = what;
  return core::fail(core::Error(text, st.error().kind(), st.error()));
}

core::Status runJob(const core::Ctx& ctx, sshx::Client& c, const Job& job) {
  const std::string run = newRunId();
  auto st = c.RunScript(ctx, jobScript(job.name, job.script, run), job.env);
  if (st) return st;
  return judgeFollowing(st, ctx->done(), readJournal(c, job.name), run, job);
}

}  // namespace repair
