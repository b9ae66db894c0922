// The deployment's tar writer: device paths (from manifest names) and modes go into
// tar headers that the tablet's tar unpacks at / as root.
#include <archive.h>
#include <archive_entry.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <random>
#include <set>

#include "bundle/bundle.h"
#include "deploy/deploy.h"
#include "fuzz.h"
#include "gzip_stream.h"
#include "zipmaker.h"

namespace {

using tartest::oneGzipStream;

struct Read {
  std::string name;
  unsigned type;
  int perm;
  std::string data;
};

// Every entry of the stream, or nullopt when the reader refuses it.
std::optional<std::vector<Read>> readBack(const std::string& gz) {
  std::vector<Read> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  bool ok = archive_read_open_memory(a, gz.data(), gz.size()) == ARCHIVE_OK;
  archive_entry* e = nullptr;
  int r = ARCHIVE_OK;
  while (ok && (r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname(e);
    Read x{name ? name : "", archive_entry_filetype(e), static_cast<int>(archive_entry_perm(e)), {}};
    char buf[16384];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) x.data.append(buf, static_cast<size_t>(n));
    if (n < 0) ok = false;
    out.push_back(std::move(x));
  }
  if (r != ARCHIVE_EOF) ok = false;
  archive_read_free(a);
  if (!ok) return std::nullopt;
  return out;
}

struct Fixture {
  std::string path;
  std::shared_ptr<bundle::Bundle> b;
  std::map<std::string, std::string> content;
};

// One bundle for every run: an empty member, short text, text that compresses, and
// noise over the sample size that is sent stored.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture x;
    std::mt19937 rng(1);
    std::string noise(6000, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    std::string text;
    while (text.size() < 9000) text += "Environment=LD_PRELOAD=/home/root/xovi.so\n";
    x.content = {{"empty", ""}, {"short", "hello"}, {"text", text}, {"noise", noise}};
    std::vector<bundletest::Member> ms;
    for (const auto& [n, c] : x.content) ms.push_back({n, c});
    ms.push_back({"manifest.json", bundletest::manifestFor(ms).dump()});
    x.path = fuzzTempFile("veyra-fuzz-tar");
    bundletest::writeZip(x.path, ms);
    auto b = bundle::Bundle::Open(x.path, false);
    if (!b) std::abort();
    x.b = *b;
    return x;
  }();
  return f;
}

// The path as the file system reads it (no empty or "." segments): what the
// writer puts in the stream.
std::string fsPath(const std::string& path) {
  std::string out;
  for (size_t i = 0; i < path.size();) {
    size_t end = std::min(path.find('/', i), path.size());
    std::string seg = path.substr(i, end - i);
    if (!seg.empty() && seg != ".") out += "/" + seg;
    i = end + 1;
  }
  if (!path.empty() && path.back() == '/') out += '/';
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& fx = fixture();
  FuzzedDataProvider in(data, size);
  static const char* const members[] = {"empty", "short", "text", "noise"};
  std::vector<deploy::FileEntry> files;
  bool trueSizes = true;
  size_t count = in.ConsumeIntegralInRange<size_t>(1, 5);
  for (size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    deploy::FileEntry f;
    // The plan puts a member's name (one that passed the bundle's name check)
    // under an absolute folder.
    std::string rel = in.ConsumeRandomLengthString(160);
    if (!bundle::safeMemberName(rel)) rel = "x";
    f.Device = "/" + rel;
    f.Source = members[in.ConsumeIntegralInRange<size_t>(0, 3)];
    f.Mode = in.ConsumeBool() ? in.ConsumeIntegral<std::int64_t>() : in.PickValueInArray({0644, 0755, 04755});
    f.Size = static_cast<std::int64_t>(fx.content.at(f.Source).size());
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
      f.Size = in.ConsumeIntegralInRange<std::int64_t>(-1, 20000);
      trueSizes = trueSizes && f.Size == static_cast<std::int64_t>(fx.content.at(f.Source).size());
    }
    files.push_back(std::move(f));
  }
  std::string gz;
  auto st = deploy::writeTar(
      [&](const char* d, std::size_t n) -> core::Status {
        gz.append(d, n);
        return {};
      },
      *fx.b, files, {.mtime = 1782950400, .level = 1});
  if (!st) {
    // A manifest size that lies is the only reason for a plan of true sizes to
    // fail; any message is text for the user.
    FUZZ_CHECK(!trueSizes || !st.error().text().empty());
    FUZZ_CHECK(isUtf8(st.error().text()));
    return 0;
  }
  FUZZ_CHECK(trueSizes);
  FUZZ_CHECK(oneGzipStream(gz));
  auto got = readBack(gz);
  FUZZ_CHECK(got.has_value());
  // Files in the order given, each with its name, mode bits and content; every
  // directory entry before anything inside it, and none twice.
  size_t next = 0;
  std::set<std::string> dirs;
  for (const auto& e : *got) {
    if (e.type == AE_IFDIR) {
      // Never the tablet's shared /tmp, however the name spells it.
      FUZZ_CHECK(e.name != "./tmp/");
      FUZZ_CHECK(dirs.insert(e.name).second);
      FUZZ_CHECK(e.perm == 0755);
      continue;
    }
    FUZZ_CHECK(e.type == AE_IFREG && next < files.size());
    const auto& f = files[next++];
    FUZZ_CHECK(e.name == "." + fsPath(f.Device));
    FUZZ_CHECK(e.perm == static_cast<int>(f.Mode & 07777));
    FUZZ_CHECK(e.data == fx.content.at(f.Source));
    for (size_t slash = e.name.find('/', 2); slash != std::string::npos; slash = e.name.find('/', slash + 1))
      if (e.name.substr(0, slash) != "./tmp") FUZZ_CHECK(dirs.contains(e.name.substr(0, slash + 1)));
  }
  FUZZ_CHECK(next == files.size());
  return 0;
}
