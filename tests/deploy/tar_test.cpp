// The deployment's tar stream: layout (directories once and outermost first, names,
// modes, owners, one time), one gzip stream that tar -xzf reads, incompressible
// members stored, packing errors; and the pipe between packer and upload.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "bundle/bundle.h"
#include "deploy/deploy.h"
#include "gzip_stream.h"
#include "i18n/i18n.h"
#include "zipmaker.h"

namespace fs = std::filesystem;
using bundletest::Member;

namespace {

using tartest::oneGzipStream;

struct Entry {
  std::string name;
  int type;
  int perm;
  std::int64_t size, uid, gid, mtime;
  bool hasUname;
  std::string data;
};

std::vector<Entry> readTarGz(const std::string& gz) {
  std::vector<Entry> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, gz.data(), gz.size()), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname_utf8(e);
    Entry x{name ? name : "(no name)", static_cast<int>(archive_entry_filetype(e)),
            static_cast<int>(archive_entry_perm(e)), archive_entry_size(e), archive_entry_uid(e),
            archive_entry_gid(e), archive_entry_mtime(e),
            archive_entry_uname(e) && *archive_entry_uname(e), {}};
    char buf[65536];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) x.data.append(buf, static_cast<size_t>(n));
    out.push_back(std::move(x));
  }
  archive_read_free(a);
  return out;
}

class TarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::Set("en");
    dir_ = fs::temp_directory_path() / ("veyra-tar-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    b_.reset();
    fs::remove_all(dir_);
    i18n::Set("zh");
  }
  // sizes: manifest sizes that differ from the content, by member name.
  bundle::Bundle& make(const std::vector<Member>& ms, const std::map<std::string, std::int64_t>& sizes = {}) {
    auto man = bundletest::manifestFor(ms);
    for (const auto& [n, s] : sizes) man["files"][n]["size"] = s;
    auto all = ms;
    all.push_back({"manifest.json", man.dump()});
    bundletest::writeZip((dir_ / "b.zip").string(), all);
    auto b = bundle::Bundle::Open((dir_ / "b.zip").string(), false);
    EXPECT_TRUE(b.has_value());
    b_ = *b;
    return *b_;
  }
  core::Status pack(bundle::Bundle& b, const std::vector<deploy::FileEntry>& files, std::string& out,
                    deploy::TarOptions o = {}) {
    return deploy::writeTar(
        [&](const char* d, std::size_t n) -> core::Status {
          out.append(d, n);
          return {};
        },
        b, files, o);
  }
  fs::path dir_;
  std::shared_ptr<bundle::Bundle> b_;
};

TEST_F(TarTest, DirectoriesOnceOutermostFirstThenFiles) {
  auto& b = make({{"a", "alpha"}, {"b", "bravo!"}, {"c", "c"}});
  std::vector<deploy::FileEntry> files = {
      {"/home/root/tovikan/bin/ime-server", "a", 0755, 5},
      {"/home/root/tovikan/bin/qmd-tool", "b", 0755, 6},
      {"/home/root/tovikan/static/x.qm", "c", 0644, 1},
      {"/usr/share/remarkable/xochitl/translations/reMarkable_ko.qm", "a", 0644, 5},
  };
  std::string gz;
  ASSERT_TRUE(pack(b, files, gz, {.mtime = 1782950400}));
  EXPECT_TRUE(oneGzipStream(gz));
  auto got = readTarGz(gz);
  std::vector<std::string> names;
  for (const auto& e : got) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "./home/", "./home/root/", "./home/root/tovikan/", "./home/root/tovikan/bin/",
                       "./home/root/tovikan/bin/ime-server", "./home/root/tovikan/bin/qmd-tool",
                       "./home/root/tovikan/static/", "./home/root/tovikan/static/x.qm", "./usr/", "./usr/share/",
                       "./usr/share/remarkable/", "./usr/share/remarkable/xochitl/",
                       "./usr/share/remarkable/xochitl/translations/",
                       "./usr/share/remarkable/xochitl/translations/reMarkable_ko.qm"}));
  for (const auto& e : got) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.uid, 0);
    EXPECT_EQ(e.gid, 0);
    EXPECT_FALSE(e.hasUname);
    EXPECT_EQ(e.mtime, 1782950400);
    if (e.name.ends_with("/")) {
      EXPECT_EQ(e.type, AE_IFDIR);
      EXPECT_EQ(e.perm, 0755);
      EXPECT_EQ(e.size, 0);
    } else {
      EXPECT_EQ(e.type, AE_IFREG);
    }
  }
  EXPECT_EQ(got[4].perm, 0755);
  EXPECT_EQ(got[4].data, "alpha");
  EXPECT_EQ(got[7].perm, 0644);
  EXPECT_EQ(got[13].data, "alpha");
}

// /tmp is the tablet's shared sticky folder: an entry for it would make GNU tar
// set it to 0755 on unpacking.
TEST_F(TarTest, NoEntryForTheSharedTmpFolder) {
  auto& b = make({{"a", "unit"}});
  std::vector<deploy::FileEntry> files = {{"/tmp/tovikan-systemd-staging/slatehaven.service", "a", 0644, 4}};
  std::string gz;
  ASSERT_TRUE(pack(b, files, gz, {.mtime = 1782950400}));
  std::vector<std::string> names;
  for (const auto& e : readTarGz(gz)) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"./tmp/tovikan-systemd-staging/",
                                             "./tmp/tovikan-systemd-staging/slatehaven.service"}));
}

// Empty and "." segments are the same folder to the file system: they are left out,
// so /tmp spelt "/tmp//" or "/./tmp" gets no entry either, and a long name keeps its
// form through the split between the ustar prefix and name fields.
TEST_F(TarTest, DevicePathsAreWrittenAsTheFileSystemReadsThem) {
  auto& b = make({{"a", "unit"}});
  std::string longDir = "/home/root/" + std::string(90, 'd') + "//" + std::string(60, 'e');
  std::vector<deploy::FileEntry> files = {{"/tmp//staging/./a.service", "a", 0644, 4},
                                          {"/./tmp/b", "a", 0644, 4},
                                          {longDir + "/./c", "a", 0644, 4}};
  std::string gz;
  ASSERT_TRUE(pack(b, files, gz, {.mtime = 1782950400}));
  std::vector<std::string> names;
  for (const auto& e : readTarGz(gz)) names.push_back(e.name);
  std::string longFs = "./home/root/" + std::string(90, 'd') + "/" + std::string(60, 'e');
  EXPECT_EQ(names, (std::vector<std::string>{"./tmp/staging/", "./tmp/staging/a.service", "./tmp/b", "./home/",
                                             "./home/root/", "./home/root/" + std::string(90, 'd') + "/",
                                             longFs + "/", longFs + "/c"}));
}

TEST_F(TarTest, StreamTimeIsThePackingMoment) {
  auto& b = make({{"a", "x"}});
  std::string gz;
  auto before = std::time(nullptr);
  ASSERT_TRUE(pack(b, {{"/a/b", "a", 0644, 1}, {"/a/c", "a", 0644, 1}}, gz));
  auto got = readTarGz(gz);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_GE(got[0].mtime, before);
  EXPECT_LE(got[0].mtime, std::time(nullptr));
  for (const auto& e : got) EXPECT_EQ(e.mtime, got[0].mtime);
}

TEST_F(TarTest, LongNamesAndIncompressibleMembersRoundTripThroughGnuTar) {
  std::mt19937 rng(7);
  std::string noise(3 << 20, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  std::string text;
  while (text.size() < (3u << 20)) text += "Environment=\"LD_PRELOAD=/home/root/tovikan/active/xovi.so\"\n";
  std::string longName = "/home/root/tovikan/veyra/apps/" + std::string(120, 'n') + "/bin/" + std::string(80, 'f');
  auto& b = make({{"noise", noise, true}, {"text", text}});
  std::vector<deploy::FileEntry> files = {{longName, "text", 0755, static_cast<std::int64_t>(text.size())},
                                          {"/x/noise.ttf", "noise", 0644, static_cast<std::int64_t>(noise.size())},
                                          {"/x/text", "text", 0644, static_cast<std::int64_t>(text.size())}};
  std::string stored, deflated;
  ASSERT_TRUE(pack(b, files, stored));
  ASSERT_TRUE(pack(b, files, deflated, {.storeIncompressible = false}));
  // Stored noise costs its size plus block headers; text still shrinks a lot.
  EXPECT_LT(stored.size(), noise.size() + noise.size() / 100 + text.size() / 10);
  EXPECT_TRUE(oneGzipStream(stored));

  // The tablet's own tar reads it at /.
  fs::path root = dir_ / "root";
  fs::create_directories(root);
  std::ofstream(dir_ / "s.tgz", std::ios::binary) << stored;
  std::string cmd = "tar -xzf " + (dir_ / "s.tgz").string() + " -C " + root.string() +
                    " --no-same-owner --no-same-permissions 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0);
  auto slurp = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  EXPECT_EQ(slurp(root / longName.substr(1)), text);
  EXPECT_EQ(slurp(root / "x/noise.ttf"), noise);
  EXPECT_TRUE((fs::status(root / longName.substr(1)).permissions() & fs::perms::owner_exec) != fs::perms::none);
}

TEST_F(TarTest, MemberShorterOrLongerThanManifestFailsPacking) {
  auto& b = make({{"short", "abc"}, {"long", "abcdefgh"}}, {{"short", 10}, {"long", 4}});
  std::string gz;
  auto st = pack(b, {{"/a/short", "short", 0644, 10}}, gz);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "packing short: size 3 does not match manifest 10");
  gz.clear();
  st = pack(b, {{"/a/long", "long", 0644, 4}}, gz);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("packing long: ")) << st.error().text();
  gz.clear();
  st = pack(b, {{"/a/none", "missing", 0644, 4}}, gz);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("packing missing: ")) << st.error().text();
}

// A device path with a byte above ASCII is refused with the name shown, where
// libarchive (in the C locale) kept no name for it and crashed writing the header;
// so is a path that names a folder, which every tar reads as a folder.
TEST_F(TarTest, DevicePathsMustBeAsciiFileNames) {
  auto& b = make({{"a", "alpha"}});
  struct Case {
    std::string device, want;
  } cases[] = {
      {"/home/root/\xe4\xb8\xad\xe6\x96\x87/x.qm", "device paths must be ASCII: ./home/root/\xe4\xb8\xad\xe6\x96\x87/"},
      {"/home/root/x\xca.qm", "device paths must be ASCII: ./home/root/x\xEF\xBF\xBD.qm"},
      {"/ho\xcame/root/x.qm", "device paths must be ASCII: ./ho\xEF\xBF\xBDme/"},
      {"/home/root/dist/", "packing a: /home/root/dist/ is not a file path"},
      {"/", "packing a: / is not a file path"},
  };
  for (const auto& c : cases) {
    std::string gz;
    auto st = pack(b, {{c.device, "a", 0644, 5}}, gz);
    ASSERT_FALSE(st) << c.device;
    EXPECT_EQ(st.error().text(), c.want);
  }
}

TEST_F(TarTest, SinkErrorStopsThePacker) {
  auto& b = make({{"a", std::string(1 << 20, 'a')}});
  int calls = 0;
  auto st = deploy::writeTar(
      [&](const char*, std::size_t) -> core::Status {
        ++calls;
        return core::fail(core::Error("upload gone"));
      },
      b, {{"/a", "a", 0644, 1 << 20}, {"/b", "a", 0644, 1 << 20}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "upload gone");
  EXPECT_EQ(calls, 1);
}

TEST(Pipe, CarriesBytesInOrderThroughASmallBuffer) {
  deploy::Pipe p(7);
  std::string sent;
  for (int i = 0; i < 5000; ++i) sent += static_cast<char>('a' + i % 26);
  std::thread w([&] {
    for (size_t at = 0; at < sent.size(); at += 13) ASSERT_TRUE(p.write(sent.data() + at, std::min<size_t>(13, sent.size() - at)));
    p.closeWrite({});
  });
  std::string got;
  char buf[5];
  for (;;) {
    auto n = p.read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  w.join();
  EXPECT_EQ(got, sent);
}

TEST(Pipe, EitherEndClosingUnblocksTheOther) {
  {
    deploy::Pipe p(4);
    std::thread w([&] {
      auto st = p.write("0123456789", 10);  // blocks: nobody reads
      EXPECT_FALSE(st);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.closeRead();
    w.join();
  }
  {
    deploy::Pipe p(4);
    core::Result<std::size_t> r = 0;
    std::thread rd([&] {
      char buf[4];
      r = p.read(buf, 4);  // blocks: nothing written
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Bytes already buffered are dropped: the upload must end now, with the error.
    p.closeWrite(core::fail(core::Error("packing x: size 1 does not match manifest 2")));
    rd.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "packing x: size 1 does not match manifest 2");
  }
}

}  // namespace

// The bytes the inflater can give back from a gzip stream's beginning (each block
// of ours ends with a sync flush, so a prefix of whole blocks decodes).
static std::size_t inflatedSize(const std::string& gz) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::vector<char> out(1 << 20);
  std::size_t total = 0;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int r = inflate(&z, Z_SYNC_FLUSH);
    total += out.size() - z.avail_out;
    if (r != Z_OK || (z.avail_in == 0 && z.avail_out != 0)) break;
  }
  inflateEnd(&z);
  return total;
}

// A transfer's progress counts a file's bytes only once the compressed stream
// handed on holds them: never the input still inside the compressor, which on a
// slow link would show most of a small install as sent before it left.
TEST_F(TarTest, FileBytesCountOnlyOnceTheStreamHoldsThem) {
  const std::size_t big = 6 << 20, text = 3 << 20;
  std::string noise(big, '\0');
  std::mt19937 rng(7);
  for (auto& c : noise) c = static_cast<char>(rng());
  std::string words;
  while (words.size() < text) words += "the quick brown fox jumps over the lazy dog ";
  words.resize(text);
  auto& b = make({{"big", noise}, {"text", words}});
  std::vector<deploy::FileEntry> files = {{"/x/big.bin", "big", 0644, static_cast<std::int64_t>(big)},
                                          {"/x/text.txt", "text", 0644, static_cast<std::int64_t>(text)}};
  // Layout of this stream: "./x/" and the first file's header, its data, the
  // second header, its data (short names: no extended headers).
  auto fileBytesIn = [&](std::size_t tarBytes) {
    auto clamp = [](std::int64_t v, std::int64_t hi) { return std::max<std::int64_t>(0, std::min(v, hi)); };
    auto t = static_cast<std::int64_t>(tarBytes);
    return clamp(t - 1024, big) + clamp(t - 1024 - static_cast<std::int64_t>(big) - 512, text);
  };
  std::string gz;
  std::int64_t counted = 0;
  int calls = 0;
  deploy::TarOptions o;
  o.counted = [&](std::size_t n) {
    ++calls;
    counted += static_cast<std::int64_t>(n);
    ASSERT_LE(counted, fileBytesIn(inflatedSize(gz))) << "counted ahead of the stream at call " << calls;
  };
  ASSERT_TRUE(pack(b, files, gz, o));
  EXPECT_EQ(counted, static_cast<std::int64_t>(big + text));
  EXPECT_GE(calls, 4);  // in steps as the stream grows, not all at the end
  auto got = readTarGz(gz);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].data, noise);
  EXPECT_EQ(got[2].data, words);
}

// The upload side counts file bytes once it has read past the point of the
// compressed stream where the packer marked them; the rest at the end.
TEST(UploadCounter, CountsWhatTheReaderPassed) {
  core::Clock::time_point now{};
  std::vector<std::int64_t> done;
  core::ProgressMeter meter(120, [&](const core::ProgressReport& r) { done.push_back(r.done); }, [&] {
    now += std::chrono::seconds(1);  // every count reports
    return now;
  });
  deploy::UploadCounter c(&meter);
  c.wrote(100);
  c.packed(50);  // file bytes 0..50 are within compressed bytes 0..100
  c.wrote(100);
  c.packed(60);  // 50..110 within 0..200
  c.wrote(10);
  c.packed(10);  // 110..120 within 0..210
  const std::vector<std::pair<std::size_t, std::vector<std::int64_t>>> steps = {
      {99, {}}, {1, {50}}, {50, {50}}, {50, {50, 110}}, {5, {50, 110}}};
  for (const auto& [read, want] : steps) {
    c.taken(read);
    EXPECT_EQ(done, want) << "after reading " << read;
  }
  c.finish();  // the stream's end arrived: all of it, once
  EXPECT_EQ(done, (std::vector<std::int64_t>{50, 110, 120}));
}
