// Files as the Windows build writes them: UTF-8 names that reach the disk as the
// same characters, bytes unchanged (no text mode), replacing an existing file,
// handles not inherited, and local time.
#include <gtest/gtest.h>

#include <windows.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "platform/files.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Files, Utf8NamesBinaryWritesAndReplace) {
  fs::path dir = testutil::makeTempDir("veyra-files-");
  const std::string base = platform::u8string(dir);
  const std::string name = base + "/日志-é.txt";  // UTF-8 in the program
  const std::string bytes = "a\nb\r\nc\x1a" "d";
  int fd = platform::openFile(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << errno;
  ASSERT_EQ(::write(fd, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
  EXPECT_EQ(platform::syncFile(fd), 0);
  ::close(fd);

  // The same characters on the disk, seen through the wide API.
  fs::path wide = dir / fs::path(L"日志-é.txt");
  ASSERT_TRUE(fs::exists(wide));
  EXPECT_EQ(readAll(wide), bytes);

  // Replacing an existing file works where rename would refuse.
  const std::string other = base + "/新.txt";
  fd = platform::openFile(other, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "new", 3), 3);
  ::close(fd);
  EXPECT_EQ(platform::replaceFile(other, name), 0);
  EXPECT_EQ(readAll(wide), "new");
  EXPECT_FALSE(fs::exists(dir / fs::path(L"新.txt")));
  EXPECT_NE(platform::replaceFile(base + "/missing", name), 0);

  // Children do not inherit the descriptor's handle.
  fd = platform::openFile(name, O_RDONLY);
  ASSERT_GE(fd, 0);
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  ::close(fd);

  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(Files, LocalTimeMatchesTheSystem) {
  // The same instant through the Win32 calendar: seconds since 1970 as a FILETIME.
  for (std::time_t t : {std::time_t(0), std::time_t(1781000000), std::time(nullptr)}) {
    std::tm tm = platform::localTime(t);
    ULARGE_INTEGER u;
    u.QuadPart = (static_cast<unsigned long long>(t) + 11644473600ULL) * 10000000ULL;
    FILETIME ft{u.LowPart, u.HighPart};
    SYSTEMTIME utc, local;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &utc));
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
    EXPECT_EQ(tm.tm_year + 1900, local.wYear) << t;
    EXPECT_EQ(tm.tm_mon + 1, local.wMonth) << t;
    EXPECT_EQ(tm.tm_mday, local.wDay) << t;
    EXPECT_EQ(tm.tm_hour, local.wHour) << t;
    EXPECT_EQ(tm.tm_min, local.wMinute) << t;
  }
}

}  // namespace
