#pragma once
// Device jobs that outlive their SSH session: the job's script runs on the tablet
// as a worker of its own (signals of a lost session ignored, output in a journal
// under /run/veyra-jobs/<name>), and the session only follows it. When the
// following ends early (Cancel, a lost link) the desktop asks the tablet what
// became of the job and reports that, not a guess.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace sshx {
class Client;
}

namespace repair {

namespace scripts {
extern const std::string_view kJobFrame;
}  // namespace scripts

struct Job {
  std::string name;  // journal folder name: letters, digits, '-' only
  std::string_view script;
  std::map<std::string, std::string> env;
  // What the tablet does with the job when the session is gone before it ends,
  // as the user reads it ("finishes the uninstall by itself").
  std::string_view whenLeftZh, whenLeftEn;
};

// The text sent to bash -s: the frame with the job's script in it. `run` names
// this request in the journal (see Journal::run).
std::string jobScript(const std::string& name, std::string_view script, const std::string& run = "");

// What the tablet's journal says of a job.
struct Journal {
  bool reached = false;  // the tablet answered
  bool running = false;
  int rc = -1;           // -1: no result yet
  std::string outcome;   // repaired to UTF-8
  std::string run;       // the request that started the worker
};
// The shell command that asks the tablet for the journal of job `name`.
std::string journalQuery(const std::string& name);
// The journal query's answer: "running", "rc=N" and "outcome=..." lines.
Journal parseJournal(std::string_view answer);

// Waits, within `limit`, until no worker of the job `name` runs on the tablet
// any more: one whose session was cancelled or lost finishes or undoes itself
// first. A new request would otherwise adopt that worker (the frame follows a
// running one), resuming a job the user gave up over files the new request is
// about to replace. Says once through `log` that it waits.
core::Status waitForJobEnd(const core::Ctx& ctx, sshx::Client& c, const std::string& name,
                           std::chrono::milliseconds limit, const std::function<void(const std::string&)>& log);

// What the task reports when following the job ended with `followed` failing:
// the tablet's journal `j` decides, and it counts only when the worker there is
// the one this request (`run`) started. A job that had ended well is done, even
// when the failure was the user's Cancel arriving late.
core::Status judgeFollowing(const core::Status& followed, bool cancelled, const Journal& j, const std::string& run,
                            const Job& job);

// Runs the job; output lines reach the client's logger as they come.
core::Status runJob(const core::Ctx& ctx, sshx::Client& c, const Job& job);

}  // namespace repair
