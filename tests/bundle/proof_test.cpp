// Proofs taken while a bundle arrives or from the disk: they must cover the
// members they can, and never change what opening the bundle answers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "bundle/bundle.h"
#include "bundle/proof.h"
#include "i18n/i18n.h"
#include "temp_dir.h"
#include "zipmaker.h"

namespace fs = std::filesystem;
using bundletest::Member;
using bundletest::manifestFor;
using bundletest::readBytes;
using bundletest::writeBytes;
using bundletest::writeZip;

namespace {

struct TempDir : testutil::TempDir {
  TempDir() : testutil::TempDir("veyra-proof-test-") {}
};

struct LangGuard {
  ~LangGuard() { i18n::Set("zh"); }
};


std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void put16(std::string& s, unsigned v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// A zip as streaming writers make it: every member deflated, its CRC and sizes
// in a data descriptor after the data (with or without the descriptor's
// signature), zeros in the local header.
std::string descriptorZip(const std::vector<Member>& members, bool signature) {
  std::string out, central;
  for (const auto& m : members) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string data(deflateBound(&z, m.content.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m.content.data()));
    z.avail_in = static_cast<uInt>(m.content.size());
    z.next_out = reinterpret_cast<Bytef*>(data.data());
    z.avail_out = static_cast<uInt>(data.size());
    deflate(&z, Z_FINISH);
    data.resize(z.total_out);
    deflateEnd(&z);
    auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.content.data()), static_cast<uInt>(m.content.size())));
    auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 8);  // sizes follow the data
    put16(out, 8);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put16(out, static_cast<unsigned>(m.name.size()));
    put16(out, 0);
    out += m.name + data;
    if (signature) put32(out, 0x08074b50);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, static_cast<std::uint32_t>(m.content.size()));
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 8);
    put16(central, 8);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(data.size()));
    put32(central, static_cast<std::uint32_t>(m.content.size()));
    put16(central, static_cast<unsigned>(m.name.size()));
    for (int i = 0; i < 4; ++i) put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += m.name;
  }
  auto cdOffset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<unsigned>(members.size()));
  put16(out, static_cast<unsigned>(members.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cdOffset);
  put16(out, 0);
  return out;
}

// The proofs of an archive's bytes fed in pieces of the given size.
bundle::Proofs streamed(const std::string& bytes, size_t piece) {
  bundle::StreamProver prover;
  for (size_t at = 0; at < bytes.size(); at += piece) prover.feed(std::string_view(bytes).substr(at, piece));
  return prover.finish();
}

std::vector<Member> withManifest(std::vector<Member> m) {
  m.push_back({"manifest.json", manifestFor(m).dump()});
  return m;
}

}  // namespace

// Every member, stored or deflated, empty or large enough to be hashed on two
// threads, written by the zip library or by a streaming writer with data
// descriptors, is proved whichever way its bytes are cut into pieces, from the
// stream and from the disk alike.
TEST(Proofs, CoverEveryMemberWhateverThePieces) {
  TempDir dir;
  const std::vector<Member> payload = {{"dist/a.qm", "alpha alpha alpha alpha", false},
                                       {"empty", "", true},
                                       {"bin/big", randomBytes(5 << 20, 1), true},
                                       {"bin/big-deflated", std::string(3 << 20, 'x') + randomBytes(3 << 20, 2), false},
                                       {"etc/stored", randomBytes(70000, 3), true}};
  struct Archive {
    std::string label;
    std::string bytes;
  };
  std::vector<Archive> archives;
  fs::path p = dir.path / "lib.zip";
  writeZip(p, withManifest(payload));
  archives.push_back({"zip library", readBytes(p)});
  std::vector<Member> small(payload.begin(), payload.end());
  small.erase(small.begin() + 2);  // a stored member cannot carry a descriptor
  archives.push_back({"descriptor with signature", descriptorZip(withManifest(small), true)});
  archives.push_back({"descriptor without signature", descriptorZip(withManifest(small), false)});

  for (const auto& a : archives) {
    fs::path file = dir.path / "a.zip";
    writeBytes(file, a.bytes);
    auto central = bundle::readCentral(file.string());
    ASSERT_TRUE(central) << a.label;
    auto digests = manifestFor(payload)["files"];
    auto onDisk = bundle::proveOnDisk(file.string(), *central);
    for (size_t piece : {size_t(1), size_t(7), size_t(4096), size_t(1 << 20), a.bytes.size()}) {
      if (piece == 1 && a.bytes.size() > (1 << 20)) piece = 3;  // one byte at a time takes too long
      auto proofs = streamed(a.bytes, piece);
      int proved = 0;
      for (const auto& e : *central) {
        if (e.name == "manifest.json") continue;
        const auto& d = digests.at(e.name);
        ASSERT_TRUE(proofs.contains(e.offset)) << a.label << " " << e.name << " piece " << piece;
        EXPECT_TRUE(bundle::proves(proofs.at(e.offset), e, d["size"], d["sha256"].get<std::string>()))
            << a.label << " " << e.name << " piece " << piece;
        EXPECT_TRUE(bundle::proves(onDisk.at(e.offset), e, d["size"], d["sha256"].get<std::string>()))
            << a.label << " " << e.name;
        // Another member's size or digest is no proof.
        EXPECT_FALSE(bundle::proves(proofs.at(e.offset), e, d["size"].get<std::int64_t>() + 1,
                                    d["sha256"].get<std::string>()));
        ++proved;
      }
      EXPECT_EQ(proved, static_cast<int>(a.label == "zip library" ? payload.size() : small.size())) << a.label;
    }
    auto b = bundle::Bundle::Open(file.string(), true);
    EXPECT_TRUE(b) << a.label << ": " << b.error().text();
  }
}

// Whatever is wrong with a bundle, opening it with the proofs of its bytes as they
// arrived answers exactly what opening it from the disk answers, in both
// languages; a good bundle opens either way.
TEST(Proofs, SameAnswerWithAndWithoutStreamedProofs) {
  LangGuard lg;
  TempDir dir;
  const std::string big = randomBytes(6 << 20, 4);
  struct Case {
    std::string label;
    std::function<std::string()> make;  // the archive's bytes
    std::string enPrefix;               // "" for a bundle that opens
  } cases[] = {
      {"good", [&] {
         fs::path p = dir.path / "t.zip";
         writeZip(p, withManifest({{"a.bin", big, true}, {"b.txt", "bee", false}}));
         return readBytes(p);
       },
       ""},
      {"CRC damage in a large stored member", [&] {
         fs::path p = dir.path / "t.zip";
         writeZip(p, withManifest({{"b.txt", "bee", false}, {"a.bin", big, true}}));
         std::string s = readBytes(p);
         s[s.find(big.substr(3 << 20, 64))] ^= 1;
         return s;
       },
       "failed to read a.bin: "},
      {"damaged deflate stream", [&] {
         fs::path p = dir.path / "t.zip";
         std::string text;
         for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
         writeZip(p, withManifest({{"a.txt", text, false}}));
         std::string s = readBytes(p);
         s[200] = static_cast<char>(s[200] ^ 0x55);
         return s;
       },
       "failed to read a.txt: "},
      {"digest of other content", [&] {
         fs::path p = dir.path / "t.zip";
         std::vector<Member> m = {{"a.bin", big, true}};
         m.push_back({"manifest.json", manifestFor({{"a.bin", big.substr(1) + "!"}}).dump()});
         writeZip(p, m);
         return readBytes(p);
       },
       "a.bin failed verification (sha256 mismatch)"},
      {"shorter than listed", [&] {
         fs::path p = dir.path / "t.zip";
         std::vector<Member> m = {{"a.bin", big.substr(10), true}};
         m.push_back({"manifest.json", manifestFor({{"a.bin", big}}).dump()});
         writeZip(p, m);
         return readBytes(p);
       },
       "a.bin size mismatch"},
      {"second member fails, first one passes", [&] {
         fs::path p = dir.path / "t.zip";
         std::vector<Member> m = {{"a.bin", big, true}, {"z.bin", "zed", true}};
         m.push_back({"manifest.json", manifestFor({{"a.bin", big}, {"z.bin", "ZED"}}).dump()});
         writeZip(p, m);
         return readBytes(p);
       },
       "z.bin failed verification (sha256 mismatch)"},
      {"directory points into another member", [&] {
         // b.bin's entry is made to point at a copy of b.bin's local header hidden
         // inside the unlisted a.bin, followed by other bytes; the genuine b.bin
         // still follows in the stream, and must not vouch for the copy.
         fs::path p = dir.path / "t.zip";
         const std::string good = randomBytes(4000, 5), evil = randomBytes(4000, 6);
         std::string filler(2 + 200 + good.size() + 2, 'f');
         writeZip(p, {{"a.bin", filler, true}, {"b.bin", good, true}, {"manifest.json", manifestFor({{"b.bin", good}}).dump()}});
         std::string s = readBytes(p);
         size_t fill = s.find(filler);
         size_t data = s.find(good);
         size_t genuine = s.rfind(std::string("PK\x03\x04", 4), data);
         std::string hidden = "xx" + s.substr(genuine, data - genuine) + evil + "yy";
         s.replace(fill, hidden.size(), hidden);
         size_t cd = s.find(std::string("PK\x01\x02", 4));
         size_t entry = s.find(std::string("PK\x01\x02", 4), cd + 4);  // b.bin's
         auto at = static_cast<std::uint32_t>(fill + 2);
         for (int i = 0; i < 4; ++i) s[entry + 42 + i] = static_cast<char>((at >> (8 * i)) & 0xff);
         return s;
       },
       "failed to read b.bin: "},
      {"deflated members with data descriptors", [&] {
         std::string s = descriptorZip(withManifest({{"a.txt", "aaaa"}, {"b.txt", std::string(100000, 'b')}}), true);
         return s;
       },
       ""},
      {"cut short", [&] {
         fs::path p = dir.path / "t.zip";
         writeZip(p, withManifest({{"a.bin", big, true}}));
         std::string s = readBytes(p);
         return s.substr(0, s.size() - 30);
       },
       "cannot open bundle "},
  };
  for (const auto& c : cases) {
    fs::path p = dir.path / "case.zip";
    std::string bytes = c.make();
    writeBytes(p, bytes);
    auto proofs = streamed(bytes, 65536 + 17);
    for (const char* lang : {"en", "zh"}) {
      i18n::Set(lang);
      auto fromDisk = bundle::Bundle::Open(p.string(), true);
      auto withProofs = bundle::Bundle::Open(p.string(), true, &proofs);
      ASSERT_EQ(fromDisk.has_value(), withProofs.has_value()) << c.label;
      if (c.enPrefix.empty()) {
        EXPECT_TRUE(fromDisk) << c.label << ": " << fromDisk.error().text();
        continue;
      }
      ASSERT_FALSE(fromDisk) << c.label;
      EXPECT_EQ(fromDisk.error().text(), withProofs.error().text()) << c.label;
      if (std::string(lang) == "en")
        EXPECT_EQ(fromDisk.error().text().substr(0, c.enPrefix.size()), c.enPrefix) << c.label;
    }
  }
}
