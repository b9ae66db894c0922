#pragma once
// What differs per operating system, behind one small surface.
#include <string>

#include "core/error.h"

namespace platform {

// The user's configuration folder (roaming application data on Windows); empty
// when the system cannot name one.
std::string configDir();
// The user's cache folder; empty when unknown.
std::string cacheDir();
std::string tempDir();
std::string homeDir();

// Starts the desktop's file manager on path (explorer on Windows, xdg-open
// elsewhere) and returns at once; the child is reaped in the background.
core::Status openInFileManager(const std::string& path);

}  // namespace platform
