// The Linux desktop Shell: GTK 3 on the main thread, the tray through libayatana-appindicator3,
// windows holding a WebKitGTK view of a page compiled into the program (custom scheme
// "tavrin://"), the page bridge (window.tavrin: invoke, listen, pickFolder, setAutostart), the
// GTK folder chooser, launch at login as an XDG autostart entry, and the default browser.
//
// Only pages served from the program itself may call the bridge; a window's view cannot navigate
// anywhere else.
//
// Thread-safety: as Shell. Every GTK and WebKit call happens on the main thread (the thread that
// created the shell and calls run()); work from other threads is queued to it.
#pragma once

#include <memory>

#include "shell/shell.hpp"

namespace tavrin {

// Connects to the display. Fails when there is none (the caller then runs headless).
// REQUIRES: called on the main thread, once.
Result<std::shared_ptr<Shell>> make_gtk_shell();

}  // namespace tavrin
