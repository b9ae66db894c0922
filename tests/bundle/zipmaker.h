#pragma once
// Builds small test bundles with libzip: members, a manifest computed from them,
// and the knobs to break either.
#ifdef _WIN32
#include <windows.h>
#endif
#include <openssl/evp.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace bundletest {

// A file's bytes, and a file made of bytes (the tests damage bundles this way).
inline std::string readBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void writeBytes(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

inline std::string sha256Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static const char* hx = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hx[d[i] >> 4];
    out += hx[d[i] & 15];
  }
  return out;
}

struct Member {
  std::string name;
  std::string content;
  bool store = false;  // uncompressed, so tests can damage the bytes in place
};

// A manifest listing members with their true size and digest.
inline nlohmann::json manifestFor(const std::vector<Member>& members, const std::string& component = "veyra") {
  nlohmann::json files = nlohmann::json::object();
  for (const auto& m : members)
    files[m.name] = {{"size", m.content.size()}, {"sha256", sha256Hex(m.content)}};
  return {{"component", component}, {"version", "v1.2.1"}, {"created", "2026-11-20"}, {"files", files}};
}

inline void writeZip(const std::filesystem::path& path, const std::vector<Member>& members) {
  int err = 0;
  std::u8string name = path.u8string();  // libzip takes UTF-8 names on Windows too
  zip_t* z = zip_open(reinterpret_cast<const char*>(name.c_str()), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const auto& m : members) {
    zip_source_t* src = zip_source_buffer(z, m.content.data(), m.content.size(), 0);
    zip_int64_t idx = zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(z));
    if (m.store) zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

// How many descriptors this process holds on path (an archive staying open).
#ifdef _WIN32
// Windows has no list of a process's open files: 1 when path is open somewhere
// (an exclusive open is refused), 0 when not.
inline int openCount(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION ? 1 : 0;
  CloseHandle(h);
  return 0;
}
#else
inline int openCount(const std::filesystem::path& path) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == path) ++n;
  }
  return n;
}
#endif

}  // namespace bundletest
