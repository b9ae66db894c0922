// The deployment's transfer against `tar -czf - | ssh root@tablet 'tar -xzf -'` with
// OpenSSH, on the same files and the same link: a simulated tablet whose host link
// is shaped to about 40 MB/s. The payload is a realistic mix: incompressible
// members (as fonts, images and archives are), real shared libraries and real text
// files of this machine. Prints both times, the ratio and our peak RSS.
// Needs root. Usage: deploy_bench [MB] [MBIT]   (defaults: 135 MB, 320 Mbit/s)
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "bundle/bundle.h"
#include "core/text.h"
#include "deploy/deploy.h"
#include "sim_tablet.h"
#include "sshx/client.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// The loop ends once a read fails. The last, partial read still contributes its gcount() bytes,
// and a final zero-length update changes nothing.
std::string sha256File(const fs::path& p) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  std::ifstream f(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(c, buf.data(), static_cast<size_t>(f.gcount()));
  }
  unsigned char d[32];
  unsigned n = 0;
  EVP_DigestFinal_ex(c, d, &n);
  EVP_MD_CTX_free(c);
  std::string out;
  char hx[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(hx, sizeof hx, "%02x", d[i]);
    out += hx;
  }
  return out;
}

// Real files of this machine under root whose names end in one of exts, up to budget bytes.
std::vector<fs::path> pick(const fs::path& root, std::vector<std::string> exts, std::uintmax_t budget) {
  std::vector<fs::path> out;
  std::uintmax_t total = 0;
  std::error_code ec;
  // skip_permission_denied and the error_code overloads keep unreadable directories from throwing.
  // The walk stops once total reaches the budget, so it can overshoot by at most one file of up to
  // 8 MiB.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator() && total < budget; it.increment(ec)) {
    if (ec || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::string name = it->path().filename().string();
    bool match = false;
    // A name matches on a suffix, or on the extension followed by a dot anywhere, so a versioned
    // "libfoo.so.1.2" counts as ".so".
    for (const auto& e : exts) match = match || name.ends_with(e) || name.find(e + ".") != std::string::npos;
    auto size = it->file_size(ec);
    // Files under 4096 bytes or over 8 MiB are skipped, which keeps the mix to mid-sized files.
    if (!match || ec || size < 4096 || size > (8u << 20)) continue;
    out.push_back(it->path());
    total += size;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Both arguments are optional: megabytes of payload, then the link rate in Mbit/s, kept as text
  // for the tc command.
  const std::uintmax_t mb = argc > 1 ? std::stoul(argv[1]) : 135;
  const std::string mbit = argc > 2 ? argv[2] : "320";
  if (geteuid() != 0 || !simtest::SimTablet::unavailable().empty()) {
    std::fprintf(stderr, "deploy_bench: needs root and the simulated tablet\n");
    return 2;
  }
  char tmpl[] = "/var/tmp/veyra-deploybench-XXXXXX";
  fs::path work = mkdtemp(tmpl);
  setenv("HOME", work.c_str(), 1);
  fs::path stage = work / "stage";
  fs::create_directories(stage);

  // The payload: a third incompressible, the rest real libraries and text.
  std::uintmax_t budget = mb << 20;
  std::vector<std::pair<std::string, fs::path>> members;  // member name, file
  std::mt19937_64 rng(42);
  // With the default 135 MB, the budget is 141,557,760 bytes and the random part is 35% of it,
  // 49,545,216 bytes.
  std::uintmax_t noise = budget * 35 / 100;
  for (int i = 0; noise > 0; ++i) {
    // Each random file holds between 1 MiB and just under 4 MiB, and the last is clipped to what
    // remains. Because n never exceeds noise, noise reaches exactly zero. The fixed seed 42 gives
    // the same payload on every run.
    std::uintmax_t n = std::min<std::uintmax_t>(noise, (1u << 20) + (rng() % (3u << 20)));
    fs::path p = stage / ("media" + std::to_string(i) + ".woff2");
    std::ofstream f(p, std::ios::binary);
    // The buffer is rounded up to whole 64-bit words, but only n bytes are written.
    std::vector<std::uint64_t> buf(n / 8 + 1);
    for (auto& w : buf) w = rng();
    f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    members.push_back({"assets/" + p.filename().string(), p});
    noise -= n;
  }
  // Libraries get another 35% of the budget. The member count is put in front of each name so two
  // files with one filename stay distinct in the zip and in the tree.
  for (const auto& p : pick("/usr/lib/x86_64-linux-gnu", {".so"}, budget * 35 / 100))
    members.push_back({"dist/lib/" + std::to_string(members.size()) + "-" + p.filename().string(), p});
  std::uintmax_t text = budget * 30 / 100;
  // The 30% text budget is shared across three roots: each root gets what the earlier ones left.
  for (const char* root : {"/usr/lib/python3", "/usr/include", "/usr/share"}) {
    std::uintmax_t got = 0;
    for (const auto& p : pick(root, {".py", ".h", ".pm", ".txt", ".html", ".js", ".css", ".xml"}, text)) {
      members.push_back({"veyra/apps/text/" + std::to_string(members.size()) + "-" + p.filename().string(), p});
      got += fs::file_size(p);
    }
    // pick can overshoot, so min keeps the unsigned remainder from wrapping below zero.
    text -= std::min(text, got);
  }

  nlohmann::json files = nlohmann::json::object();
  std::uintmax_t total = 0;
  for (const auto& [name, p] : members) {
    files[name] = {{"size", fs::file_size(p)}, {"sha256", sha256File(p)}};
    total += fs::file_size(p);
  }
  std::string manifest = nlohmann::json{{"component", "veyra"}, {"version", "bench"}, {"files", files}}.dump();
  fs::path zipPath = work / "bench.zip";
  int err = 0;
  zip_t* z = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  zip_file_add(z, "manifest.json", zip_source_buffer(z, manifest.data(), manifest.size(), 0), 0);
  // With start 0 and length -1, zip_source_file takes each whole file, and libzip reads it at
  // zip_close.
  for (const auto& [name, p] : members) zip_file_add(z, name.c_str(), zip_source_file(z, p.c_str(), 0, -1), 0);
  if (zip_close(z) != 0) {
    std::fprintf(stderr, "deploy_bench: cannot write the bundle\n");
    return 1;
  }
  // The same tree for tar: member names as paths (hard links, no copies).
  fs::path tree = work / "tree";
  // Hard links give tar the same bytes without copying. When linking fails, the file is copied
  // instead.
  for (const auto& [name, p] : members) {
    fs::create_directories((tree / name).parent_path());
    std::error_code ec;
    fs::create_hard_link(p, tree / name, ec);
    if (ec) fs::copy_file(p, tree / name);
  }
  std::printf("payload: %zu files, %.1f MB (35%% incompressible, 35%% libraries, 30%% text)\n", members.size(),
              static_cast<double>(total) / 1e6);

  simtest::SimTablet sim;
  if (auto why = sim.start("dbench" + std::to_string(getpid() % 1000), "--profile rmppm --home-mb 2048"); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  std::string netns = sim.value("netns");
  // The host interface name is the part of the namespace name before its first '-', followed by
  // "h".
  std::string hostIf = netns.substr(0, netns.find('-')) + "h";
  std::string shape = "tc qdisc replace dev " + hostIf + " root tbf rate " + mbit + "mbit burst 256kb latency 50ms";
  // A failure to shape is only reported; the measurement still runs on the unshaped link.
  if (system(shape.c_str()) != 0) std::fprintf(stderr, "deploy_bench: could not shape %s\n", hostIf.c_str());
  std::printf("link: %s shaped to %s Mbit/s (%.0f MB/s) toward the tablet\n", hostIf.c_str(), mbit.c_str(),
              std::stod(mbit) / 8);

  // OpenSSH: a key of its own in the tablet's authorized_keys.
  std::string key = (work / "id_ed25519").string();
  // The key has an empty passphrase. Its public half is appended to the tablet's authorized_keys,
  // so the OpenSSH run logs in without a password.
  simtest::runHost("ssh-keygen -q -t ed25519 -N '' -f " + key);
  std::ifstream pubf(key + ".pub");
  std::string pub((std::istreambuf_iterator<char>(pubf)), {});
  sim.exec("mkdir -p /home/root/.ssh && echo " + simtest::shellWord(pub) + " >> /home/root/.ssh/authorized_keys");
  std::string sshOpts = " -i " + key + " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR ";

  auto bundle = bundle::Bundle::Open(zipPath.string(), false);
  if (!bundle) {
    std::fprintf(stderr, "deploy_bench: %s\n", bundle.error().text().c_str());
    return 1;
  }
  std::vector<deploy::FileEntry> entries;
  for (const auto& [name, p] : members)
    entries.push_back({"/home/root/bench-ours/" + name, name, 0644, static_cast<std::int64_t>(fs::file_size(p))});
  // Entries are ordered by device path before the transfer.
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.Device < b.Device; });

  auto client = sshx::Client::Dial(core::Context::background(), sim.addr(), sim.password());
  if (!client) {
    std::fprintf(stderr, "deploy_bench: %s\n", client.error().text().c_str());
    return 1;
  }
  struct Variant {
    const char* name;
    deploy::TarOptions opts;
  } variants[] = {{"ours (stored blocks for incompressible members)", {}},
                  {"ours (every member deflated)", {.storeIncompressible = false}}};
  std::vector<double> ours;
  for (const auto& v : variants) {
    // The target is removed before each variant, so every transfer writes into an empty tree and
    // du measures that run alone.
    sim.exec("rm -rf /home/root/bench-ours");
    auto t0 = steady_clock::now();
    auto secs = deploy::Transfer(core::Context::background(), **client, **bundle, entries, v.opts);
    double s = duration<double>(steady_clock::now() - t0).count();
    if (!secs) {
      std::fprintf(stderr, "deploy_bench: %s\n", secs.error().text().c_str());
      return 1;
    }
    std::string check = sim.exec("du -sk /home/root/bench-ours | cut -f1");
    std::printf("%-50s %6.2f s  (%s kB on the tablet)\n", v.name, s, std::string(core::trimSpace(check)).c_str());
    ours.push_back(s);
  }
  // This rusage is taken after both of our runs and before the OpenSSH pipeline.
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);

  sim.exec("rm -rf /home/root/bench-ssh && mkdir -p /home/root/bench-ssh");
  auto t0 = steady_clock::now();
  // The timed span covers compressing, sending and unpacking on the tablet, since they run as one
  // pipeline. Its exit status is printed, not checked.
  int rc = system(("tar -czhf - -C " + tree.string() + " . | ssh" + sshOpts + "root@" + sim.addr() +
                   " 'cd /home/root/bench-ssh && tar -xzf -'")
                      .c_str());
  double ssh = duration<double>(steady_clock::now() - t0).count();
  std::string check = sim.exec("du -sk /home/root/bench-ssh | cut -f1");
  std::printf("%-50s %6.2f s  (%s kB on the tablet, exit %d)\n", "tar -czf - | ssh 'tar -xzf -' (OpenSSH)", ssh,
              std::string(core::trimSpace(check)).c_str(), rc);
  // ours[0] and ours[1] follow the order of variants: stored blocks first, then all deflated.
  std::printf("ratio ours/ssh: %.2f (stored blocks), %.2f (all deflated); goal <= 0.70\n", ours[0] / ssh,
              ours[1] / ssh);
  std::printf("peak RSS of the program: %.1f MB (goal <= 64 MB)\n", static_cast<double>(ru.ru_maxrss) / 1024);
  (*client)->Close();
  fs::remove_all(work);
  return 0;
}
