// The tar stream of a deployment: libarchive writes the tar entries, one zlib
// stream compresses them into a single gzip member that the tablet's tar -xzf
// reads. Members that do not compress travel as stored deflate blocks.
#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "bundle/bundle.h"
#include "core/text.h"
#include "deploy/deploy.h"
#include "i18n/i18n.h"

namespace deploy {
namespace {

constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kSample = 64 * 1024;

// One gzip stream, compressed on several threads the way pigz does it: the input is
// cut into chunks, each deflated on its own with the previous 32 KiB as its
// dictionary and ended by a sync flush, so the raw outputs join into one deflate
// stream; the CRC and length for the trailer are kept on the writing thread.
class Gzip {
 public:
  // emitted (when set) is told how many input bytes are in the sink so far, after
  // each block's output went there.
  Gzip(const Sink& out, int level, std::function<void(std::uint64_t)> emitted = {})
      : out_(out),
        emitted_(std::move(emitted)),
        level_(level),
        inFlight_(std::max(2u, std::thread::hardware_concurrency()) * 2) {
    static const char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
    emit(std::string(header, sizeof header));
  }
  ~Gzip() {
    // A block left to the caller's thread is not deflated just to be thrown away.
    for (auto& f : pending_)
      if (f.wait_for(std::chrono::seconds(0)) != std::future_status::deferred) f.wait();
  }
  const std::optional<core::Error>& error() const { return err_; }
  std::uint64_t inputSize() const { return size_; }

  bool write(const char* data, std::size_t n) {
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n));
    size_ += n;
    while (n > 0) {
      std::size_t take = std::min(n, kBlock - chunk_.size());
      chunk_.append(data, take);
      data += take;
      n -= take;
      if (chunk_.size() == kBlock && !seal(false)) return false;
    }
    return !err_;
  }
  bool setLevel(int level) {
    if (level == level_) return true;
    if (!chunk_.empty() && !seal(false)) return false;
    level_ = level;
    return true;
  }
  bool finish() {
    if (!seal(true)) return false;
    while (!pending_.empty())
      if (!emitOldest()) return false;
    char trailer[8];
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<char>((crc_ >> (8 * i)) & 0xff);
    for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<char>((size_ >> (8 * i)) & 0xff);
    return emit(std::string(trailer, sizeof trailer));
  }

 private:
  static constexpr std::size_t kBlock = 512 * 1024;
  static constexpr std::size_t kDict = 32 * 1024;
  // A block under this size (a small stream, or one cut short by a level change)
  // deflates faster than a thread starts: it is deflated on the writing thread when
  // its turn to be emitted comes.
  static constexpr std::size_t kOwnThread = 64 * 1024;

  static std::string deflateChunk(std::string in, std::string dict, int level, bool last) {
    z_stream z{};
    std::string out;
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return out;
    if (!dict.empty() && level != 0)
      deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));
    out.resize(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int r = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    bool done = last ? r == Z_STREAM_END : (r == Z_OK && z.avail_in == 0 && z.avail_out > 0);
    out.resize(done ? out.size() - z.avail_out : 0);
    deflateEnd(&z);
    return out;
  }

  bool seal(bool last) {
    std::string dict = prevTail_;
    if (chunk_.size() >= kDict) {
      prevTail_.assign(chunk_, chunk_.size() - kDict, kDict);
    } else {
      prevTail_ += chunk_;
      if (prevTail_.size() > kDict) prevTail_.erase(0, prevTail_.size() - kDict);
    }
    sealed_ += chunk_.size();
    pendingEnd_.push_back(sealed_);
    auto policy = chunk_.size() < kOwnThread ? std::launch::deferred : std::launch::async;
    pending_.push_back(std::async(policy, deflateChunk, std::move(chunk_), std::move(dict), level_, last));
    // The next block grows as bytes come: a stream of a few small files never
    // needs a whole block's buffer.
    chunk_ = std::string();
    while (pending_.size() > inFlight_)
      if (!emitOldest()) return false;
    return !err_;
  }
  bool emitOldest() {
    std::string out = pending_.front().get();
    pending_.pop_front();
    std::uint64_t end = pendingEnd_.front();
    pendingEnd_.pop_front();
    if (out.empty()) {
      err_ = core::Error("zlib: deflate failed");
      return false;
    }
    if (!emit(std::move(out))) return false;
    if (emitted_) emitted_(end);
    return true;
  }
  bool emit(std::string bytes) {
    if (err_) return false;
    if (auto st = out_(bytes.data(), bytes.size()); !st) {
      err_ = st.error();
      return false;
    }
    return true;
  }

  const Sink& out_;
  std::function<void(std::uint64_t)> emitted_;
  int level_;
  std::size_t inFlight_;
  std::string chunk_, prevTail_;
  std::deque<std::future<std::string>> pending_;
  std::deque<std::uint64_t> pendingEnd_;  // input bytes up to the end of each pending block
  std::uint64_t sealed_ = 0;
  uLong crc_ = crc32(0L, Z_NULL, 0);
  std::uint64_t size_ = 0;
  std::optional<core::Error> err_;
};

// True when the sample shrinks by less than 3% at zlib's fastest level: fonts,
// images and archives, which deflate would only slow down.
bool incompressible(const char* data, std::size_t n) {
  if (n < 4096) return false;
  std::vector<Bytef> out(compressBound(static_cast<uLong>(n)));
  uLongf outLen = out.size();
  if (compress2(out.data(), &outLen, reinterpret_cast<const Bytef*>(data), static_cast<uLong>(n), 1) != Z_OK)
    return false;
  return outLen * 100 > n * 97;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryCloser {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

class TarWriter {
 public:
  TarWriter(const Sink& out, const TarOptions& opts)
      : gz_(out, opts.level, opts.counted ? [this](std::uint64_t in) { covered(in); } : std::function<void(std::uint64_t)>{}),
        level_(opts.level),
        storeIncompressible_(opts.storeIncompressible),
        counted_(opts.counted),
        mtime_(opts.mtime ? opts.mtime : std::time(nullptr)) {}

  core::Status open() {
    a_.reset(archive_write_new());
    if (!a_ || archive_write_set_format_pax_restricted(a_.get()) != ARCHIVE_OK ||
        archive_write_add_filter_none(a_.get()) != ARCHIVE_OK ||
        // Unblocked: every header and data write reaches the compressor as it is made.
        archive_write_set_bytes_per_block(a_.get(), 0) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_.get(), 1) != ARCHIVE_OK ||
        archive_write_open2(a_.get(), this, nullptr, &TarWriter::onWrite, nullptr, nullptr) != ARCHIVE_OK)
      return archiveError();
    return {};
  }

  core::Status directory(const std::string& path) {
    return header("." + path + "/", AE_IFDIR, 0755, 0);
  }

  core::Status file(bundle::Bundle& b, const FileEntry& f, std::vector<char>& buf) {
    auto packing = [&](const core::Error& cause) {
      return core::fail(core::errorT("打包 %s: %w", "packing %s: %w", f.Source, cause));
    };
    auto member = b.Open(f.Source);
    if (!member) return packing(member.error());
    if (auto st = header("." + f.Device, AE_IFREG, static_cast<int>(f.Mode), f.Size); !st) return st;
    std::int64_t copied = 0;
    bool first = true;
    for (;;) {
      auto n = member->read(buf.data(), buf.size());
      if (!n) return packing(n.error());
      if (*n == 0) break;
      if (first && storeIncompressible_) {
        if (!gz_.setLevel(incompressible(buf.data(), std::min(*n, kSample)) ? Z_NO_COMPRESSION : level_))
          return streamError();
      }
      first = false;
      if (copied + static_cast<std::int64_t>(*n) > f.Size)
        return packing(core::errorT("写入超出声明的大小 %d", "write past the declared size %d", f.Size));
      la_ssize_t w = archive_write_data(a_.get(), buf.data(), *n);
      if (w < 0 || static_cast<std::size_t>(w) != *n || gz_.error()) return archiveError();
      copied += w;
      if (counted_) {
        content_ += w;
        marks_.emplace_back(gz_.inputSize(), content_);
      }
    }
    member->close();
    if (!gz_.setLevel(level_)) return streamError();
    if (copied != f.Size)
      return core::fail(core::errorT("打包 %s: 大小 %d 与清单 %d 不符", "packing %s: size %d does not match manifest %d",
                                     f.Source, copied, f.Size));
    return {};
  }

  core::Status close() {
    if (archive_write_close(a_.get()) != ARCHIVE_OK || gz_.error()) return archiveError();
    if (!gz_.finish()) return streamError();
    return {};
  }


 private:
  // The compressed stream holds the input up to in: the file bytes written by then
  // are counted. Marks are few: one per read block still in the compressor.
  void covered(std::uint64_t in) {
    std::int64_t upTo = reported_;
    while (!marks_.empty() && marks_.front().first <= in) {
      upTo = marks_.front().second;
      marks_.pop_front();
    }
    if (upTo > reported_) {
      counted_(static_cast<std::size_t>(upTo - reported_));
      reported_ = upTo;
    }
  }

  // A failed write is kept by the compressor (which sends nothing more) and checked
  // after each libarchive call, not told to libarchive: its fatal state would make
  // archive_write_free skip the close that frees the output state (libarchive 3.6
  // leaks it).
  static la_ssize_t onWrite(archive*, void* self, const void* data, size_t n) {
    static_cast<TarWriter*>(self)->gz_.write(static_cast<const char*>(data), n);
    return static_cast<la_ssize_t>(n);
  }

  core::Status header(const std::string& name, unsigned type, int mode, std::int64_t size) {
    // libarchive keeps no name for one it cannot convert to the process's locale
    // (any byte above ASCII in the C locale) and then reads a null name writing the
    // header: such a name is refused here, with the name shown.
    for (char c : name)
      if (static_cast<unsigned char>(c) >= 0x80)
        return core::fail(core::errorT("设备路径只能用 ASCII 字符: %s", "device paths must be ASCII: %s",
                                       core::validUtf8(name)));
    std::unique_ptr<archive_entry, EntryCloser> e(archive_entry_new());
    archive_entry_set_pathname_utf8(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), type);
    archive_entry_set_perm(e.get(), static_cast<mode_t>(mode));
    archive_entry_set_size(e.get(), size);
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    archive_entry_set_mtime(e.get(), mtime_, 0);
    if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK || gz_.error()) return archiveError();
    return {};
  }

  // The sink's own error (the upload gave up) comes first: it says why.
  core::Status streamError() {
    if (gz_.error()) return core::fail(*gz_.error());
    return core::fail(core::Error("zlib: stream error"));
  }
  core::Status archiveError() {
    if (gz_.error()) return core::fail(*gz_.error());
    const char* msg = a_ ? archive_error_string(a_.get()) : nullptr;
    return core::fail(core::Error(std::string("tar: ") + (msg ? msg : "archive error")));
  }

  Gzip gz_;
  int level_;
  bool storeIncompressible_;
  std::function<void(std::size_t)> counted_;
  // (input bytes of the compressor, file bytes) after each block of a file.
  std::deque<std::pair<std::uint64_t, std::int64_t>> marks_;
  std::int64_t content_ = 0, reported_ = 0;
  std::time_t mtime_;
  std::unique_ptr<archive, ArchiveCloser> a_;
};

// The path as the file system reads it: no empty or "." segments. "/tmp//x" is
// inside /tmp like "/tmp/x" (and must not give /tmp an entry), and a doubled
// slash where a long name is split between the ustar prefix and name fields
// comes back as a single one.
std::string fsPath(const std::string& path) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    std::string_view seg(path.data() + i, end - i);
    if (!seg.empty() && seg != ".") {
      out += '/';
      out += seg;
    }
    i = end + 1;
  }
  if (!path.empty() && path.back() == '/') out += '/';
  return out;
}

}  // namespace

void UploadCounter::wrote(std::size_t n) {
  std::lock_guard lk(mu_);
  written_ += static_cast<std::int64_t>(n);
}

void UploadCounter::packed(std::size_t fileBytes) {
  std::lock_guard lk(mu_);
  files_ += static_cast<std::int64_t>(fileBytes);
  marks_.emplace_back(written_, files_);
}

void UploadCounter::taken(std::size_t n) {
  std::int64_t more = 0;
  {
    std::lock_guard lk(mu_);
    read_ += static_cast<std::int64_t>(n);
    std::int64_t upTo = counted_;
    while (!marks_.empty() && marks_.front().first <= read_) {
      upTo = marks_.front().second;
      marks_.pop_front();
    }
    more = upTo - counted_;
    counted_ = upTo;
  }
  // One reader: the meter's own lock orders its reports.
  if (progress_ && more > 0) progress_->Write(static_cast<std::size_t>(more));
}

void UploadCounter::finish() {
  std::int64_t rest = 0;
  {
    std::lock_guard lk(mu_);
    rest = files_ - counted_;
    counted_ = files_;
    marks_.clear();
  }
  if (progress_) progress_->finish(static_cast<std::size_t>(rest > 0 ? rest : 0));
}

core::Status writeTar(const Sink& out, bundle::Bundle& b, const std::vector<FileEntry>& files,
                      const TarOptions& opts) {
  TarWriter w(out, opts);
  if (auto st = w.open(); !st) return st;
  std::set<std::string, std::less<>> written;
  // Big enough for the largest declared file and one byte more (a member longer
  // than its manifest size is then seen at its first read), at most one chunk.
  std::size_t bufSize = 1;
  for (const auto& f : files)
    if (f.Size >= 0) bufSize = std::max(bufSize, static_cast<std::size_t>(std::min<std::int64_t>(f.Size, kChunk - 1)) + 1);
  std::vector<char> buf(bufSize);
  for (FileEntry f : files) {
    f.Device = fsPath(f.Device);
    // A name ending in '/' reads as a folder to every tar (a zip's folder entry
    // listed in a manifest): the tablet's tar would fail on it halfway through.
    if (f.Device.empty() || f.Device.back() == '/')
      return core::fail(core::errorT("打包 %s: %s 不是文件路径", "packing %s: %s is not a file path", f.Source,
                                     core::validUtf8(f.Device)));
    // Parents not yet in the stream, innermost first while walking up.
    std::vector<std::string> dirs;
    for (auto slash = f.Device.rfind('/'); slash != std::string::npos && slash > 0;
         slash = f.Device.rfind('/', slash - 1)) {
      std::string dir = f.Device.substr(0, slash);
      if (written.contains(dir)) break;
      // The tablet's shared /tmp (mode 1777) is not ours: GNU tar would give it
      // the entry's 0755, and every user of /tmp but root would lose it.
      if (dir == "/tmp") break;
      dirs.push_back(std::move(dir));
    }
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
      if (auto st = w.directory(*it); !st) return st;
      written.insert(*it);
    }
    if (auto st = w.file(b, f, buf); !st) return st;
  }
  return w.close();
}

// ---- Pipe

Pipe::Pipe(std::size_t capacity) : buf_(capacity) {}

core::Status Pipe::write(const char* data, std::size_t n) {
  std::unique_lock lk(mu_);
  while (n > 0) {
    cv_.wait(lk, [&] { return readClosed_ || len_ < buf_.size(); });
    if (readClosed_) return core::fail(core::errorT("传输流已关闭", "transfer stream closed"));
    std::size_t tail = (head_ + len_) % buf_.size();
    std::size_t take = std::min(n, std::min(buf_.size() - len_, buf_.size() - tail));
    std::copy(data, data + take, buf_.begin() + static_cast<std::ptrdiff_t>(tail));
    len_ += take;
    data += take;
    n -= take;
    cv_.notify_all();
  }
  return {};
}

core::Result<std::size_t> Pipe::read(char* out, std::size_t cap) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return len_ > 0 || writeClosed_ || readClosed_; });
  if (readClosed_) return core::fail(core::errorT("传输流已关闭", "transfer stream closed"));
  if (len_ == 0) {
    if (!writeStatus_) return core::fail(writeStatus_.error());
    return std::size_t{0};
  }
  std::size_t take = std::min(cap, std::min(len_, buf_.size() - head_));
  std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(head_),
            buf_.begin() + static_cast<std::ptrdiff_t>(head_ + take), out);
  head_ = (head_ + take) % buf_.size();
  len_ -= take;
  cv_.notify_all();
  return take;
}

void Pipe::closeWrite(core::Status st) {
  std::lock_guard lk(mu_);
  if (writeClosed_) return;
  writeClosed_ = true;
  writeStatus_ = std::move(st);
  // A failed packer must stop the upload now, not after the buffered bytes.
  if (!writeStatus_) len_ = 0;
  cv_.notify_all();
}

void Pipe::closeRead() {
  std::lock_guard lk(mu_);
  readClosed_ = true;
  len_ = 0;
  cv_.notify_all();
}

}  // namespace deploy
