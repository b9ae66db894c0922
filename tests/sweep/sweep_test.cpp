// The fault sweep over every device job whose interruption could leave a tablet
// unable to boot or without its interface. For each job, each of its steps (its
// progress lines) and each fault — Cancel in the application, a cut link restored
// after the client gave up, a power cut, a full / or /home — the job is cut
// there; the tablet then settles and boots, and is checked: the interface up
// (stock, or the job's result where it finished), no unchecked xochitl drop-in in
// either layer of /etc, /tmp sticky, nothing half-written where the next boot or
// the user's data is, the boot slot's error counter far from its limit, and what
// the program reported matching what the tablet did.
//
// SweepSubset.* (each fault at the riskiest step of each job) runs with the other
// simulator tests; Sweep.* (every cell) runs with VEYRA_SWEEP=1, through
// tests/sweep/sweep.sh. VEYRA_SWEEP_STEPS / VEYRA_SWEEP_FAULTS pick cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "app/app.h"
#include "core/text.h"
#include "factory.h"
#include "fake_shell.h"
#include "i18n/i18n.h"
#include "sim_tablet.h"
#include "sshx/client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using simtest::SimTablet;

namespace {

const std::string kHome = simtest::privateHome("sweep");

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }
std::string trimmed(const std::string& s) { return std::string(core::trimSpace(s)); }

struct Rig {
  fs::path dir;
  apptest::FakeShell shell;
  std::unique_ptr<app::App> app;
  core::CancelFn cancelApp;
  Rig() {
    char tmpl[] = "/tmp/veyra-sweep-test-XXXXXX";
    dir = mkdtemp(tmpl);
    app::Options o;
    o.baseDir = dir.string();
    o.timings.reconnectWait = 3s;
    o.timings.reconnectAttempts = 20;
    app = std::make_unique<app::App>(shell, o);
    auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
    cancelApp = cancel;
    app->startup(ctx);
    i18n::Set("en");
    shell.answer = "Trust and connect";
  }
  ~Rig() {
    app->shutdown();
    cancelApp();
    fs::remove_all(dir);
    i18n::Set("zh");
  }
  std::string logText() {
    std::string all;
    for (auto& l : shell.logLines()) all += (l.size() > 10 ? l.substr(10) : l) + "\n";
    return all;
  }
  void clearLog() {
    std::lock_guard lk(shell.mu);
    shell.events.clear();
  }
  bool waitForLine(std::string_view part, std::chrono::seconds limit) {
    return shell.waitLogContaining(part, limit);
  }
};

// ---- what a tablet shows

// Which xochitl drop-ins of ours are in which layer of /etc, one "layer:name" a line.
std::string xochitlDropins(const SimTablet& sim) {
  return sim.exec("mkdir -p /tmp/chk && mount --bind / /tmp/chk && for l in upper lower; do "
                  "d=/etc/systemd/system/xochitl.service.d; [ $l = lower ] && d=/tmp/chk$d; "
                  "for f in zz-tovikan.conf zz-veyra.conf; do [ -e $d/$f ] && echo $l:$f; done; done; "
                  "umount /tmp/chk; rmdir /tmp/chk; true");
}
const std::string kBothDropins =
    "upper:zz-tovikan.conf\nupper:zz-veyra.conf\nlower:zz-tovikan.conf\nlower:zz-veyra.conf\n";

std::string veyraRecord(const SimTablet& sim) {
  return trimmed(sim.exec("sed -n 's/^state=//p' /home/root/.veyra-job/veyra.state 2>/dev/null"));
}

std::string xochitlMaps(const SimTablet& sim) {
  return sim.exec("p=$(pidof xochitl) && p=${p%% *} && grep -E 'xovi|ime_hook|qml_inject' /proc/$p/maps | "
                  "awk '{print $6}' | sort -u");
}

bool xochitlRunning(const SimTablet& sim, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(500ms))
    if (sim.exec("pidof xochitl >/dev/null && systemctl is-active xochitl.service") == "active\n") return true;
  return false;
}

// "systemd", "android" (PID 1 is Android's start and /android is there), or "" when
// the tablet does not answer or is on its way down: a reboot keeps PID 1 systemd
// while it stops the units ("stopping") and then "systemd-shutdown" while it waits
// up to 90 s for processes that outlive their TERM, all before the next system
// (Android, for one) starts.
std::string mode(const SimTablet& sim) {
  int rc = 0;
  std::string c = trimmed(sim.exec("cat /proc/1/comm && { [ -d /android ] && echo A; "
                                   "[ \"$(cat /proc/1/comm)\" = systemd ] && "
                                   "[ \"$(systemctl is-system-running 2>/dev/null)\" = stopping ] && echo S; true; }",
                                   &rc));
  if (rc != 0) return "";
  std::string first = c.substr(0, c.find('\n'));
  if (first == "systemd") return contains(c, "\nS") ? "" : "systemd";
  return c.ends_with("A") && !first.starts_with("systemd") ? "android" : "";
}

// The boot loader's registers: the slot it boots and that slot's error counter.
std::string bootSlot(const SimTablet& sim) {
  return trimmed(sim.exec("L=/sys/devices/platform/lpgpr; p=$(cat $L/root_part 2>/dev/null || echo a); "
                          "echo \"$p $(cat $L/root${p}_errcnt 2>/dev/null || echo 0)\""));
}

// A device job's journal (repair frame): "outcome rc", "running", "vanished after:
// <its last line>" for a worker gone without a status, or "" when there is none.
std::string journal(const SimTablet& sim, const std::string& job) {
  return trimmed(sim.exec("d=/run/veyra-jobs/" + job + "; [ -d $d ] || d=/tmp/veyra-jobs/" + job +
                          "; [ -d $d ] || exit 0; "
                          // The worker before its status: it leaves the status before it ends.
                          "a=0; kill -0 \"$(cat $d/pid 2>/dev/null)\" 2>/dev/null && a=1; "
                          "if [ -f $d/rc ]; then echo \"$(cat $d/outcome 2>/dev/null) $(cat $d/rc)\"; "
                          "elif [ $a = 1 ]; then echo running; "
                          "else echo \"vanished after: $(tail -n 1 $d/log)\"; fi"));
}

// Files a cut job may leave half-written where the next boot, xovi (which loads
// extensions.d and the patches whole) or the user reads; one line each.
const char* kHalfWritten = R"SH(
Q=/home/root/xovi/exthome/qt-resource-rebuilder
ls -a $Q /usr/share/remarkable/xochitl/translations /home/root/xovi/extensions.d /home/root/tovikan 2>/dev/null |
  grep -E 'veyra-new$|\.new$|\.tmp$'
f=/home/root/tovikan/.last_fw_version; test -e $f && ! test -s $f && echo "$f empty"
true
)SH";

// Temporary names, which nothing reads (xovi reads only the top level of the
// patch folder): after a power cut they may stay (the next run clears them
// first); after any other cut the job's own clean-up takes them.
const char* kLeftovers = R"SH(
ls -d /home/root/xovi/exthome/qt-resource-rebuilder/.compiling /home/root/android-system.new \
  /home/root/android-system.new.top /home/root/android-system.old /sbin/init.new /boot/fitImage.ahab.new \
  /boot/fitImage.ahab-android.new /home/root/boot-android.sh.new /home/root/propset.new \
  /usr/bin/rm-*.new 2>/dev/null
true
)SH";

// ---- the sweep's frame

struct Step {
  std::string name, line;  // the progress line the cut waits for
};

struct Cell {
  std::string step, fault;
  core::Status result;
  std::string said;    // the program's log of the run
  std::string before;  // the tablet's record of the job before the reboot
  std::vector<std::string> bad, notes;
};

struct Job;
struct Env {
  SimTablet sim;
  Rig rig;
  std::string bundle, slot;
  std::string step;  // of the cell that runs
  const Job* job = nullptr;
};

struct Job {
  std::string name, profile;
  std::vector<Step> steps;
  std::vector<std::string> faults;
  std::string riskiest;
  std::vector<std::string> subsetFaults;  // the subset's faults, when not all (one full disk is enough there)
  std::function<void(Env&)> prepare;                  // once, after the tablet started
  std::function<void(Env&)> before;                   // before each cell
  std::function<core::Status(Env&)> run;              // the job as the window starts it
  std::function<void(Env&, Cell&)> settle;            // until the tablet has finished or undone it (pre-reboot checks)
  std::function<void(Env&, Cell&)> judge;             // after the boot: the tablet against the report
  bool androidMayRun = false;                         // Android's interface counts
  bool rebootAfter = true;                            // boot once more after the cell
  bool unfillAtEnd = false;                           // give a full disk back as soon as the run ended
};

std::vector<std::string> pick(const char* env, const std::vector<std::string>& all) {
  const char* v = std::getenv(env);
  if (!v || !*v) return all;
  std::vector<std::string> out;
  for (auto& a : all)
    if (contains("," + std::string(v) + ",", "," + a + ",")) out.push_back(a);
  return out;
}

// The checks every cell ends with, whatever the job.
void commonChecks(Env& env, Cell& c) {
  SimTablet& sim = env.sim;
  std::string m = mode(sim);
  for (int i = 0; i < 180 && m.empty(); ++i) {
    std::this_thread::sleep_for(1s);
    m = mode(sim);
  }
  if (m == "android") {
    if (!env.job->androidMayRun) c.bad.push_back("booted Android");
  } else if (m == "systemd") {
    if (!xochitlRunning(sim, 120s))
      c.bad.push_back("no interface (xochitl " +
                      trimmed(sim.exec("systemctl is-active xochitl; systemctl show -p Result --value xochitl; "
                                       "df -kP / | awk 'END{print \"/ free \" $4 \" KB\"}'") ) + ")");
    if (sim.exec("stat -c %a /tmp") != "1777\n") c.bad.push_back("/tmp mode " + trimmed(sim.exec("stat -c %a /tmp")));
    std::string dropins = xochitlDropins(sim);
    if (!dropins.empty()) {
      // A drop-in of ours is the checked install's: both, both layers, the kit there, the injection mapped.
      if (dropins != kBothDropins) c.bad.push_back("drop-ins " + trimmed(dropins));
      if (sim.exec("test -e /home/root/xovi/xovi.so && test -d /home/root/tovikan && echo kit") != "kit\n")
        c.bad.push_back("drop-in without its kit");
      if (!contains(xochitlMaps(sim), "xovi.so")) c.bad.push_back("drop-in but not injected");
      std::string rec = veyraRecord(sim);
      if (!rec.empty() && rec != "done") c.bad.push_back("drop-in with the record " + rec);
    }
  } else {
    c.bad.push_back("no boot");
  }
  std::string slot = bootSlot(sim);
  if (slot.size() < 3 || slot[0] != env.slot[0] || std::atoi(slot.c_str() + 2) >= 2)
    c.bad.push_back("boot slot " + slot + " (was " + env.slot + ")");
  std::string half = trimmed(sim.exec(kHalfWritten));
  if (!half.empty()) c.bad.push_back("half-written: " + half);
  std::string left = trimmed(sim.exec(kLeftovers));
  if (!left.empty()) {
    if (c.fault == "powercut") c.notes.push_back("left for the next run: " + left);
    else c.bad.push_back("left behind: " + left);
  }
  // Internal names and rollbacks that no script reports.
  for (std::string_view word : {"rolled back", "abort_safe", "context canceled", "context deadline"})
    if (contains(c.said, word)) c.bad.push_back("report says '" + std::string(word) + "'");
}

std::string runCell(Env& env, const Step& step, const std::string& fault, double* secs) {
  auto t0 = std::chrono::steady_clock::now();
  SimTablet& sim = env.sim;
  Rig& rig = env.rig;
  const std::string n = sim.name();
  Cell c{step.name, fault, {}, "", "", {}, {}};
  env.step = step.name;
  env.job->before(env);
  rig.clearLog();
  const bool slowLink = step.name == "transfer" || step.name == "upload";
  if (slowLink) sim.control("fault " + n + " slow 300");
  auto run = std::async(std::launch::async, [&] { return env.job->run(env); });
  bool hit = rig.waitForLine(step.line, 300s);
  bool poweredOff = false;
  if (fault == "cancel") {
    rig.app->Cancel();
  } else if (fault == "cut") {
    sim.control("fault " + n + " cut");
  } else if (fault == "powercut") {
    if (slowLink) sim.control("fault " + n + " restore");
    poweredOff = sim.powercut();
    if (!poweredOff) c.bad.push_back("no boot after the power cut");
  } else {
    // A fill that lands in a tablet shutting down (a job that reboots it) fills
    // nothing; the cell then says so rather than passing for a full-disk one.
    if (sim.control("fault " + n + " fill " + (fault == "fill-home" ? "/home" : "/")) != 0)
      c.notes.push_back("the disk was not filled");
  }
  if (slowLink && fault != "cut") sim.control("fault " + n + " restore");
  // The client gives up on a dead link by itself; a bound all the same.
  if (run.wait_for(400s) != std::future_status::ready) {
    c.bad.push_back("run did not end");
    rig.app->Cancel();
  }
  c.result = run.get();
  if (fault == "cut") sim.control("fault " + n + " restore");
  if (!hit) c.bad.push_back("step not reached");
  c.said = rig.logText();
  auto unfill = [&] {
    if (fault == "fill-home") sim.control("fault " + n + " unfill /home");
    if (fault == "fill-root") sim.control("fault " + n + " unfill /");
  };
  if (env.job->unfillAtEnd) unfill();
  env.job->settle(env, c);
  unfill();
  // The simulator's own wait for SSH is short for a machine under heavy load; the
  // checks below wait for the boot themselves.
  if (env.job->rebootAfter && !poweredOff && !sim.reboot()) c.notes.push_back("slow reboot");
  commonChecks(env, c);
  env.job->judge(env, c);
  std::string outcome;
  for (auto& b : c.bad) outcome += (outcome.empty() ? "" : "; ") + b;
  if (outcome.empty()) {
    outcome = "ok (" + c.before;
    for (auto& n : c.notes) outcome += "; " + n;
    outcome += ")";
  }
  *secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (std::getenv("VEYRA_SWEEP_VERBOSE"))
    std::fprintf(stderr, "---- %s %s × %s: %s\n%s", env.job->name.c_str(), step.name.c_str(), fault.c_str(),
                 outcome.c_str(), c.said.c_str());
  if (!c.bad.empty())
    ADD_FAILURE() << env.job->name << " " << step.name << " × " << fault << ": " << outcome << "\nthe program said:\n"
                  << c.said;
  return outcome;
}

void runSweep(const Job& job, bool subset) {
  if (!subset) {
    const char* on = std::getenv("VEYRA_SWEEP");
    if (!on || std::string(on) != "1") GTEST_SKIP() << "set VEYRA_SWEEP=1 (tests/sweep/sweep.sh)";
  }
  std::vector<std::string> stepNames;
  for (auto& s : job.steps) stepNames.push_back(s.name);
  auto steps = subset ? std::vector<std::string>{job.riskiest} : pick("VEYRA_SWEEP_STEPS", stepNames);
  // VEYRA_SWEEP_SHARD=i/n: every n-th step from the i-th on, for a tablet of its own.
  if (const char* shard = std::getenv("VEYRA_SWEEP_SHARD"); shard && !subset) {
    int i = 0, n = 1;
    if (std::sscanf(shard, "%d/%d", &i, &n) == 2 && n > 0) {
      std::vector<std::string> mine;
      for (size_t k = 0; k < steps.size(); ++k)
        if (static_cast<int>(k % static_cast<size_t>(n)) == i) mine.push_back(steps[k]);
      steps = mine;
    }
  }
  auto faults = pick("VEYRA_SWEEP_FAULTS", subset && !job.subsetFaults.empty() ? job.subsetFaults : job.faults);
  if (steps.empty() || faults.empty()) GTEST_SKIP() << "no cell of " << job.name << " picked";

  Env env;
  env.job = &job;
  START_SIM_TABLET(env.sim, simtest::tabletName(subset ? "ss" : "sw", job.name.substr(0, 8)),
                   "--profile " + job.profile + " --reboot-down 0");
  env.slot = bootSlot(env.sim);
  job.prepare(env);
  if (::testing::Test::HasFatalFailure()) return;

  struct Row {
    std::string step, fault, outcome;
    double secs;
  };
  std::vector<Row> rows;
  auto t0 = std::chrono::steady_clock::now();
  // VEYRA_SWEEP_REPEAT=n: each cell n times on the same tablet, to hunt a cell that fails now and then.
  int repeat = 1;
  if (const char* r = std::getenv("VEYRA_SWEEP_REPEAT"); r && !subset) repeat = std::max(1, std::atoi(r));
  for (const auto& stepName : steps) {
    const Step& step = *std::find_if(job.steps.begin(), job.steps.end(), [&](auto& x) { return x.name == stepName; });
    for (int k = 0; k < repeat; ++k)
    for (const auto& fault : faults) {
      double secs = 0;
      std::string outcome = runCell(env, step, fault, &secs);
      rows.push_back({step.name, fault, outcome, secs});
      std::fprintf(stderr, "sweep %-17s %-9s %-9s %-40s %5.0fs\n", job.name.c_str(), step.name.c_str(),
                   fault.c_str(), outcome.c_str(), secs);
    }
  }
  double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The table, one row per cell, in a form sweep.sh gathers.
  for (auto& r : rows)
    std::printf("| %s | %s | %s | %s | %.0f s |\n", job.name.c_str(), r.step.c_str(), r.fault.c_str(),
                r.outcome.c_str(), r.secs);
  std::printf("# %s: %zu cells, %.0f s\n", job.name.c_str(), rows.size(), total);
  std::fflush(stdout);
}

// ---- settling

// Until the Veyra install's record is no longer "running" (the guard finished or
// undid it).
void settleVeyra(Env& env, Cell& c) {
  // After a power cut no guard is left to move a "running" record on (the next
  // install undoes it first): the boot is what counts there.
  std::string state;
  for (int i = 0; i < 150; ++i) {
    state = veyraRecord(env.sim);
    if (state != "running" || c.fault == "powercut") break;
    std::this_thread::sleep_for(1s);
  }
  c.before = state.empty() ? "no record" : state;
  std::string dropins = xochitlDropins(env.sim);
  // Before the boot: the persistent layer holds a drop-in only once the install was proved.
  if (state != "done" && contains(dropins, "lower:")) c.bad.push_back("unchecked drop-in in the persistent layer");
  // No record: the job had not begun (xovi goes on before it); judgeVeyra holds the report to that.
  if (!state.empty() && state != "done" && state != "undone" && !(c.fault == "powercut" && state == "running"))
    c.bad.push_back("record " + c.before);
}

// Until the repair frame's worker ended; its outcome and status. A job that was
// sent (its start line in the log) keeps its journal until the next boot.
std::function<void(Env&, Cell&)> settleFramed(const std::string& job, const std::string& sentLine = "=====") {
  return [job, sentLine](Env& env, Cell& c) {
    std::string j;
    for (int i = 0; i < 150; ++i) {
      j = journal(env.sim, job);
      if (j != "running") break;
      std::this_thread::sleep_for(1s);
    }
    if (j == "running") c.bad.push_back("worker still running");
    c.before = j.empty() ? "no journal" : j;
    if (j.empty() && c.fault != "powercut" && contains(c.said, sentLine))
      // What the tablet holds instead, for the one reading the table.
      c.bad.push_back("no journal (" +
                      trimmed(env.sim.exec("{ ls -A /run/veyra-jobs /tmp/veyra-jobs; echo \"boots $(journalctl "
                                           "--list-boots --no-pager | grep -c .)\"; } 2>&1 | tr '\\n' ' '")) +
                      ")");
  };
}

// What the report says against the journal the worker left: a ✓ only for a job
// that ended well; "had already ended: X" only with X its outcome.
void judgeFramed(Env&, Cell& c, const std::string& success) {
  const bool journalKnown = c.before != "no journal" && c.before != "running" && !c.before.starts_with("vanished");
  if (c.before.starts_with("vanished")) c.bad.push_back("worker " + c.before);
  // A power cut ends the worker: no promise that it finishes or undoes the job by itself.
  if (c.fault == "powercut" && !c.result && !contains(c.said, "if it lost power") &&
      (contains(c.said, "the link is gone") || contains(c.said, "still running on the tablet")))
    c.bad.push_back("promises what the power cut ended");
  if (c.result && journalKnown && c.before != success + " 0") c.bad.push_back("✓ but the tablet says " + c.before);
  auto at = c.said.find("the job had already ended: ");
  if (at != std::string::npos && journalKnown) {
    std::string said = c.said.substr(at + 27, c.said.find(')', at) - at - 26);
    std::string word = c.before.substr(0, c.before.find(' '));
    if (!said.starts_with(word + " ")) c.bad.push_back("said '" + said + "', the tablet " + c.before);
  }
}

// ---- the jobs

core::Status connectAndOpen(Env& env) {
  // A boot on a loaded machine may keep SSH away for a while (bounded).
  auto info = env.rig.app->Connect(env.sim.addr(), env.sim.password(), false);
  for (int i = 0; i < 30 && !info; ++i) {
    std::this_thread::sleep_for(3s);
    info = env.rig.app->Connect(env.sim.addr(), env.sim.password(), false);
  }
  if (!info) return core::fail(info.error());
  if (!env.bundle.empty()) {
    auto b = env.rig.app->OpenBundle(env.bundle);
    if (!b) return core::fail(b.error());
  }
  return {};
}

std::string veyraBundle(const std::string& dir) {
  int rc = 0;
  std::string out = simtest::runHost(std::string(VEYRA_SOURCE_DIR) + "/tests/sim/factory veyra " + dir +
                                         " --variant ok --arch aarch64 2>&1",
                                     &rc);
  EXPECT_EQ(rc, 0) << out;
  std::string path = trimmed(out);
  return path.substr(path.rfind('\n') == std::string::npos ? 0 : path.rfind('\n') + 1);
}

#define PREPARE_OK(expr)                                  \
  do {                                                    \
    auto st_ = (expr);                                    \
    ASSERT_TRUE(st_) << st_.error().text() << "\n" << env.rig.logText(); \
  } while (0)

const std::vector<Step> kVeyraSteps = {{"transfer", "Transferring files ("},
                                       {"selfcheck", "✓ Backend binary self-check passed"},
                                       {"dropin", "✓ Veyra drop-in installed"},
                                       {"appload", "✓ AppLoad installed"},
                                       {"rime", "Deploying the rime dictionary"},
                                       {"stage1", "  → Stage 1/6"},
                                       {"stage2", "  → Stage 2/6"},
                                       {"stage3", "  → Stage 3/6"},
                                       {"stage5", "  → Stage 5/6"},
                                       {"stage6", "    → starting xochitl"}};
const std::vector<std::string> kVeyraFaults = {"cancel", "cut", "powercut", "fill-home", "fill-root"};

// The report of a Veyra install against its record.
void judgeVeyra(Env& env, Cell& c) {
  const std::string& state = c.before;
  std::string said = c.result ? "ok" : c.result.error().text();
  if (state == "done" && !c.result && contains(said, "undone")) c.bad.push_back("said undone, was done");
  if (state != "done" && c.result) c.bad.push_back("said done, record " + state);
  if (state == "done" && xochitlDropins(env.sim) != kBothDropins) c.bad.push_back("done but not injected");
  if (state != "done" && !xochitlDropins(env.sim).empty()) c.bad.push_back("unchecked drop-in active");
}

Job veyraUpdate() {
  Job j;
  j.name = "veyra-update";
  j.profile = "rmpp";
  j.steps = kVeyraSteps;
  j.faults = kVeyraFaults;
  j.riskiest = "stage6";
  // At stage 6 the commit writes the drop-ins into the root file system.
  j.subsetFaults = {"cancel", "cut", "powercut", "fill-root"};
  j.prepare = [](Env& env) {
    env.bundle = veyraBundle(env.rig.dir.string());
    PREPARE_OK(connectAndOpen(env));
    PREPARE_OK(env.rig.app->RunVeyra());
  };
  j.before = [](Env& env) {
    (void)connectAndOpen(env);
    if (veyraRecord(env.sim) != "done") {
      auto st = env.rig.app->RunVeyra();
      EXPECT_TRUE(st) << st.error().text();
    }
    // A rebuilt table makes stage 2 long enough to hit.
    env.sim.exec("rm -f /home/root/xovi/exthome/qt-resource-rebuilder/hashtab");
  };
  j.run = [](Env& env) { return env.rig.app->RunVeyra(); };
  j.settle = settleVeyra;
  j.judge = judgeVeyra;
  return j;
}

Job veyraFirstInstall() {
  Job j = veyraUpdate();
  j.name = "veyra-install";
  j.steps.insert(j.steps.begin(), Step{"xovi", "xovi missing or incomplete on the device, deploying it"});
  j.prepare = [](Env& env) {
    env.bundle = veyraBundle(env.rig.dir.string());
    PREPARE_OK(connectAndOpen(env));
  };
  // A tablet as it comes: no kit, no xovi, no record.
  j.before = [](Env& env) {
    if (env.sim.exec("ls -d /home/root/tovikan /home/root/xovi /home/root/.veyra-job 2>/dev/null") != "" ||
        !xochitlDropins(env.sim).empty()) {
      (void)connectAndOpen(env);
      (void)env.rig.app->UninstallVeyra();
      env.sim.exec("rm -rf /home/root/xovi /home/root/.veyra-job; systemctl reset-failed xochitl; "
                   "systemctl restart xochitl");
    }
    // Probed afresh: the install decides from the probe whether xovi goes on.
    (void)connectAndOpen(env);
  };
  j.judge = [](Env& env, Cell& c) {
    judgeVeyra(env, c);
    // An undone first install leaves no kit behind.
    if (c.before == "undone" && env.sim.exec("ls -d /home/root/tovikan /home/root/slatehaven 2>/dev/null") != "")
      c.bad.push_back("undone but the kit stayed");
  };
  return j;
}

Job veyraUninstall() {
  Job j;
  j.name = "veyra-uninstall";
  j.profile = "rmpp";
  j.steps = {{"dropins", "  → xochitl's drop-ins taken out"}, {"kit", "  → kit and backend deleted"},
             {"end", "Uninstall complete"}};
  j.faults = {"cancel", "cut", "powercut", "fill-root"};
  j.riskiest = "dropins";
  j.prepare = [](Env& env) {
    env.bundle = veyraBundle(env.rig.dir.string());
    PREPARE_OK(connectAndOpen(env));
    PREPARE_OK(env.rig.app->RunVeyra());
  };
  j.before = [](Env& env) {
    (void)connectAndOpen(env);
    if (veyraRecord(env.sim) != "done" || env.sim.exec("test -d /home/root/tovikan || echo gone") != "") {
      env.sim.exec("rm -rf /home/root/.veyra-job");
      auto st = env.rig.app->RunVeyra();
      EXPECT_TRUE(st) << st.error().text();
    }
  };
  j.run = [](Env& env) { return env.rig.app->UninstallVeyra(); };
  j.settle = settleFramed("veyra-uninstall");
  j.judge = [](Env& env, Cell& c) {
    judgeFramed(env, c, "uninstalled");
    // Finished: nothing of the kit is started any more.
    if (c.result && (!xochitlDropins(env.sim).empty() || env.sim.exec("test -d /home/root/tovikan && echo kit") != ""))
      c.bad.push_back("✓ but the kit is still there");
  };
  return j;
}

Job panelRepair() {
  Job j;
  j.name = "panel-repair";
  j.profile = "rmpp";
  j.steps = {{"report", "fuse marker: "}, {"restarted", "✓ xochitl restarted"}};
  j.faults = {"cancel", "cut", "powercut", "fill-home"};
  j.riskiest = "report";
  j.prepare = [](Env& env) { PREPARE_OK(connectAndOpen(env)); };
  j.before = [](Env& env) {
    (void)connectAndOpen(env);
    env.sim.exec("mkdir -p /home/root/tovikan && echo precheck@1 > /home/root/tovikan/.fuse_tripped");
  };
  j.run = [](Env& env) { return env.rig.app->RepairPanel(); };
  j.settle = settleFramed("panel-repair");
  j.judge = [](Env& env, Cell& c) { judgeFramed(env, c, "restarted"); };
  return j;
}

// Drop-ins that keep xochitl from starting, in the persistent layer of both slots.
const char* kPlantLoop = R"SH(
set -e
plant() {
  d=$1/systemd/system/xochitl.service.d
  mkdir -p "$d"
  printf '[Service]\nEnvironment="XOCHITL_SIM=fail"\n' > "$d/zz-tovikan.conf"
  printf '[Service]\nEnvironment="QML2_IMPORT_PATH=/home/root/tovikan/veyra"\n' > "$d/zz-veyra.conf"
}
mkdir -p /tmp/pa /tmp/pb
mount --bind / /tmp/pa; mount -o remount,rw,bind /tmp/pa; plant /tmp/pa/etc; sync; umount -l /tmp/pa
mount /dev/mmcblk0p3 /tmp/pb; plant /tmp/pb/etc; sync; umount /tmp/pb
rmdir /tmp/pa /tmp/pb
)SH";

// Active xochitl drop-ins of ours in the persistent layer of either slot.
const char* kSlotDropins = R"SH(
cur=$(rootdev)
for dev in /dev/mmcblk0p2 /dev/mmcblk0p3; do
  m=/tmp/chk-${dev##*/}; mkdir -p $m
  if [ "$dev" = "$cur" ]; then mount --bind / $m; else mount -o ro,noload $dev $m; fi
  for f in zz-tovikan.conf zz-veyra.conf; do [ -e $m/etc/systemd/system/xochitl.service.d/$f ] && echo "$dev:$f"; done
  umount $m; rmdir $m
done
true
)SH";

Job emergencyRepair() {
  Job j;
  j.name = "rescue";
  j.profile = "rmpp";
  j.steps = {{"start", "firmware "}, {"disabled", "disabled "}, {"other", "other slot"}};
  j.faults = {"cancel", "cut", "powercut", "fill-root"};
  j.riskiest = "disabled";
  j.prepare = [](Env&) {};
  // A tablet whose interface cannot start: a failing drop-in in both slots.
  j.before = [](Env& env) {
    int rc = 0;
    std::string out = env.sim.exec(kPlantLoop, &rc);
    EXPECT_EQ(rc, 0) << out;
    env.sim.exec("systemctl daemon-reload; systemctl restart xochitl; true");
  };
  j.run = [](Env& env) { return env.rig.app->EmergencyRepair(env.sim.addr(), env.sim.password()); };
  j.settle = [](Env& env, Cell& c) {
    settleFramed("rescue")(env, c);
    // A power cut may stop it before it disabled everything: the tablet loops, the
    // user runs the repair again in the next window, and that run must end it.
    if (c.fault == "powercut" && !c.result && !trimmed(env.sim.exec(kSlotDropins)).empty()) {
      auto again = env.rig.app->EmergencyRepair(env.sim.addr(), env.sim.password());
      if (!again) c.bad.push_back("the second run failed: " + again.error().text());
      c.before += ", run again";
    }
  };
  j.judge = [](Env& env, Cell& c) {
    judgeFramed(env, c, "stock");
    std::string left = trimmed(env.sim.exec(kSlotDropins));
    if (!left.empty()) c.bad.push_back("still active: " + left);
  };
  return j;
}

// ---- Android on the Paper Pro Move

const char* kAndroidFacts = R"SH(
echo "link=$(readlink /boot/fitImage.ahab) target=$([ -f "/boot/$(readlink /boot/fitImage.ahab)" ] && echo yes)"
echo "init=$([ -x /sbin/init ] && echo ok)"
echo "android_kernel=$([ -f /boot/fitImage.ahab-android ] && echo yes) launcher=$([ -f /home/root/boot-android.sh ] && echo yes) wrapper=$(grep -c boot-android-mode /sbin/init 2>/dev/null)"
)SH";

bool androidInstalled(const SimTablet& sim) {
  return contains(sim.exec(kAndroidFacts), "android_kernel=yes launcher=yes wrapper=3");
}

std::string androidBundle(Env& env) { return androidtest::factoryBundle(env.rig.dir / "b"); }

void checkStockLink(Env& env, Cell& c) {
  std::string facts = env.sim.exec(kAndroidFacts);
  if (!contains(facts, "link=fitImage.ahab-6.12.20+git+5b9b3a1c0d2e target=yes"))
    c.bad.push_back("kernel link: " + facts.substr(0, facts.find('\n')));
  if (!contains(facts, "init=ok")) c.bad.push_back("/sbin/init broken");
}

Job androidInstall() {
  Job j;
  j.name = "android-install";
  j.profile = "rmppm";
  j.steps = {{"upload", "Uploading the Android files"},   {"s1", "  → 1/8"}, {"s2", "  → 2/8"}, {"s3", "  → 3/8"},
             {"s4", "  → 4/8"},                  {"s5", "  → 5/8"}, {"s6", "  → 6/8"}, {"s6b", "  → 6b/8"},
             {"s7", "  → 7/8"},                  {"s8", "  → 8/8"}};
  j.faults = {"cancel", "cut", "powercut", "fill-home"};
  j.riskiest = "s7";
  j.prepare = [](Env& env) {
    env.bundle = androidBundle(env);
    ASSERT_FALSE(env.bundle.empty());
    PREPARE_OK(connectAndOpen(env));
  };
  // A tablet without Android.
  j.before = [](Env& env) {
    (void)connectAndOpen(env);
    if (env.sim.exec("ls -d /boot/fitImage.ahab-android /sbin/init.systemd-orig /home/root/android-system "
                     "/etc/systemd/system/android-kernel-revert.service 2>/dev/null") != "")
      (void)env.rig.app->UninstallAndroid(true);
    env.sim.exec("rm -rf /home/root/.tovik-android-stage /home/root/android-system /home/root/android-system.new");
  };
  j.run = [](Env& env) { return env.rig.app->RunAndroid(false); };
  j.settle = [](Env& env, Cell& c) {
    // A cut upload: the receiving tar ends (and clears its folder) once the stream is gone.
    for (int i = 0; i < 60 && !env.sim.exec("ps -o args | grep '[t]ar -xzf -'").empty(); ++i)
      std::this_thread::sleep_for(1s);
    settleFramed("android-install", "Installing on the device")(env, c);
  };
  j.judge = [](Env& env, Cell& c) {
    judgeFramed(env, c, "installed");
    checkStockLink(env, c);
    if (c.result && !androidInstalled(env.sim)) c.bad.push_back("✓ but not installed");
    if (contains(c.said, "↩ Took back") &&
        env.sim.exec("ls -d /boot/fitImage.ahab-android /sbin/init.systemd-orig /home/root/boot-android.sh 2>/dev/null") != "")
      c.bad.push_back("said undone, parts stayed");
    // Gigabytes on /home where the notebooks are: only a power cut may leave them, for the next run.
    if (c.fault != "powercut" && env.sim.exec("ls -d /home/root/.tovik-android-stage /tmp/tovik-mod.* 2>/dev/null") != "")
      c.bad.push_back("staging left");
  };
  return j;
}

// Until the tablet is in the system asked for, or settled in the other one: no
// launcher running and no change for five seconds (a power cut before the
// launcher switched the kernel, for one).
void settleMode(Env& env, Cell& c, const std::string& want) {
  std::string m;
  int still = 0;
  for (int i = 0; i < 240; ++i) {
    m = mode(env.sim);
    if (m == want) break;
    bool launcher = !env.sim.exec("ps -o args | grep '[b]oot-android.sh'").empty();
    still = !m.empty() && !launcher ? still + 1 : 0;
    if (still >= 5) break;
    std::this_thread::sleep_for(1s);
  }
  c.before = m.empty() ? "down" : m;
}

void ensureAndroidInstalled(Env& env) {
  if (mode(env.sim) == "android") {
    // Back the way the return asks for it (the cells of the return go through the program).
    env.sim.exec("touch /run/paper-stock-orderly-requested");
    for (int i = 0; i < 180 && mode(env.sim) != "systemd"; ++i) std::this_thread::sleep_for(1s);
    EXPECT_TRUE(xochitlRunning(env.sim, 60s));
  }
  (void)connectAndOpen(env);
  if (!androidInstalled(env.sim)) {
    auto st = env.rig.app->RunAndroid(false);
    EXPECT_TRUE(st) << st.error().text();
  }
}

Job androidBootAndBack() {
  Job j;
  j.name = "android-boot";
  j.profile = "rmppm";
  j.steps = {{"boot", "Asked the tablet to restart into Android"}, {"return", "Asked the tablet to return"}};
  j.faults = {"cancel", "cut", "powercut", "fill-root"};
  j.riskiest = "boot";
  j.androidMayRun = true;
  j.rebootAfter = false;
  // The disk is full while the launcher runs; the boot it starts is the firmware's.
  j.unfillAtEnd = true;
  j.prepare = [](Env& env) {
    env.bundle = androidBundle(env);
    ASSERT_FALSE(env.bundle.empty());
    PREPARE_OK(connectAndOpen(env));
    PREPARE_OK(env.rig.app->RunAndroid(false));
  };
  j.before = [](Env& env) { ensureAndroidInstalled(env); };
  // "boot" starts Android; "return" starts Android first, then asks to come back.
  j.run = [](Env& env) -> core::Status {
    auto st = env.rig.app->BootAndroid();
    if (!st || env.step != "return") return st;
    for (int i = 0; i < 240 && mode(env.sim) != "android"; ++i) std::this_thread::sleep_for(1s);
    // SSH answers a moment after Android's start; the task reconnects by itself.
    std::this_thread::sleep_for(2s);
    return env.rig.app->ReturnToStock();
  };
  j.settle = [](Env& env, Cell& c) {
    if (c.step == "boot") {
      settleMode(env, c, "android");
    } else {
      settleMode(env, c, "systemd");
    }
  };
  j.judge = [](Env& env, Cell& c) {
    // The program said the request was made; the tablet is in one of its two systems.
    if (c.before == "down") c.bad.push_back("tablet did not come back");
    if (c.before == "systemd") checkStockLink(env, c);
    if (c.result && c.step == "return" && c.before != "systemd" && c.fault != "cancel")
      c.bad.push_back("said returning, stayed in " + c.before);
  };
  return j;
}

Job androidUninstall() {
  Job j;
  j.name = "android-uninstall";
  j.profile = "rmppm";
  j.steps = {{"link", "  → stock kernel "}, {"init", "  ✓ /sbin/init is systemd again"}};
  j.faults = {"cancel", "cut", "powercut", "fill-root"};
  j.riskiest = "link";
  j.prepare = [](Env& env) {
    env.bundle = androidBundle(env);
    ASSERT_FALSE(env.bundle.empty());
    PREPARE_OK(connectAndOpen(env));
    PREPARE_OK(env.rig.app->RunAndroid(false));
  };
  j.before = [](Env& env) { ensureAndroidInstalled(env); };
  j.run = [](Env& env) { return env.rig.app->UninstallAndroid(false); };
  j.settle = settleFramed("android-uninstall");
  j.judge = [](Env& env, Cell& c) {
    judgeFramed(env, c, "uninstalled");
    checkStockLink(env, c);
    if (c.result && env.sim.exec("ls -d /boot/fitImage.ahab-android /home/root/boot-android.sh 2>/dev/null") != "")
      c.bad.push_back("✓ but Android is still there");
  };
  return j;
}

}  // namespace

// Every cell (VEYRA_SWEEP=1; tests/sweep/sweep.sh).
TEST(Sweep, VeyraInstall) { runSweep(veyraFirstInstall(), false); }
TEST(Sweep, VeyraUpdate) { runSweep(veyraUpdate(), false); }
TEST(Sweep, VeyraUninstall) { runSweep(veyraUninstall(), false); }
TEST(Sweep, PanelRepair) { runSweep(panelRepair(), false); }
TEST(Sweep, EmergencyRepair) { runSweep(emergencyRepair(), false); }
TEST(Sweep, AndroidInstall) { runSweep(androidInstall(), false); }
TEST(Sweep, AndroidBootAndBack) { runSweep(androidBootAndBack(), false); }
TEST(Sweep, AndroidUninstall) { runSweep(androidUninstall(), false); }

// Each fault at the riskiest step of each job.
TEST(SweepSubset, VeyraInstall) { runSweep(veyraFirstInstall(), true); }
TEST(SweepSubset, VeyraUpdate) { runSweep(veyraUpdate(), true); }
TEST(SweepSubset, VeyraUninstall) { runSweep(veyraUninstall(), true); }
TEST(SweepSubset, PanelRepair) { runSweep(panelRepair(), true); }
TEST(SweepSubset, EmergencyRepair) { runSweep(emergencyRepair(), true); }
TEST(SweepSubset, AndroidInstall) { runSweep(androidInstall(), true); }
TEST(SweepSubset, AndroidBootAndBack) { runSweep(androidBootAndBack(), true); }
TEST(SweepSubset, AndroidUninstall) { runSweep(androidUninstall(), true); }
