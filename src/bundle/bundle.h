#pragma once
// An install bundle: one zip archive with a manifest of sizes and SHA-256 digests.
// A bundle is proved against its manifest before anything reaches the tablet, then
// serves its members by name. It is read by one caller at a time; whoever shares
// it holds a shared_ptr, and the archive closes when the last holder lets go.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/proof.h"
#include "core/error.h"

struct zip;
struct zip_file;

namespace bundle {

// Which system a bundle installs: "veyra" or "android-rmppm".
using Component = std::string;

struct Entry {
  std::int64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
};

struct Manifest {
  Component component;
  std::string version;
  std::string created;
  std::string notes;
  std::map<std::string, Entry> files;  // std::map keeps byte order for Names()
};

// The page's summary of an opened bundle.
struct BundleInfo {
  std::string path;
  std::string component;
  std::string version;
  std::string created;
  std::string notes;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};
void to_json(nlohmann::ordered_json& j, const BundleInfo& b);

// A reader over one member's uncompressed content. The zip reader checks the
// member's CRC-32 when the last byte has been read; a mismatch is a read error.
class Member {
 public:
  Member(Member&& o) noexcept;
  Member& operator=(Member&& o) noexcept;
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;
  ~Member();
  // Up to n bytes into buf; 0 at the end.
  core::Result<std::size_t> read(char* buf, std::size_t n);
  void close();

 private:
  friend class Bundle;
  explicit Member(zip_file* f) : f_(f) {}
  zip_file* f_ = nullptr;
};

class Bundle {
 public:
  // Opens the archive, reads and checks the manifest and, with verify, proves
  // every listed member. A failure leaves nothing open. Proofs taken while the
  // file arrived (streamed) spare the members they prove a second read; the
  // outcome is the same with them and without.
  static core::Result<std::shared_ptr<Bundle>> Open(const std::string& path, bool verify,
                                                    const Proofs* streamed = nullptr);

  ~Bundle();
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  core::Status Close();

  const std::string& Path() const { return path_; }
  const Manifest& manifest() const { return manifest_; }
  BundleInfo info() const;

  bool Has(std::string_view name) const;
  std::vector<std::string> Names() const;
  std::int64_t Size(std::string_view name) const;

  // Any member of the archive, listed or not.
  core::Result<Member> Open(std::string_view name);
  core::Result<std::string> ReadAll(std::string_view name);
  core::Status Verify();

 private:
  Bundle() = default;
  core::Status verifyWith(const Proofs* streamed);
  core::Status verifyOne(const std::string& name, const Entry& e);
  // The central directory entry of the archive member at index, when this
  // archive's directory could be read and agrees with the zip reader's.
  const CentralEntry* centralEntry(const std::vector<CentralEntry>* central, std::uint64_t index) const;

  std::string path_;
  Manifest manifest_;
  zip* za_ = nullptr;
  std::map<std::string, std::uint64_t, std::less<>> index_;
};

// Member names become paths on the tablet: refuse absolute ones, ".." segments,
// backslashes and NUL bytes.
bool safeMemberName(std::string_view name);

}  // namespace bundle
