// Bundle verification and download, measured against the standard tools.
//   bundle_bench make OUT.zip MEMBER_FILE   zip MEMBER_FILE (stored) with its manifest
//   bundle_bench verify BUNDLE.zip           open and verify, as App does
//   bundle_bench download URL CA CACHE_DIR   App::DownloadBundle: fetch, then verify
//   bundle_bench fetch URL CA OUT            netx alone, body to OUT
// Each mode prints "seconds=<s> maxrss_kb=<k>" for run_bundle_bench.sh.
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "app/app.h"
#include "bundle/bundle.h"
#include "netx/netx.h"

namespace {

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

long maxRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int report(std::chrono::steady_clock::time_point t0, bool ok, const std::string& err) {
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("seconds=%.3f maxrss_kb=%ld\n", s, maxRssKb());
  if (!ok) std::fprintf(stderr, "error: %s\n", err.c_str());
  return ok ? 0 : 1;
}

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

int make(const char* out, const char* member) {
  long long size = 0;
  std::string digest = sha256File(member, &size);
  std::string manifest = R"({"component":"android-rmppm","version":"v1.0.0","created":"bench","files":{"android/android-system.tar.gz":{"size":)" +
                         std::to_string(size) + R"(,"sha256":")" + digest + R"("}}})";
  int err = 0;
  zip_t* z = zip_open(out, ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return 1;
  zip_int64_t i = zip_file_add(z, "android/android-system.tar.gz", zip_source_file(z, member, 0, -1), 0);
  zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  zip_file_add(z, "manifest.json", zip_source_buffer(z, manifest.data(), manifest.size(), 0), 0);
  return zip_close(z) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  auto t0 = std::chrono::steady_clock::now();
  if (mode == "make" && argc == 4) return make(argv[2], argv[3]);
  if (mode == "verify" && argc == 3) {
    auto b = bundle::Bundle::Open(argv[2], true);
    return report(t0, b.has_value(), b ? "" : b.error().text());
  }
  if (mode == "download" && argc == 5) {
    NullShell shell;
    app::Options o;
    o.baseDir = argv[4];
    o.cacheDir = argv[4];
    o.caFile = argv[3];
    app::App a(shell, o);
    auto r = a.DownloadBundle({argv[2]}, "");
    return report(t0, r.has_value(), r ? "" : r.error().text());
  }
  if (mode == "fetch" && argc == 5) {
    auto c = netx::Client::make("", {.caFile = argv[3]});
    int fd = ::open(argv[4], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto h = c->get(core::Context::background(), argv[2], {}, [&](std::string_view ch) -> core::Result<bool> {
      return ::write(fd, ch.data(), ch.size()) == static_cast<ssize_t>(ch.size());
    });
    ::close(fd);
    return report(t0, h.has_value(), h ? "" : h.error().text());
  }
  std::fprintf(stderr, "usage: bundle_bench make|verify|download|fetch ...\n");
  return 2;
}
