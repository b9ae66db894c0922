#include "bundle/proof.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/files.h"

namespace bundle {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocSig = 0x07064b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;
constexpr std::uint16_t kEncrypted = 1;
constexpr std::uint16_t kDescriptor = 8;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint32_t kFull32 = 0xffffffffu;

// Small enough that a slot is still in the cache when the other side reads it.
constexpr size_t kSlot = 128 << 10;
// Members at least this large hash their SHA-256 on a second thread; below it a
// thread costs more than it saves.
constexpr std::uint64_t kSplitAt = 4 << 20;
constexpr size_t kRing = 8;  // slots between the CRC side and the SHA side
// The zip reader looks for the end record in the last this many bytes.
constexpr std::uint64_t kEndSearch = 65535 + 22 + 20;
constexpr std::uint64_t kMaxCentral = 64 << 20;

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The zip64 extra field fills in the sizes (and the offset) that the fixed
// fields mark as full, in this order.
bool zip64Fields(const unsigned char* extra, size_t len, std::uint64_t* usize, std::uint64_t* csize,
                 std::uint64_t* offset) {
  bool needU = *usize == kFull32, needC = *csize == kFull32, needO = offset && *offset == kFull32;
  if (!needU && !needC && !needO) return true;
  for (size_t at = 0; at + 4 <= len;) {
    std::uint16_t id = le16(extra + at), n = le16(extra + at + 2);
    if (at + 4 + n > len) return false;
    if (id == 1) {
      const unsigned char* f = extra + at + 4;
      size_t left = n;
      for (auto [need, out] : {std::pair{needU, usize}, std::pair{needC, csize}, std::pair{needO, offset}}) {
        if (!need) continue;
        if (left < 8) return false;
        *out = le64(f);
        f += 8;
        left -= 8;
      }
      return true;
    }
    at += 4 + n;
  }
  return false;
}

bool readAt(int fd, std::uint64_t off, unsigned char* buf, size_t n) {
#ifdef _WIN32
  if (_lseeki64(fd, static_cast<__int64>(off), SEEK_SET) < 0) return false;
  while (n > 0) {
    int got = ::read(fd, buf, static_cast<unsigned>(n));
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
#else
  while (n > 0) {
    ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(off));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    off += static_cast<std::uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
#endif
  return true;
}

struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

using MdPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
MdPtr newSha() {
  MdPtr md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) md.reset();
  return md;
}

// A member's content: CRC-32 on the caller's thread, SHA-256 there too or, split,
// on a thread of its own fed through a ring of slots.
class ContentSink {
 public:
  explicit ContentSink(bool split) : md_(newSha()), slots_(split ? kRing : 1) {
    len_.resize(slots_.size());
    if (split && md_) worker_ = std::thread([this] { run(); });
  }
  ~ContentSink() { stop(); }
  ContentSink(const ContentSink&) = delete;
  ContentSink& operator=(const ContentSink&) = delete;

  bool ok() const { return md_ != nullptr; }

  // The next slot to fill, kSlot bytes.
  unsigned char* buffer() {
    if (worker_.joinable()) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return produced_ - consumed_ < slots_.size(); });
    }
    // Allocated when first needed and never cleared: most members are small, and
    // a stored one streamed past is hashed where it lies.
    auto& slot = slots_[produced_ % slots_.size()];
    if (!slot) slot.reset(new unsigned char[kSlot]);
    return slot.get();
  }
  // The first n bytes of the slot buffer() gave are content.
  void commit(size_t n) {
    if (n == 0) return;
    unsigned char* p = slots_[produced_ % slots_.size()].get();
    crc_ = crc32(crc_, p, static_cast<uInt>(n));
    size_ += n;
    if (!worker_.joinable()) {
      EVP_DigestUpdate(md_.get(), p, n);
      return;
    }
    len_[produced_ % slots_.size()] = n;
    {
      std::lock_guard lk(mu_);
      ++produced_;
    }
    cv_.notify_all();
  }
  // Content from elsewhere; unsplit it is hashed where it lies.
  void take(const unsigned char* p, size_t n) {
    if (!worker_.joinable()) {
      crc_ = crc32(crc_, p, static_cast<uInt>(n));
      size_ += n;
      EVP_DigestUpdate(md_.get(), p, n);
      return;
    }
    while (n > 0) {
      size_t k = std::min(n, kSlot);
      std::memcpy(buffer(), p, k);
      commit(k);
      p += k;
      n -= k;
    }
  }
  void finish(MemberProof& proof) {
    stop();
    proof.size = size_;
    proof.crc = static_cast<std::uint32_t>(crc_);
    unsigned len = 0;
    EVP_DigestFinal_ex(md_.get(), proof.sha256.data(), &len);
  }

 private:
  void run() {
    for (;;) {
      size_t slot, n;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return consumed_ < produced_ || done_; });
        if (consumed_ == produced_) return;
        slot = consumed_ % slots_.size();
        n = len_[slot];
      }
      EVP_DigestUpdate(md_.get(), slots_[slot].get(), n);
      {
        std::lock_guard lk(mu_);
        ++consumed_;
      }
      cv_.notify_all();
    }
  }
  void stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  MdPtr md_;
  uLong crc_ = crc32(0, nullptr, 0);
  std::uint64_t size_ = 0;
  std::vector<std::unique_ptr<unsigned char[]>> slots_;
  std::vector<size_t> len_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t produced_ = 0, consumed_ = 0;
  bool done_ = false;
  std::thread worker_;
};

// One member's stored bytes in, its content's proof out: stored members are
// content already, deflated ones are inflated as they come.
class MemberHasher {
 public:
  MemberHasher(std::uint16_t method, bool split) : method_(method), sink_(split) {
    if (method_ == kDeflated) {
      std::memset(&z_, 0, sizeof z_);
      zOk_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
    }
  }
  ~MemberHasher() {
    if (method_ == kDeflated && zOk_) inflateEnd(&z_);
  }
  MemberHasher(const MemberHasher&) = delete;
  MemberHasher& operator=(const MemberHasher&) = delete;

  ContentSink& sink() { return sink_; }
  bool ended() const { return ended_; }
  bool failed() const { return failed_ || !sink_.ok() || (method_ == kDeflated && !zOk_); }
  bool trailing() const { return trailing_; }

  // Takes n stored bytes; answers how many belonged to the member (fewer only
  // when a deflate stream ended among them).
  size_t take(const unsigned char* p, size_t n) {
    if (failed()) return n;
    if (method_ == kStored) {
      sink_.take(p, n);
      return n;
    }
    if (ended_) {
      if (n > 0) trailing_ = true;
      return 0;
    }
    z_.next_in = const_cast<unsigned char*>(p);
    z_.avail_in = static_cast<uInt>(n);
    for (;;) {
      unsigned char* out = sink_.buffer();
      z_.next_out = out;
      z_.avail_out = static_cast<uInt>(kSlot);
      int r = inflate(&z_, Z_NO_FLUSH);
      sink_.commit(kSlot - z_.avail_out);
      if (r == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (r != Z_OK && r != Z_BUF_ERROR) {
        failed_ = true;
        return n;
      }
      if (z_.avail_out != 0 || r == Z_BUF_ERROR) break;  // wants more input
    }
    return n - z_.avail_in;
  }
  // Bytes the member's size counts that its deflate stream left over.
  void trailingBytes() { trailing_ = true; }

  void finish(MemberProof& proof, bool allRead) {
    sink_.finish(proof);
    proof.whole = allRead && !failed() && (method_ == kStored || (ended_ && !trailing_));
  }

 private:
  std::uint16_t method_;
  ContentSink sink_;
  z_stream z_;
  bool zOk_ = false;
  bool ended_ = false;
  bool failed_ = false;
  bool trailing_ = false;
};

bool supported(std::uint16_t method, std::uint16_t flags) {
  return (method == kStored || method == kDeflated) && !(flags & kEncrypted);
}

// Walks the local headers of an archive as its bytes arrive. Members whose end
// cannot be told without the central directory (stored with a data descriptor)
// end the walk: the members from there on get no proof.
class Scanner {
 public:
  void feed(const unsigned char* p, size_t n) {
    while (n > 0 && st_ != State::done) {
      switch (st_) {
        case State::header:
          header(p, n);
          break;
        case State::data:
          data(p, n);
          break;
        case State::descriptor:
          descriptor(p, n);
          break;
        case State::done:
          break;
      }
    }
  }
  Proofs take() { return std::move(proofs_); }

 private:
  enum class State { header, data, descriptor, done };

  // Gathers bytes into buf_ until it holds need; true when it does.
  bool gather(size_t need, const unsigned char*& p, size_t& n) {
    if (buf_.size() < need) {
      size_t k = std::min(need - buf_.size(), n);
      buf_.append(reinterpret_cast<const char*>(p), k);
      p += k;
      n -= k;
      at_ += k;
    }
    return buf_.size() >= need;
  }

  void header(const unsigned char*& p, size_t& n) {
    if (buf_.empty()) start_ = at_;
    if (!gather(4, p, n)) return;
    if (le32(bytes(buf_)) != kLocalSig) {  // the central directory, or something unknown
      st_ = State::done;
      return;
    }
    if (!gather(30, p, n)) return;
    const unsigned char* h = bytes(buf_);
    size_t nameLen = le16(h + 26), extraLen = le16(h + 28);
    if (!gather(30 + nameLen + extraLen, p, n)) return;
    h = bytes(buf_);
    cur_ = MemberProof{};
    cur_.offset = start_;
    cur_.flags = le16(h + 6);
    cur_.method = le16(h + 8);
    cur_.name = buf_.substr(30, nameLen);
    std::uint64_t csize = le32(h + 18), usize = le32(h + 22);
    bool withDescriptor = cur_.flags & kDescriptor;
    bool sizesOk = withDescriptor || zip64Fields(h + 30 + nameLen, extraLen, &usize, &csize, nullptr);
    buf_.clear();
    if (!sizesOk) {
      st_ = State::done;
      return;
    }
    taken_ = 0;
    bool ok = supported(cur_.method, cur_.flags);
    if (!withDescriptor) {
      sized_ = true;
      left_ = csize;
    } else if (ok && cur_.method == kDeflated) {
      sized_ = false;  // the stream's own end marks the member's
    } else {
      st_ = State::done;
      return;
    }
    hasher_ = ok ? std::make_unique<MemberHasher>(cur_.method, false) : nullptr;
    st_ = State::data;
    if (sized_ && left_ == 0) endSized();
  }

  void data(const unsigned char*& p, size_t& n) {
    if (sized_) {
      size_t k = static_cast<size_t>(std::min<std::uint64_t>(n, left_));
      if (hasher_ && hasher_->take(p, k) < k) hasher_->trailingBytes();
      p += k;
      n -= k;
      at_ += k;
      left_ -= k;
      taken_ += k;
      if (left_ == 0) endSized();
      return;
    }
    size_t used = hasher_->take(p, n);
    p += used;
    n -= used;
    at_ += used;
    taken_ += used;
    if (hasher_->failed()) {
      st_ = State::done;
    } else if (hasher_->ended()) {
      cur_.compSize = taken_;
      hasher_->finish(cur_, true);
      hasher_.reset();
      proofs_[cur_.offset] = cur_;
      st_ = State::descriptor;
    }
  }

  void endSized() {
    cur_.compSize = taken_;
    if (hasher_) {
      hasher_->finish(cur_, true);
      hasher_.reset();
      proofs_[cur_.offset] = cur_;
    }
    st_ = State::header;
  }

  // The data descriptor after a deflated member: CRC and sizes, 32 or 64 bits
  // wide, with or without a signature. The one that repeats what was just read
  // is taken; none of them ends the walk.
  void descriptor(const unsigned char*& p, size_t& n) {
    if (!gather(4, p, n)) return;
    size_t sig = le32(bytes(buf_)) == kDescriptorSig ? 4 : 0;
    if (!gather(sig + 12, p, n)) return;
    const unsigned char* d = bytes(buf_) + sig;
    if (le32(d) == cur_.crc && le32(d + 4) == cur_.compSize && le32(d + 8) == cur_.size) {
      buf_.clear();
      st_ = State::header;
      return;
    }
    if (!gather(sig + 20, p, n)) return;
    d = bytes(buf_) + sig;
    if (le32(d) == cur_.crc && le64(d + 4) == cur_.compSize && le64(d + 12) == cur_.size) {
      buf_.clear();
      st_ = State::header;
      return;
    }
    st_ = State::done;
  }

  State st_ = State::header;
  std::string buf_;
  std::uint64_t at_ = 0, start_ = 0;
  MemberProof cur_;
  std::unique_ptr<MemberHasher> hasher_;
  bool sized_ = true;
  std::uint64_t left_ = 0, taken_ = 0;
  Proofs proofs_;
};

std::optional<MemberProof> proveOne(int fd, const CentralEntry& e, std::vector<unsigned char>& in) {
  unsigned char h[30];
  if (!readAt(fd, e.offset, h, sizeof h) || le32(h) != kLocalSig) return std::nullopt;
  MemberProof proof;
  proof.offset = e.offset;
  proof.flags = le16(h + 6);
  proof.method = le16(h + 8);
  size_t nameLen = le16(h + 26), extraLen = le16(h + 28);
  proof.name.resize(nameLen);
  if (nameLen && !readAt(fd, e.offset + 30, reinterpret_cast<unsigned char*>(proof.name.data()), nameLen))
    return std::nullopt;
  if (proof.method != e.method || !supported(proof.method, proof.flags)) return std::nullopt;
  std::uint64_t pos = e.offset + 30 + nameLen + extraLen;
  std::uint64_t left = e.compSize;
  MemberHasher hasher(proof.method, e.size >= kSplitAt || e.compSize >= kSplitAt);
  while (left > 0 && !hasher.failed()) {
    size_t k = static_cast<size_t>(std::min<std::uint64_t>(left, kSlot));
    if (proof.method == kStored) {
      // Straight into the slot the SHA-256 side will read.
      unsigned char* b = hasher.sink().buffer();
      if (!readAt(fd, pos, b, k)) return std::nullopt;
      hasher.sink().commit(k);
    } else {
      if (!readAt(fd, pos, in.data(), k)) return std::nullopt;
      if (hasher.take(in.data(), k) < k) hasher.trailingBytes();
    }
    pos += k;
    left -= k;
  }
  proof.compSize = e.compSize - left;
  hasher.finish(proof, left == 0);
  return proof;
}

}  // namespace

std::string hexDigest(const unsigned char* d, unsigned n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

bool proves(const MemberProof& p, const CentralEntry& e, std::int64_t size, std::string_view sha256Hex) {
  return p.whole && p.offset == e.offset && p.name == e.name && p.method == e.method && supported(p.method, p.flags) &&
         supported(e.method, e.flags) && p.compSize == e.compSize && p.size == e.size && p.crc == e.crc && size >= 0 &&
         p.size == static_cast<std::uint64_t>(size) && hexDigest(p.sha256.data(), 32) == sha256Hex;
}

std::optional<std::vector<CentralEntry>> readCentral(const std::string& path) {
  int fd = platform::openFile(path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  FileCloser closer{fd};
#ifdef _WIN32
  __int64 end = _lseeki64(fd, 0, SEEK_END);
#else
  off_t end = ::lseek(fd, 0, SEEK_END);
#endif
  if (end < 22) return std::nullopt;
  const auto fileSize = static_cast<std::uint64_t>(end);
  const std::uint64_t tailLen = std::min(fileSize, kEndSearch);
  const std::uint64_t tailAt = fileSize - tailLen;
  std::vector<unsigned char> tail(tailLen);
  if (!readAt(fd, tailAt, tail.data(), tail.size())) return std::nullopt;
  // Exactly one end record where the zip reader looks: with two it might choose
  // the other one.
  std::optional<std::uint64_t> eocd;
  for (size_t i = 0; i + 4 <= tail.size(); ++i)
    if (le32(tail.data() + i) == kEndSig) {
      if (eocd) return std::nullopt;
      eocd = i;
    }
  if (!eocd || *eocd + 22 > tail.size()) return std::nullopt;
  const unsigned char* r = tail.data() + *eocd;
  const std::uint64_t eocdAt = tailAt + *eocd;
  if (eocdAt + 22 + le16(r + 20) != fileSize) return std::nullopt;
  if (le16(r + 4) != 0 || le16(r + 6) != 0) return std::nullopt;
  std::uint64_t count = le16(r + 10), cdSize = le32(r + 12), cdOffset = le32(r + 16);
  std::uint64_t cdEnd = eocdAt;
  if (eocdAt >= 20) {
    unsigned char loc[20];
    if (!readAt(fd, eocdAt - 20, loc, sizeof loc)) return std::nullopt;
    if (le32(loc) == kEnd64LocSig) {
      if (*eocd < 20) return std::nullopt;  // outside the zip reader's view: it would not use it
      std::uint64_t at = le64(loc + 8);
      unsigned char e64[56];
      if (at + 56 > eocdAt - 20 || !readAt(fd, at, e64, sizeof e64) || le32(e64) != kEnd64Sig) return std::nullopt;
      if (at + 12 + le64(e64 + 4) != eocdAt - 20) return std::nullopt;
      count = le64(e64 + 32);
      cdSize = le64(e64 + 40);
      cdOffset = le64(e64 + 48);
      cdEnd = at;
    }
  }
  if (cdSize > kMaxCentral || cdOffset + cdSize != cdEnd) return std::nullopt;
  std::vector<unsigned char> cd(cdSize);
  if (cdSize && !readAt(fd, cdOffset, cd.data(), cd.size())) return std::nullopt;
  std::vector<CentralEntry> out;
  size_t at = 0;
  while (at < cd.size()) {
    if (at + 46 > cd.size() || le32(cd.data() + at) != kCentralSig) return std::nullopt;
    const unsigned char* c = cd.data() + at;
    size_t nameLen = le16(c + 28), extraLen = le16(c + 30), commentLen = le16(c + 32);
    if (at + 46 + nameLen + extraLen + commentLen > cd.size()) return std::nullopt;
    CentralEntry e;
    e.flags = le16(c + 8);
    e.method = le16(c + 10);
    e.crc = le32(c + 16);
    e.compSize = le32(c + 20);
    e.size = le32(c + 24);
    e.offset = le32(c + 42);
    e.name.assign(reinterpret_cast<const char*>(c + 46), nameLen);
    if (!zip64Fields(c + 46 + nameLen, extraLen, &e.size, &e.compSize, &e.offset)) return std::nullopt;
    out.push_back(std::move(e));
    at += 46 + nameLen + extraLen + commentLen;
  }
  // The count may be the true one modulo 65536 (an old writer's way around zip64).
  if ((out.size() & 0xffff) != (count & 0xffff)) return std::nullopt;
  return out;
}

Proofs proveOnDisk(const std::string& path, const std::vector<CentralEntry>& entries) {
  std::vector<const CentralEntry*> jobs;
  for (const auto& e : entries)
    if (supported(e.method, e.flags)) jobs.push_back(&e);
  // Largest first, so the last one to finish is a small one.
  std::sort(jobs.begin(), jobs.end(), [](auto* a, auto* b) { return a->compSize > b->compSize; });
  Proofs out;
  if (jobs.empty()) return out;
  std::atomic<size_t> next{0};
  std::mutex outMu;
  auto work = [&] {
    int fd = platform::openFile(path, O_RDONLY);
    if (fd < 0) return;
    FileCloser closer{fd};
    std::vector<unsigned char> in(kSlot);
    for (size_t i; (i = next++) < jobs.size();) {
      auto p = proveOne(fd, *jobs[i], in);
      if (!p) continue;
      std::lock_guard lk(outMu);
      out[p->offset] = std::move(*p);
    }
  };
  unsigned cores = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  size_t workers = std::min<size_t>(jobs.size(), cores);
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < workers; ++i) helpers.emplace_back(work);
  work();
  for (auto& t : helpers) t.join();
  return out;
}

// ---- StreamProver

struct StreamProver::Impl {
  Scanner scanner;
};

StreamProver::StreamProver() : impl_(std::make_unique<Impl>()) {}
StreamProver::~StreamProver() = default;

void StreamProver::feed(std::string_view data) {
  impl_->scanner.feed(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

Proofs StreamProver::finish() { return impl_->scanner.take(); }

}  // namespace bundle
