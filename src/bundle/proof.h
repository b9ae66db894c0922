#pragma once
// Proofs of members: each member's CRC-32 and SHA-256 taken in one pass over its
// stored bytes, either while the archive arrives (StreamProver) or from the file
// on disk, several members and two threads at a time (proveOnDisk).
//
// A proof is only ever used to skip a read that would have passed: a member
// counts as verified when its proof was taken at the very local header that the
// zip reader's central directory points to, agrees with that directory entry in
// method, sizes and CRC, and matches the manifest's size and digest. Anything
// else is verified again through the zip reader, which gives the message.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bundle {

struct MemberProof {
  std::uint64_t offset = 0;  // of the member's local header
  std::string name;          // as the local header writes it
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint64_t compSize = 0;  // stored bytes read
  std::uint64_t size = 0;      // content bytes
  std::uint32_t crc = 0;
  std::array<unsigned char, 32> sha256{};
  // The data was read to its end and, when deflated, the stream ended exactly
  // with its last stored byte.
  bool whole = false;
};
// By local header offset.
using Proofs = std::map<std::uint64_t, MemberProof>;

// One entry of the central directory, as the zip reader takes it.
struct CentralEntry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compSize = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

// The central directory of the archive at path, or nullopt when it cannot be
// read without doubt (several end records, gaps, anything unusual): then no
// proof is used and every member is read through the zip reader.
std::optional<std::vector<CentralEntry>> readCentral(const std::string& path);

// Proofs for the given entries, taken from the file: members in parallel, and
// a large member's SHA-256 on a thread of its own beside its CRC-32.
Proofs proveOnDisk(const std::string& path, const std::vector<CentralEntry>& entries);

// Whether proof shows that the member of entry e reads whole with the content of
// the given size and lower-case hex digest.
bool proves(const MemberProof& proof, const CentralEntry& e, std::int64_t size, std::string_view sha256Hex);

std::string hexDigest(const unsigned char* d, unsigned n);

// Takes proofs of the members while an archive's bytes arrive in order, on the
// caller's thread as each piece comes: the bytes are hashed while they are still
// in the cache, with no copy, and the receiving thread has time to spare (the
// sender and the network set the pace). Memory stays a few buffers.
class StreamProver {
 public:
  StreamProver();
  ~StreamProver();
  StreamProver(const StreamProver&) = delete;
  StreamProver& operator=(const StreamProver&) = delete;

  void feed(std::string_view bytes);
  // The proofs of the members that arrived whole.
  Proofs finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bundle
