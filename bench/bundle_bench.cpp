// Bundle verification and download, measured against the standard tools.
//   bundle_bench make OUT.zip MEMBER_FILE [PARTS]  zip MEMBER_FILE (stored) with its manifest,
//                                            cut into PARTS members (default 1)
//   bundle_bench verify BUNDLE.zip           open and verify, as App does
//   bundle_bench download URL CA CACHE_DIR   App::DownloadBundle: fetch and verify
//   bundle_bench fetch URL CA OUT            netx alone, body to OUT
//   bundle_bench sha MEGABYTES               SHA-256 of that much memory on one thread
// Each mode prints "seconds=<s> cpu=<s> maxrss_kb=<k>" for run_bundle_bench.sh
// (cpu: user and system time of all the process's threads).
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <fstream>
#include <string>

#include "app/app.h"
#include "bundle/bundle.h"
#include "netx/netx.h"

namespace {

// Drops every emitted event and answers every dialog and file chooser with an empty result. This
// lets App run DownloadBundle here without any user interface.
class NullShell : public app::Shell {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  core::Result<std::string> question(const app::QuestionDialog&) override { return std::string(); }
  core::Result<std::string> openFile(const std::string&, const std::vector<app::FileFilter>&) override { return std::string(); }
  core::Result<std::vector<std::string>> openFiles(const std::string&, const std::vector<app::FileFilter>&) override {
    return std::vector<std::string>{};
  }
  core::Status openFolder(const std::string&) override { return {}; }
};

// Turns wall time since t0 and this process's rusage into the one line the script parses, and
// returns the exit code: 0 on success, else 1 with the error on stderr. ru_maxrss is printed as
// the kernel gives it, in kilobytes on Linux.
int report(std::chrono::steady_clock::time_point t0, bool ok, const std::string& err) {
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Seconds and microseconds are summed separately, so the microsecond sum may pass one million.
  // For example, 0.7 s of user time plus 0.6 s of system time gives 1,300,000 µs, and dividing by
  // 1e6 still yields 1.3.
  double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("seconds=%.3f cpu=%.3f maxrss_kb=%ld\n", s, cpu, ru.ru_maxrss);
  if (!ok) std::fprintf(stderr, "error: %s\n", err.c_str());
  return ok ? 0 : 1;
}

// Hashes in 1 MiB chunks. On the last, partial chunk, read() fails but gcount() is positive, so
// the tail is still hashed: a 2.5 MiB file gets updates of 1, 1 and 0.5 MiB. The byte count is
// returned through size.
std::string sha256File(const char* path, long long* size) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::string buf(1 << 20, '\0');
  *size = 0;
  while (in.read(buf.data(), buf.size()) || in.gcount() > 0) {
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(in.gcount()));
    *size += in.gcount();
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(md, d, &n);
  EVP_MD_CTX_free(md);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", d[i]);
    hex += two;
  }
  return hex;
}

int make(const char* out, const char* member, int parts) {
  // Only the size is wanted here; the digest is thrown away.
  long long size = 0;
  (void)sha256File(member, &size);
  std::ifstream in(member, std::ios::binary);
  std::string files;
  std::vector<std::string> names, contents;
  for (int p = 0; p < parts; ++p) {
    // Integer division spreads the remainder over the parts. With size 10 and 3 parts the ranges
    // are [0,3), [3,6) and [6,10). The parts are read one after another from the same stream, so
    // they must be produced in this order.
    long long from = size * p / parts, to = size * (p + 1) / parts;
    std::string part(static_cast<size_t>(to - from), '\0');
    in.read(part.data(), static_cast<std::streamsize>(part.size()));
    // A single part keeps the usual member name; split bundles name their parts by index.
    std::string name = parts == 1 ? "android/android-system.tar.gz" : "android/part-" + std::to_string(p);
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(part.data(), part.size(), d, &n, EVP_sha256(), nullptr);
    char hex[3];
    std::string digest;
    for (unsigned i = 0; i < n; ++i) {
      std::snprintf(hex, sizeof hex, "%02x", d[i]);
      digest += hex;
    }
    // The JSON is assembled by hand, with a comma put before every entry except the first.
    files += (files.empty() ? "" : ",") + ("\"" + name + "\":{\"size\":" + std::to_string(part.size()) +
                                          ",\"sha256\":\"" + digest + "\"}");
    names.push_back(name);
    contents.push_back(std::move(part));
  }
  std::string manifest = R"({"component":"android-rmppm","version":"v1.0.0","created":"bench","files":{)" + files + "}}";
  int err = 0;
  zip_t* z = zip_open(out, ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return 1;
  for (size_t p = 0; p < names.size(); ++p) {
    zip_int64_t i =
        zip_file_add(z, names[p].c_str(), zip_source_buffer(z, contents[p].data(), contents[p].size(), 0), 0);
    // Each data member is stored uncompressed. The manifest added below keeps libzip's default
    // compression.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  }
  zip_file_add(z, "manifest.json", zip_source_buffer(z, manifest.data(), manifest.size(), 0), 0);
  return zip_close(z) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // t0 is taken before the mode runs, so the verify and download times include opening the bundle.
  std::string mode = argc > 1 ? argv[1] : "";
  auto t0 = std::chrono::steady_clock::now();
  if (mode == "make" && (argc == 4 || argc == 5)) return make(argv[2], argv[3], argc == 5 ? std::atoi(argv[4]) : 1);
  if (mode == "sha" && argc == 3) {
    // Fills a buffer of N MiB with one repeated byte. t0 is reset after the allocation, so only
    // the hashing is timed.
    std::string buf(static_cast<size_t>(std::atoi(argv[2])) << 20, '\x5a');
    t0 = std::chrono::steady_clock::now();
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(buf.data(), buf.size(), d, &n, EVP_sha256(), nullptr);
    return report(t0, true, "");
  }
  if (mode == "verify" && argc == 3) {
    auto b = bundle::Bundle::Open(argv[2], true);
    return report(t0, b.has_value(), b ? "" : b.error().text());
  }
  if (mode == "download" && argc == 5) {
    NullShell shell;
    app::Options o;
    o.baseDir = argv[4];
    // The download cache and the base folder are the same directory given on the command line.
    o.cacheDir = argv[4];
    o.caFile = argv[3];
    app::App a(shell, o);
    auto r = a.DownloadBundle({argv[2]}, "");
    return report(t0, r.has_value(), r ? "" : r.error().text());
  }
  if (mode == "fetch" && argc == 5) {
    auto c = netx::Client::make("", {.caFile = argv[3]});
    int fd = ::open(argv[4], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Each body chunk goes straight to the file. The callback answers whether the whole chunk was
    // written.
    auto h = c->get(core::Context::background(), argv[2], {}, [&](std::string_view ch) -> core::Result<bool> {
      return ::write(fd, ch.data(), ch.size()) == static_cast<ssize_t>(ch.size());
    });
    ::close(fd);
    return report(t0, h.has_value(), h ? "" : h.error().text());
  }
  std::fprintf(stderr, "usage: bundle_bench make|verify|download|fetch ...\n");
  return 2;
}
