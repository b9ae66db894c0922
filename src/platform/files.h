#pragma once
// Files by name, the same on every system: names are UTF-8 in the program (UTF-16
// at the Win32 boundary), contents are bytes (never text mode), and descriptors
// are not inherited by child processes.
#include <ctime>
#include <filesystem>
#include <string>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>  // read, write, close, lseek on descriptors
#else
#include <unistd.h>
#endif
#ifdef _MSC_VER
#include <cstddef>
using ssize_t = std::ptrdiff_t;
#endif

namespace platform {

// open(2) on a UTF-8 name; flags are the usual O_* without O_CLOEXEC or O_BINARY,
// which it adds. Returns the descriptor, or -1 with errno set.
int openFile(const std::string& path, int flags, int mode = 0666);
// Flushes a descriptor's data to the disk; 0, or -1 with errno set.
int syncFile(int fd);
// Sets a file's permission bits where the system has them (a no-op on Windows).
void setMode(int fd, int mode);
// Renames from to to, replacing to when it exists; 0, or an errno value.
int replaceFile(const std::string& from, const std::string& to);
// Removes a file by its UTF-8 name; failures are ignored.
void removeFile(const std::string& path);

// A path from UTF-8 text and back; std::filesystem would take the system's
// ANSI code page for narrow text on Windows.
std::filesystem::path u8path(const std::string& utf8);
std::string u8string(const std::filesystem::path& p);

// The local time of t.
std::tm localTime(std::time_t t);

}  // namespace platform
