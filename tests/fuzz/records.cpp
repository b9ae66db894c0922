// The tablet's short answers that the desktop reads: a device job's journal, the
// install record with df after a failed step, and the remote shell's group line.
#include "deploy/deploy.h"
#include "fuzz.h"
#include "repair/job.h"
#include "sshx/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzText(data, size);
  // Each reaches a message for the user.
  repair::Journal j = repair::parseJournal(in);
  FUZZ_CHECK(j.reached && isUtf8(j.outcome));
  deploy::TabletOutcome o = deploy::parseOutcome(in);
  FUZZ_CHECK(o.read && isUtf8(o.fullDisk));
  FUZZ_CHECK(o.fullDisk.empty() || o.freeKB < 1024);
  long shell = 0;
  if (auto pgid = sshx::parseGroupLine(in, &shell)) FUZZ_CHECK(*pgid > 1);
  return 0;
}
