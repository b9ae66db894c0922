#include "bundle/bundle.h"

#include <openssl/evp.h>
#include <zip.h>

#include <sstream>
#include <utility>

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

core::Error zipError(zip_error_t* ze) { return core::Error(zip_error_strerror(ze)); }

// A NUL inside a name would end it early in messages; show it visibly instead.
std::string shown(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}

core::Error unsafeName(std::string_view name) {
  return core::errorT("不安全的成员名 %s", "unsafe member name %s", shown(name));
}

std::string hex(const unsigned char* d, unsigned n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

// Strict about types, lenient about absence: a missing text is empty, a missing
// "files" is no files. Throws json errors; the caller turns them into the message.
std::string textField(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be a string");
  return it->get<std::string>();
}

Manifest decodeManifest(const std::string& text) {
  std::istringstream in(text);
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

// ---- Bundle

core::Result<std::shared_ptr<Bundle>> Bundle::Open(const std::string& path, bool verify) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    core::Error cause = zipError(&ze);
    zip_error_fini(&ze);
    return core::fail(core::errorT("打不开安装包 %s: %w", "cannot open bundle %s: %w", path, cause));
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
    b->index_[name] = static_cast<std::uint64_t>(i);  // a later duplicate wins
  }

  if (!b->index_.contains(kManifest))
    return core::fail(core::errorT("安装包缺 manifest.json, 不是Veyra助手的包",
                                   "bundle has no manifest.json; not a Veyra Assistant bundle"));
  auto text = b->ReadAll(kManifest);
  if (!text) return core::fail(text.error());
  try {
    b->manifest_ = decodeManifest(*text);
  } catch (const std::exception& e) {
    return core::fail(core::errorT("manifest.json 解析失败: %w", "cannot parse manifest.json: %w", core::Error(e.what())));
  }
  for (const auto& [name, e] : b->manifest_.files)
    if (!safeMemberName(name)) return core::fail(unsafeName(name));
  for (const auto& [name, e] : b->manifest_.files)
    if (!b->index_.contains(name))
      return core::fail(core::errorT("安装包缺文件 %s (清单有, 包里没有)",
                                     "bundle is missing %s (listed in manifest, not in zip)", name));
  if (verify) {
    if (auto st = b->Verify(); !st) return core::fail(st.error());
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

core::Status Bundle::Verify() {
  for (const auto& [name, e] : manifest_.files)
    if (auto st = verifyOne(name, e); !st) return st;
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
    if (!got) return core::fail(core::errorT("读 %s 失败: %w", "failed to read %s: %w", name, got.error()));
    if (*got == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), *got);
    count += static_cast<std::int64_t>(*got);
  }
  m->close();
  if (count != e.size)
    return core::fail(core::errorT("%s 大小不符 (清单 %d, 实际 %d)", "%s size mismatch (manifest %d, actual %d)", name,
                                   e.size, count));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  if (hex(digest, len) != e.sha256)
    return core::fail(core::errorT("%s 校验失败 (sha256 不符), 安装包已损坏或被改动",
                                   "%s failed verification (sha256 mismatch); the bundle is corrupt or was modified",
                                   name));
  return {};
}

}  // namespace bundle
