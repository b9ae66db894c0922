/*
 * Gives one set of file calls over the Windows runtime and POSIX, with paths passed as UTF-8. On
 * Windows paths are widened through std::filesystem, so non-ASCII names survive; elsewhere the
 * bytes go to the system unchanged. Failures come back as values: a descriptor or -1, or 0 or an
 * errno from replaceFile. setMode and removeFile report nothing.
 */
#include "platform/files.h"

#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#include <sys/stat.h>
#else
#include <sys/stat.h>
#endif

namespace platform {

// Building from char8_t makes the bytes read as UTF-8 whatever the code page.
std::filesystem::path u8path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string u8string(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

#ifdef _WIN32
int openFile(const std::string& path, int flags, int mode) {
  std::wstring w = u8path(path).wstring();
  // The C runtime knows only the owner's read and write bits.
  int pmode = _S_IREAD | ((mode & 0222) ? _S_IWRITE : 0);
  // _O_NOINHERIT matches O_CLOEXEC, and _O_BINARY stops newline translation.
  return ::_wopen(w.c_str(), flags | _O_BINARY | _O_NOINHERIT, pmode);
}

int syncFile(int fd) { return ::_commit(fd); }

// Does nothing here; the mode only matters when the file is opened.
void setMode(int, int) {}

// Replaces any existing target and returns only once the move is flushed. Win32 errors become
// errno values, and unlisted errors become EIO.
int replaceFile(const std::string& from, const std::string& to) {
  std::wstring f = u8path(from).wstring(), t = u8path(to).wstring();
  if (MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_DISK_FULL: return ENOSPC;
    default: return EIO;
  }
}

void removeFile(const std::string& path) { ::_wunlink(u8path(path).wstring().c_str()); }

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}
#else
int openFile(const std::string& path, int flags, int mode) {
  return ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
}

int syncFile(int fd) { return ::fsync(fd); }

// A failed chmod is ignored.
void setMode(int fd, int mode) { (void)::fchmod(fd, static_cast<mode_t>(mode)); }

int replaceFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

// Fills a local tm instead of the shared one that std::localtime uses.
std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}
#endif

}  // namespace platform
