#pragma once
// Streaming a set of files to the tablet as one gzip-compressed tar stream, packed
// on a thread of its own and read by the SSH upload through a bounded in-memory
// pipe: nothing is staged on the desktop and memory stays bounded. Not tied to
// Android: any install that sends files the same way can use it.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace android {

// A bounded pipe between one writer and one reader thread. Either side may close:
// a closed reader makes writes fail at once, a writer closed with an error makes
// the reader's next read return that error after the bytes before it.
class BytePipe {
 public:
  explicit BytePipe(size_t capacity = 1 << 20);
  core::Status write(const char* data, size_t n);
  void closeWrite(std::optional<core::Error> err = std::nullopt);
  // Up to cap bytes; 0 once the writer closed cleanly and everything was read.
  core::Result<size_t> read(char* buf, size_t cap);
  void closeRead();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<char> buf_;
  size_t cap_;
  bool writeClosed_ = false, readClosed_ = false;
  std::optional<core::Error> writeErr_;
};

// One regular file of the stream: its name in the archive, its size (the stream
// refuses content of another length) and a reader of its bytes.
struct TarFile {
  std::string name;
  std::int64_t size = 0;
  std::function<core::Result<size_t>(char* buf, size_t cap)> read;
};

// Writes the files as ustar entries (mode 0644, the same mtime, no owner names)
// through gzip at the default level into sink, then closes both layers.
// A file's failure is "打包 <name>: <cause>".
using Sink = std::function<core::Status(const char* data, size_t n)>;
core::Status writeTarGz(const Sink& sink, const std::vector<TarFile>& files, std::int64_t mtime);

}  // namespace android
