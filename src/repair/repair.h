#pragma once
// Recovery and maintenance on the tablet: the device scripts of the uninstall,
// the panel repair, the emergency repair and the diagnostics report, and the
// desktop side of that report.
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace sshx {
class Client;
}

namespace repair {

namespace scripts {
extern const std::string_view kDiagnostics;
extern const std::string_view kRescue;
extern const std::string_view kUninstall;
extern const std::string_view kPanelRepair;
}  // namespace scripts

// The one remote command of the diagnostics export: the script as a quoted
// here-document, so nothing in it is expanded on the way and no input is needed.
std::string diagnosticsCommand();

// Credentials replaced by "***": a credential word (token, password, passwd,
// secret, authorization) keeps itself and its separator, the value goes (with a
// "bearer" in front, and a value on the next line too); a web-token-like run
// goes whole. Expects valid UTF-8.
std::string maskSecrets(std::string_view text);

// The report file's text: header line, the masked output, and the masked error
// output under its own title when there is any. Bytes from the tablet are made
// valid UTF-8 first.
std::string diagnosticsReport(std::string_view header, std::string_view out, std::string_view err);

}  // namespace repair

namespace deploy {

// Removes Veyra and the kit from both layers of the tablet's /etc; only a failed
// or cancelled SSH command fails it.
core::Status Uninstall(const core::Ctx& ctx, sshx::Client& client);
// Reports and clears the fuse and the start log, restarts xochitl once.
core::Status RepairPanel(const core::Ctx& ctx, sshx::Client& client);

}  // namespace deploy
