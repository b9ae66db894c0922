#include "bundle/bundle.h"

#include <openssl/evp.h>
#include <zip.h>

#include <istream>
#include <optional>
#include <set>
#include <streambuf>
#include <utility>

#include "core/text.h"
#include "i18n/i18n.h"

namespace bundle {

using json = nlohmann::json;

void to_json(nlohmann::ordered_json& j, const BundleInfo& b) {
  j = nlohmann::ordered_json{{"path", b.path},       {"component", b.component}, {"version", b.version},
                             {"created", b.created}, {"notes", b.notes},         {"files", b.files},
                             {"bytes", b.bytes}};
}

bool safeMemberName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  if (!name.empty() && name.front() == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

namespace {

constexpr std::string_view kManifest = "manifest.json";
constexpr size_t kChunk = 256 * 1024;
// A manifest lists a few hundred members; anything near this is no manifest, and
// parsing it would cost memory and time out of all proportion to the zip's size.
constexpr std::uint64_t kMaxManifestMiB = 4;
constexpr std::uint64_t kMaxManifestBytes = kMaxManifestMiB << 20;

core::Error manifestTooLarge() {
  return core::errorT("manifest.json 超过 %d MiB, 不是Veyra助手的包", "manifest.json is larger than %d MiB; not a Veyra Assistant bundle",
                      kMaxManifestMiB);
}

core::Error zipError(zip_error_t* ze) { return core::Error(zip_error_strerror(ze)); }

// A name or path from the archive or the disk, as a message shows it: a NUL would
// end it early, so it is shown visibly, and the bytes are repaired to UTF-8 (the
// messages reach the page and the audit log).
std::string shown(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return core::validUtf8(out);
}

core::Error unsafeName(std::string_view name) {
  return core::errorT("不安全的成员名 %s", "unsafe member name %s", shown(name));
}

// Strict about types, lenient about absence: a missing text is empty, a missing
// "files" is no files. Throws json errors; the caller turns them into the message.
std::string textField(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be a string");
  return it->get<std::string>();
}

Manifest decodeManifest(std::istream& in) {
  json j;
  in >> j;  // one value; whatever follows it is ignored
  if (!j.is_object()) throw std::invalid_argument("manifest must be a JSON object");
  Manifest m;
  m.component = textField(j, "component");
  m.version = textField(j, "version");
  m.created = textField(j, "created");
  m.notes = textField(j, "notes");
  auto files = j.find("files");
  if (files == j.end() || files->is_null()) return m;
  if (!files->is_object()) throw std::invalid_argument("\"files\" must be an object");
  for (const auto& [name, v] : files->items()) {
    if (!v.is_object()) throw std::invalid_argument("entry " + shown(name) + " must be an object");
    Entry e;
    auto size = v.find("size");
    if (size != v.end() && !size->is_null()) {
      if (!size->is_number_integer()) throw std::invalid_argument("size of " + shown(name) + " must be an integer");
      if (size->is_number_unsigned() && size->get<std::uint64_t>() > INT64_MAX)
        throw std::invalid_argument("size of " + shown(name) + " is out of range");
      e.size = size->get<std::int64_t>();
    }
    e.sha256 = textField(v, "sha256");
    m.files[name] = std::move(e);
  }
  return m;
}

}  // namespace

// ---- Member

Member::Member(Member&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
Member& Member::operator=(Member&& o) noexcept {
  if (this != &o) {
    close();
    f_ = std::exchange(o.f_, nullptr);
  }
  return *this;
}
Member::~Member() { close(); }

void Member::close() {
  if (f_) zip_fclose(f_);
  f_ = nullptr;
}

core::Result<std::size_t> Member::read(char* buf, std::size_t n) {
  if (!f_) return core::fail(core::Error("member is closed"));
  zip_int64_t got = zip_fread(f_, buf, n);
  if (got < 0) return core::fail(zipError(zip_file_get_error(f_)));
  return static_cast<std::size_t>(got);
}

namespace {

// A member read as a stream, cut off after a byte limit, so the manifest is parsed
// as it is inflated instead of from copies of it.
class MemberStream : public std::streambuf {
 public:
  MemberStream(Member& m, std::uint64_t limit) : m_(m), left_(limit), buf_(64 * 1024, '\0') {}
  bool overLimit() const { return over_; }
  const std::optional<core::Error>& readError() const { return err_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    auto got = m_.read(buf_.data(), buf_.size());
    if (!got) {
      err_ = got.error();
      return traits_type::eof();
    }
    if (*got == 0) return traits_type::eof();
    if (*got > left_) {
      over_ = true;
      return traits_type::eof();
    }
    left_ -= *got;
    setg(buf_.data(), buf_.data(), buf_.data() + *got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  Member& m_;
  std::uint64_t left_;
  std::string buf_;
  bool over_ = false;
  std::optional<core::Error> err_;
};

core::Error duplicateName(std::string_view name) {
  return core::errorT("重复的成员名 %s", "duplicate member name %s", shown(name));
}

// The zip reader refuses an archive with two members of one name without naming
// it; opened again without that check, the name is found for the message.
std::optional<std::string> firstDuplicate(const std::string& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!za) return std::nullopt;
  std::set<std::string> seen;
  std::optional<std::string> dup;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n && !dup; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name && !seen.insert(name).second) dup = name;
  }
  zip_discard(za);
  return dup;
}

}  // namespace

// ---- Bundle

core::Result<std::shared_ptr<Bundle>> Bundle::Open(const std::string& path, bool verify, const Proofs* streamed) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    core::Error cause = zipError(&ze);
    zip_error_fini(&ze);
    if (code == ZIP_ER_EXISTS)
      if (auto dup = firstDuplicate(path)) cause = duplicateName(*dup);
    return core::fail(core::errorT("打不开安装包 %s: %w", "cannot open bundle %s: %w", shown(path), cause));
  }
  // From here the destructor closes the archive on every failing path.
  std::shared_ptr<Bundle> b(new Bundle());
  b->path_ = path;
  b->za_ = za;

  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      continue;
    std::string name = st.name;
    if (!safeMemberName(name)) return core::fail(unsafeName(name));
    // Two members of one name: which one was verified and which one is installed
    // would be anybody's guess.
    if (!b->index_.emplace(name, static_cast<std::uint64_t>(i)).second)
      return core::fail(core::errorT("打不开安装包 %s: %w", "cannot open bundle %s: %w", shown(path), duplicateName(name)));
  }

  if (!b->index_.contains(kManifest))
    return core::fail(core::errorT("安装包缺 manifest.json, 不是Veyra助手的包",
                                   "bundle has no manifest.json; not a Veyra Assistant bundle"));
  zip_stat_t mst;
  zip_stat_init(&mst);
  if (zip_stat_index(za, b->index_.find(kManifest)->second, 0, &mst) == 0 && (mst.valid & ZIP_STAT_SIZE) &&
      mst.size > kMaxManifestBytes)
    return core::fail(manifestTooLarge());
  auto member = b->Open(kManifest);
  if (!member) return core::fail(member.error());
  // The declared size may lie: the stream stops at the limit all the same.
  MemberStream buf(*member, kMaxManifestBytes);
  std::istream in(&buf);
  try {
    b->manifest_ = decodeManifest(in);
  } catch (const std::exception& e) {
    if (buf.overLimit()) return core::fail(manifestTooLarge());
    if (buf.readError()) return core::fail(*buf.readError());
    // The parser quotes what it last read: bytes of the archive, not yet text.
    return core::fail(core::errorT("manifest.json 解析失败: %w", "cannot parse manifest.json: %w",
                                   core::Error(core::validUtf8(e.what()))));
  }
  // A manifest that parsed but went on past the limit is no better.
  if (buf.overLimit()) return core::fail(manifestTooLarge());
  member->close();
  for (const auto& [name, e] : b->manifest_.files)
    if (!safeMemberName(name)) return core::fail(unsafeName(name));
  for (const auto& [name, e] : b->manifest_.files)
    if (!b->index_.contains(name))
      return core::fail(core::errorT("安装包缺文件 %s (清单有, 包里没有)",
                                     "bundle is missing %s (listed in manifest, not in zip)", shown(name)));
  if (verify) {
    if (auto st = b->verifyWith(streamed); !st) return core::fail(st.error());
  }
  return b;
}

Bundle::~Bundle() { (void)Close(); }

core::Status Bundle::Close() {
  if (!za_) return {};
  zip_t* za = std::exchange(za_, nullptr);
  // Read-only: nothing to write back, so discard never loses data.
  zip_discard(za);
  return {};
}

BundleInfo Bundle::info() const {
  BundleInfo i{path_, manifest_.component, manifest_.version, manifest_.created, manifest_.notes, 0, 0};
  i.files = static_cast<std::int64_t>(manifest_.files.size());
  for (const auto& [name, e] : manifest_.files) i.bytes += e.size;
  return i;
}

bool Bundle::Has(std::string_view name) const { return manifest_.files.contains(std::string(name)); }

std::vector<std::string> Bundle::Names() const {
  std::vector<std::string> out;
  out.reserve(manifest_.files.size());
  for (const auto& [name, e] : manifest_.files) out.push_back(name);
  return out;
}

std::int64_t Bundle::Size(std::string_view name) const {
  auto it = manifest_.files.find(std::string(name));
  return it == manifest_.files.end() ? 0 : it->second.size;
}

core::Result<Member> Bundle::Open(std::string_view name) {
  auto it = index_.find(name);
  if (!za_ || it == index_.end()) return core::fail(core::errorT("安装包没有 %s", "bundle has no %s", shown(name)));
  zip_file_t* f = zip_fopen_index(za_, it->second, 0);
  if (!f) return core::fail(zipError(zip_get_error(za_)));
  return Member(f);
}

core::Result<std::string> Bundle::ReadAll(std::string_view name) {
  auto m = Open(name);
  if (!m) return core::fail(m.error());
  std::string out;
  std::string buf(kChunk, '\0');
  for (;;) {
    auto got = m->read(buf.data(), buf.size());
    if (!got) return core::fail(got.error());
    if (*got == 0) break;
    out.append(buf.data(), *got);
  }
  return out;
}

core::Status Bundle::Verify() { return verifyWith(nullptr); }

const CentralEntry* Bundle::centralEntry(const std::vector<CentralEntry>* central, std::uint64_t index) const {
  if (!central || index >= central->size()) return nullptr;
  const CentralEntry& c = (*central)[index];
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za_, index, ZIP_FL_ENC_RAW, &st) != 0) return nullptr;
  constexpr auto kNeed = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD |
                         ZIP_STAT_ENCRYPTION_METHOD;
  if ((st.valid & kNeed) != kNeed) return nullptr;
  if (c.name != st.name || c.size != st.size || c.compSize != st.comp_size || c.crc != st.crc ||
      c.method != st.comp_method || st.encryption_method != ZIP_EM_NONE)
    return nullptr;
  return &c;
}

// Every listed member is proved by one read of its bytes: taken while the file
// arrived (streamed), or from the disk, several members and two threads at a
// time. A member without a passing proof is read once more through the zip
// reader in the manifest's order, so the first failure and its message are what
// they always were.
core::Status Bundle::verifyWith(const Proofs* streamed) {
  if (!za_) return core::fail(core::Error("bundle is closed"));
  auto central = readCentral(path_);
  if (central && central->size() != static_cast<size_t>(zip_get_num_entries(za_, 0))) central.reset();
  const std::vector<CentralEntry>* cd = central ? &*central : nullptr;

  std::set<std::string> proven;
  std::vector<CentralEntry> fromDisk;
  for (const auto& [name, e] : manifest_.files) {
    auto it = index_.find(name);
    const CentralEntry* c = it == index_.end() ? nullptr : centralEntry(cd, it->second);
    if (!c) continue;
    if (streamed) {
      auto p = streamed->find(c->offset);
      if (p != streamed->end() && proves(p->second, *c, e.size, e.sha256)) {
        proven.insert(name);
        continue;
      }
    }
    fromDisk.push_back(*c);
  }
  Proofs disk = proveOnDisk(path_, fromDisk);
  for (const auto& [name, e] : manifest_.files) {
    if (proven.contains(name)) continue;
    auto it = index_.find(name);
    if (const CentralEntry* c = it == index_.end() ? nullptr : centralEntry(cd, it->second)) {
      auto p = disk.find(c->offset);
      if (p != disk.end() && proves(p->second, *c, e.size, e.sha256)) continue;
    }
    if (auto st = verifyOne(name, e); !st) return st;
  }
  return {};
}

core::Status Bundle::verifyOne(const std::string& name, const Entry& e) {
  auto m = Open(name);
  if (!m) return core::fail(m.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return core::fail(core::Error("cannot start SHA-256"));
  std::string buf(kChunk, '\0');
  std::int64_t count = 0;
  for (;;) {
    auto got = m->read(buf.data(), buf.size());
    if (!got) return core::fail(core::errorT("读 %s 失败: %w", "failed to read %s: %w", shown(name), got.error()));
    if (*got == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), *got);
    count += static_cast<std::int64_t>(*got);
  }
  m->close();
  if (count != e.size)
    return core::fail(core::errorT("%s 大小不符 (清单 %d, 实际 %d)", "%s size mismatch (manifest %d, actual %d)", shown(name),
                                   e.size, count));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  if (hexDigest(digest, len) != e.sha256)
    return core::fail(core::errorT("%s 校验失败 (sha256 不符), 安装包已损坏或被改动",
                                   "%s failed verification (sha256 mismatch); the bundle is corrupt or was modified",
                                   shown(name)));
  return {};
}

}  // namespace bundle
