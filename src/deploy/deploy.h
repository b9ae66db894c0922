#pragma once
// Veyra deployment: which bundle members go where on the tablet (the plan), and
// the run that puts them there: xovi, one compressed tar stream, markers, the
// drop-ins, AppLoad, the optional components and last the six-stage script that
// falls back to the stock start whenever a step fails.
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/progress.h"
#include "probe/probe.h"

namespace bundle {
class Bundle;
}
namespace sshx {
class Client;
}

namespace deploy {

using Logger = std::function<void(std::string_view line)>;

struct FileEntry {
  std::string Device;  // absolute path on the tablet
  std::string Source;  // member name in the bundle
  std::int64_t Mode = 0644;
  std::int64_t Size = 0;
  bool operator==(const FileEntry&) const = default;
};
void to_json(nlohmann::ordered_json& j, const FileEntry& f);

struct Plan {
  std::string Arch;
  std::string ModelKey;
  std::string FWVersion;
  std::string FWID;
  std::string BundleVersion;
  bool NeedXovi = false;
  bool DeployRime = false;
  bool DeployAudio = false;
  bool QMLInject = false;
  bool Librarian = false;
  std::vector<FileEntry> Files;
  std::int64_t TotalBytes = 0;
  std::vector<std::string> Warnings;

  // Read by Run only; never sent to the page.
  std::string zzHeader;  // head of the injection drop-in
  std::string xoviTar;   // bundle member holding xovi (only with NeedXovi)
  std::string xoviArch;
  std::string imeBin;    // under dist/
  std::string veyraBin;  // under veyra-dist/
};
void to_json(nlohmann::ordered_json& j, const Plan& p);

// One row of names per supported architecture.
struct ArchNames {
  std::string ime, rimeIme, hook, ext, xovi, qmdTool, qmlInject, qmlInjectImpl, backend;
};
core::Result<ArchNames> archFor(std::string_view arch);

// Reads only the bundle's manifest; nothing on the tablet.
core::Result<Plan> NewPlan(const bundle::Bundle& b, probe::Info info);

// Refuses a plan whose files do not fit on the tablet's file systems (the probe's
// free space, with a margin), naming the file system and the amounts.
core::Status CheckSpace(const Plan& plan, const probe::Info& info);

// A firmware build stamp as a number; 0 when it is none.
std::int64_t FWNumber(std::string_view text);

// ---- the tar stream

// Receives the stream's bytes in order; an error stops the packer.
using Sink = std::function<core::Status(const char* data, std::size_t n)>;

struct TarOptions {
  std::time_t mtime = 0;  // 0: the moment packing begins
  // Members whose first bytes do not shrink are sent as stored deflate blocks:
  // recompressing fonts, images and archives costs time and saves nothing.
  bool storeIncompressible = true;
  int level = -1;  // zlib level of the rest (-1: zlib's default)
  // Told the count of file bytes whose compressed form has just gone to the sink
  // (the input still in the compressor is not counted yet).
  std::function<void(std::size_t)> counted;
};

// One gzip-compressed tar stream of files (in the order given), each file behind
// the directory entries of its parents not yet written.
core::Status writeTar(const Sink& out, bundle::Bundle& b, const std::vector<FileEntry>& files,
                      const TarOptions& opts = {});

// A bounded in-memory pipe between the packer thread and the upload. Either end
// closing (with an error, or the reader giving up) unblocks the other at once.
class Pipe {
 public:
  explicit Pipe(std::size_t capacity = 1 << 20);
  core::Status write(const char* data, std::size_t n);
  // Up to cap bytes; 0 at the end of a clean stream; the writer's error otherwise.
  core::Result<std::size_t> read(char* buf, std::size_t cap);
  void closeWrite(core::Status st);
  void closeRead();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<char> buf_;
  std::size_t head_ = 0, len_ = 0;
  bool writeClosed_ = false, readClosed_ = false;
  core::Status writeStatus_;
};

// Counts a transfer's file bytes into progress as the upload takes the stream out
// of the pipe, so the count follows the link rather than the packer, which runs
// ahead by the pipe's contents. The packer marks how far the compressed stream had
// got when some file bytes were in it; the reader counts them once it has read past
// that mark.
class UploadCounter {
 public:
  explicit UploadCounter(core::ProgressMeter* progress) : progress_(progress) {}
  // Packer side: n compressed bytes went into the pipe; file bytes are in the
  // stream written so far (TarOptions::counted).
  void wrote(std::size_t n);
  void packed(std::size_t fileBytes);
  // Upload side: n compressed bytes taken from the pipe.
  void taken(std::size_t n);
  // The whole stream arrived: the closing report.
  void finish();

 private:
  core::ProgressMeter* progress_;
  std::mutex mu_;
  std::int64_t written_ = 0, read_ = 0, files_ = 0, counted_ = 0;
  std::deque<std::pair<std::int64_t, std::int64_t>> marks_;  // (compressed end, file bytes)
};

// ---- the run

// What the tablet's install record and df say after a failed step.
struct TabletOutcome {
  bool read = false;        // the record could be read
  std::string state;        // running, done, undone, undo-incomplete
  std::string fullDisk;     // "/" or "/home" when that file system is (nearly) full; UTF-8
  std::int64_t freeKB = 0;  // its free space
};
// The answer of the read-back: the record's last state line, "---", then df -Pk's
// lines without their heading.
TabletOutcome parseOutcome(std::string_view answer);

// Carries out the plan on the tablet; every step logs to log. The transfer's
// bytes go to progress (when given), whose total is the plan's TotalBytes.
core::Status Run(const core::Ctx& ctx, sshx::Client& client, bundle::Bundle& b, const Plan& plan,
                 const Logger& log, core::ProgressMeter* progress = nullptr);

// Says what became of an earlier install that the desktop never heard the end
// of (the link was lost, the tablet lost power): read from the tablet's record,
// said once. Quiet when there is nothing to say or the record cannot be read.
void ReportEarlierInstall(const core::Ctx& ctx, sshx::Client& client, const Logger& log);

// Packs the plan's files and sends them through the tar receive script; the
// seconds it took on success. progress counts the files' own bytes as they enter
// the compressed stream (the compressed size is not known ahead), and gets its
// closing report once the tablet has received the whole stream.
core::Result<double> Transfer(const core::Ctx& ctx, sshx::Client& client, bundle::Bundle& b,
                              const std::vector<FileEntry>& files, const TarOptions& opts = {},
                              core::ProgressMeter* progress = nullptr);

// The device scripts, sent as they are written (scripts/*.sh).
namespace scripts {
extern const std::string_view kReceive;
extern const std::string_view kRime;
extern const std::string_view kAudio;
extern const std::string_view kSixStage;
extern const std::string_view kVeyraDropin;
extern const std::string_view kStoreDropin;
extern const std::string_view kAppload;
extern const std::string_view kXovi;
extern const std::string_view kJob;
}  // namespace scripts

}  // namespace deploy
