// The upload stream (tar in gzip) and the pipe between the packing thread and the
// SSH upload, read back with the system's tar.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "android/upload.h"

namespace {

android::TarFile memFile(std::string name, std::string data, std::int64_t size = -1) {
  auto pos = std::make_shared<size_t>(0);
  auto bytes = std::make_shared<std::string>(std::move(data));
  std::int64_t n = size < 0 ? static_cast<std::int64_t>(bytes->size()) : size;
  return {std::move(name), n, [pos, bytes](char* buf, size_t cap) -> core::Result<size_t> {
            size_t k = std::min(cap, bytes->size() - *pos);
            std::copy_n(bytes->data() + *pos, k, buf);
            *pos += k;
            return k;
          }};
}

std::string runTar(const std::string& archive, const std::string& args) {
  std::string out;
  // Listings show times in UTC whatever the machine's zone.
  FILE* p = popen(("TZ=UTC tar " + args + " -f " + archive + " 2>&1").c_str(), "r");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(Upload, StreamIsGzipTarWithFlatEntriesInOrder) {
  std::string bytes;
  std::string big(3 * 1024 * 1024 + 17, 'x');  // more than one read buffer
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  auto st = android::writeTarGz([&](const char* d, size_t n) -> core::Status { bytes.append(d, n); return {}; },
                                {memFile("fitImage.ahab-android", "kernel"), memFile("modules.tar.gz", big),
                                 memFile("empty", "")},
                                1782950400);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8b);
  auto dir = std::filesystem::temp_directory_path() / ("veyra-upload-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "x");
  std::string archive = (dir / "a.tgz").string();
  std::ofstream(archive, std::ios::binary) << bytes;
  EXPECT_EQ(runTar(archive, "--numeric-owner --full-time -tvz"),
            "-rw-r--r-- 0/0               6 2026-07-02 00:00:00 fitImage.ahab-android\n"
            "-rw-r--r-- 0/0         3145745 2026-07-02 00:00:00 modules.tar.gz\n"
            "-rw-r--r-- 0/0               0 2026-07-02 00:00:00 empty\n")
      ;
  EXPECT_EQ(runTar(archive, "-tvz").find("root"), std::string::npos);
  runTar(archive, "-xz -C " + (dir / "x").string());
  std::ifstream f(dir / "x" / "modules.tar.gz", std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(f)), {});
  EXPECT_TRUE(back == big);
  std::filesystem::remove_all(dir);
}

TEST(Upload, FileErrorsNameTheEntry) {
  auto sink = [](const char*, size_t) -> core::Status { return {}; };
  struct Case {
    android::TarFile file;
    std::string text;
  } cases[] = {
      {memFile("short", "abc", 5), "打包 short: 内容只有 3 字节, 清单写 5"},
      {memFile("long", "abcdef", 2), "打包 long: 内容比清单的 2 字节长"},
      {{"broken", 10, [](char*, size_t) -> core::Result<size_t> { return core::fail(core::Error("crc mismatch")); }},
       "打包 broken: crc mismatch"},
  };
  for (auto& c : cases) {
    auto st = android::writeTarGz(sink, {memFile("first", "ok"), c.file}, 0);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().text(), c.text);
  }
  // The sink's own failure comes back as it was (the upload ended).
  auto st = android::writeTarGz([](const char*, size_t) -> core::Status { return core::fail(core::Error("gone")); },
                                {memFile("a", std::string(1 << 20, 'a'))}, 0);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("gone"), std::string::npos) << st.error().text();
}

TEST(Upload, PipeCarriesBytesThenEndOrError) {
  android::BytePipe pipe(8);
  std::thread w([&] {
    EXPECT_TRUE(pipe.write("0123456789abcdef", 16));  // twice the capacity: waits for the reader
    pipe.closeWrite(core::Error("打包 x: broken"));
  });
  std::string got;
  char buf[5];
  for (;;) {
    auto n = pipe.read(buf, sizeof buf);
    if (!n) {
      EXPECT_EQ(n.error().text(), "打包 x: broken");
      break;
    }
    ASSERT_NE(*n, 0u);
    got.append(buf, *n);
  }
  w.join();
  EXPECT_EQ(got, "0123456789abcdef");

  android::BytePipe clean(4);
  clean.closeWrite();
  auto n = clean.read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  // A reader that gives up frees a writer blocked on a full pipe.
  android::BytePipe full(4);
  std::thread blocked([&] { EXPECT_FALSE(full.write("0123456789", 10)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  full.closeRead();
  blocked.join();
}

}  // namespace
