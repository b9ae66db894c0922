/*
 * Moves bytes from a packing thread to an upload reader and produces the gzip-compressed tar
 * stream that feeds it. BytePipe is a deque capped at a byte capacity and guarded by one mutex. A
 * single condition variable serves both sides: writes wait while the deque is full, reads wait
 * while it is empty, and closing either side wakes both. writeTarGz drives libarchive (ustar
 * format, gzip filter), and writeCb hands every compressed block to the caller's Sink. Each file
 * is read in fixed-size chunks and must match its declared size exactly.
 */
#include "android/upload.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>

namespace android {

BytePipe::BytePipe(size_t capacity) : cap_(capacity) {}

core::Status BytePipe::write(const char* data, size_t n) {
  std::unique_lock lk(mu_);
  while (n > 0) {
    // A write larger than the free room goes in piece by piece: with a 1 MiB capacity, a 3 MiB
    // write needs at least three rounds of the reader draining the deque.
    cv_.wait(lk, [&] { return readClosed_ || buf_.size() < cap_; });
    // Returns the error even when part of the data already went in.
    if (readClosed_) return core::fail(core::Error("pipe closed by the reader"));
    size_t k = std::min(n, cap_ - buf_.size());
    buf_.insert(buf_.end(), data, data + k);
    data += k;
    n -= k;
    // notify_all, because the reader and the writer wait on the same condition variable.
    cv_.notify_all();
  }
  return {};
}

void BytePipe::closeWrite(std::optional<core::Error> err) {
  std::lock_guard lk(mu_);
  writeClosed_ = true;
  writeErr_ = std::move(err);
  cv_.notify_all();
}

core::Result<size_t> BytePipe::read(char* buf, size_t cap) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !buf_.empty() || writeClosed_ || readClosed_; });
  // Buffered bytes are delivered before any close is reported, so a writer's error arrives only
  // after the data written before it.
  if (!buf_.empty()) {
    size_t k = std::min(cap, buf_.size());
    std::copy_n(buf_.begin(), k, buf);
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(k));
    cv_.notify_all();
    return k;
  }
  if (writeErr_) return core::fail(*writeErr_);
  // A clean writer close, or a read after closeRead, both give 0.
  return size_t{0};
}

void BytePipe::closeRead() {
  std::lock_guard lk(mu_);
  readClosed_ = true;
  // Dropping unread bytes frees a writer that is waiting for room.
  buf_.clear();
  cv_.notify_all();
}

namespace {

struct SinkState {
  const Sink* sink;
  std::optional<core::Error> err;
};

// libarchive's write callback. It reports all n bytes as taken, or -1 after storing the sink's own
// error for archiveError.
la_ssize_t writeCb(struct archive* a, void* data, const void* buf, size_t n) {
  auto* s = static_cast<SinkState*>(data);
  if (auto st = (*s->sink)(static_cast<const char*>(buf), n); !st) {
    s->err = st.error();
    archive_set_error(a, EIO, "%s", st.error().text().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

// Deleters for unique_ptr, so the archive and each entry are freed on every early return.
struct ArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

core::Status writeTarGz(const Sink& sink, const std::vector<TarFile>& files, std::int64_t mtime) {
  SinkState state{&sink, std::nullopt};
  std::unique_ptr<struct archive, ArchiveFree> a(archive_write_new());
  // A failed write names the sink's error, not libarchive's wording of it.
  auto archiveError = [&]() -> core::Error {
    if (state.err) return *state.err;
    const char* msg = archive_error_string(a.get());
    return core::Error(msg ? msg : "archive error");
  };
  // Setting bytes-in-last-block to 1 stops libarchive padding the final block, so the stream ends
  // where the data ends.
  if (!a || archive_write_set_format_ustar(a.get()) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &state, nullptr, writeCb, nullptr, nullptr) != ARCHIVE_OK)
    return core::fail(archiveError());

  std::vector<char> buf(256 * 1024);
  for (const auto& f : files) {
    auto failFile = [&](const core::Error& cause) { return core::fail(core::errorf("打包 %s: %w", f.name, cause)); };
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), f.name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), f.size);
    archive_entry_set_mtime(e.get(), mtime, 0);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return failFile(archiveError());
    std::int64_t done = 0;
    for (;;) {
      auto n = f.read(buf.data(), buf.size());
      if (!n) return failFile(n.error());
      if (*n == 0) break;
      // The header already promised f.size bytes, so extra content fails before it is written.
      if (done + static_cast<std::int64_t>(*n) > f.size)
        return failFile(core::errorf("内容比清单的 %d 字节长", f.size));
      if (archive_write_data(a.get(), buf.data(), *n) < 0) return failFile(archiveError());
      done += static_cast<std::int64_t>(*n);
    }
    // Short content fails too, because the tar entry would be incomplete.
    if (done != f.size) return failFile(core::errorf("内容只有 %d 字节, 清单写 %d", done, f.size));
  }
  // Closing flushes the gzip trailer through writeCb, so a sink failure can still surface here.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return core::fail(archiveError());
  return {};
}

}  // namespace android
