// Launch at login on Linux desktops: an XDG autostart entry for the current user,
// <config home>/autostart/tavrin.desktop, that starts this program without extra arguments.
// <config home> is $XDG_CONFIG_HOME when it is an absolute path, otherwise <home>/.config.
//
// Thread-safety: reentrant; concurrent enable/disable calls race on the one file like any two
// writers of it would (the last one wins).
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace tavrin {

std::filesystem::path autostart_entry_path();

// The entry's text for the program at `exe`. The path is quoted as the Desktop Entry rules ask
// when it holds spaces or other reserved characters.
std::string autostart_entry_text(const std::string& exe);

// Writes the entry for the running program (/proc/self/exe), creating the folder when needed.
Status enable_autostart();
// Removes the entry; a missing entry is not an error.
Status disable_autostart();
bool autostart_entry_exists();

}  // namespace tavrin
