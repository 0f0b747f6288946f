// The desktop's trash on Linux: the XDG trash (the home trash under $XDG_DATA_HOME/Trash, or a
// volume's own .Trash-<uid>), reached through GIO's g_file_trash, which files the file with a
// .trashinfo naming its original path and deletion time, so the desktop's file manager can put
// it back. Needs no display: it works the same in the headless program.
//
// Thread-safety: move_to_trash() may be called from any thread at once.
#pragma once

#include <memory>

#include "state/trash.hpp"

namespace tavrin {

std::shared_ptr<Trash> make_gio_trash();

}  // namespace tavrin
