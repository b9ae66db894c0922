// Upload of an Android bundle's files to a simulated Paper Pro Move over a link
// shaped to about 40 MB/s: our streamed tar (packing thread + libssh) against
// OpenSSH's `tar -czf - | ssh 'tar -xzf -'` on the same files, in one run, and our
// peak RSS. Needs root. Usage: android_upload_bench BUNDLE.zip UNPACKED_ANDROID_DIR
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "android/android.h"
#include "bundle/bundle.h"
#include "sim_tablet.h"
#include "sshx/client.h"

using namespace std::chrono;

// Both transfers land in the same staging folder on one simulated tablet: ours runs first, then
// the OpenSSH pipeline empties the folder and unpacks again. The size and file count are read
// after each run, so each listing describes one run alone.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: android_upload_bench BUNDLE.zip UNPACKED_ANDROID_DIR\n");
    return 2;
  }
  // A non-empty answer is the reason the simulator cannot run here. Exit code 2 marks "cannot
  // measure", and 1 marks a failed step.
  if (auto no = simtest::SimTablet::unavailable(); !no.empty()) {
    std::fprintf(stderr, "android_upload_bench: %s\n", no.c_str());
    return 2;
  }
  // mkdtemp fills in the six X in place. HOME then points at this fresh folder, so whatever the
  // client keeps under the home directory starts empty, and RemoveHome's destructor deletes it on
  // every return from here on.
  char tmpl[] = "/tmp/veyra-abench-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  setenv("HOME", home.c_str(), 1);
  struct RemoveHome {
    std::string dir;
    ~RemoveHome() { std::filesystem::remove_all(dir); }
  } removeHome{home};
  sshx::SetHostKeyPolicy({});

  simtest::SimTablet sim;
  if (auto why = sim.start("abench" + std::to_string(::getpid() % 1000), "--profile rmppm"); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  // The host end of the tablet's link is vsim<n>h for the address 10.211.<n>.2.
  std::string addr = sim.addr();
  std::string n = addr.substr(7, addr.rfind('.') - 7);
  // 320 Mbit/s divided by 8 is the 40 MB/s of the report. "replace" installs the root qdisc
  // whether or not one is already there, so a rerun on the same interface still succeeds.
  std::string shape = "tc qdisc replace dev vsim" + n + "h root tbf rate 320mbit burst 512kb latency 200ms";
  int rc = 0;
  simtest::runHost(shape + " 2>&1", &rc);
  if (rc != 0) {
    std::fprintf(stderr, "cannot shape the link: %s\n", shape.c_str());
    return 1;
  }

  auto b = bundle::Bundle::Open(argv[1], false);
  if (!b) {
    std::fprintf(stderr, "bundle: %s\n", b.error().text().c_str());
    return 1;
  }
  std::vector<std::string> files;
  std::int64_t bytes = 0;
  // Only members under "android/" are uploaded. bytes sums their sizes as the bundle gives them,
  // and is used only for the MB figure printed at the end.
  for (auto& name : (*b)->Names())
    if (name.starts_with("android/")) {
      files.push_back(name);
      bytes += (*b)->Size(name);
    }

  auto ctx = core::Context::background();
  auto client = sshx::Client::Dial(ctx, addr, sim.password());
  if (!client) {
    std::fprintf(stderr, "dial: %s\n", client.error().text().c_str());
    return 1;
  }
  const std::string stage = "/home/root/.tovik-android-stage";
  // The timing covers only Upload; the dial before it is excluded.
  auto t0 = steady_clock::now();
  auto st = android::Upload(ctx, **client, **b, files, stage);
  double ours = duration<double>(steady_clock::now() - t0).count();
  if (!st) {
    std::fprintf(stderr, "upload: %s\n", st.error().text().c_str());
    return 1;
  }
  std::string check = sim.exec("echo $(du -sk " + stage + " | cut -f1) KB, $(ls " + stage + " | wc -l) files");
  // RUSAGE_SELF covers this process alone, so the tar, sshpass and ssh children started later
  // never count. On Linux ru_maxrss is in kilobytes, which is why it is divided by 1024 below.
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  (void)(*client)->Close();

  // The pipeline packs the unpacked directory given as argv[2], not the bundle. shellWord quotes
  // the path and the password, and the remote side removes and recreates the stage before tar
  // unpacks into it.
  std::string ssh = "tar -czf - -C " + simtest::shellWord(argv[2]) + " . | sshpass -p " +
                    simtest::shellWord(sim.password()) +
                    " ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR root@" + addr +
                    " 'set -e; rm -rf " + stage + "; mkdir -p " + stage + "; cd " + stage +
                    " && tar -xzf - --no-same-owner'";
  t0 = steady_clock::now();
  // A nonzero rc does not stop the program; the report just marks the OpenSSH time "(failed)".
  simtest::runHost(ssh + " 2>&1", &rc);
  double theirs = duration<double>(steady_clock::now() - t0).count();
  std::string check2 = sim.exec("echo $(du -sk " + stage + " | cut -f1) KB, $(ls " + stage + " | wc -l) files");

  std::printf("android upload of %d files, %.0f MB, link shaped to 320 Mbit/s (~40 MB/s)\n",
              static_cast<int>(files.size()), static_cast<double>(bytes) / 1e6);
  // A ratio below 1 means our upload was faster.
  std::printf("ours (tar.gz stream over libssh): %.2fs   tar -czf | ssh (OpenSSH): %.2fs%s   ratio %.2f (goal <= 0.7)\n",
              ours, theirs, rc == 0 ? "" : " (failed)", ours / theirs);
  std::printf("peak RSS of ours: %ld MB (goal <= 64 MB)\n", ru.ru_maxrss / 1024);
  std::printf("staging folder after ours: %safter ssh: %s", check.c_str(), check2.c_str());
  return 0;
}
