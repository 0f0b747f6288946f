// FsWatcher: the platform seam for file-system notifications. It watches one folder
// non-recursively (events about the folder's direct entries only) and calls back on a thread of
// its own with the kind of each event and the paths it concerns, in the order they happened.
//
// Kinds: Create (an entry appeared), Write (its content was written), Modify (its metadata or name
// changed; an entry moved into the folder arrives as a name modification), Close (a writer closed
// it), Remove (it was deleted or moved out of the folder), Access and Other. A backend that cannot
// tell a write or a close apart reports a write as Modify and no Close; users must cope. An error
// from the platform is passed to the callback as an Error. When the platform had to discard events
// (its queue overflowed), the backend reports every regular file then present in the folder as
// created, so no file goes unnoticed.
//
// Linux backend: inotify. (A macOS backend maps FSEvents onto the same interface.)
//
// Thread-safety: the callback runs on the watcher's thread, one event at a time, and may block;
// destroying the FsWatcher stops watching and waits for that thread, so the callback must not
// block for ever (unblock it first) and must not destroy its own FsWatcher.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/fs.hpp"
#include "base/result.hpp"

namespace tavrin {

enum class FsEventKind { Create, Write, Modify, Close, Remove, Access, Other };

struct FsEvent {
  FsEventKind kind = FsEventKind::Other;
  std::vector<fs::path> paths;
};

using FsCallback = std::function<void(Result<FsEvent>)>;

class FsWatcher {
 public:
  virtual ~FsWatcher() = default;

  // Starts watching `folder`. Fails with the system's reason when it cannot be watched (for
  // example it does not exist or is not a folder); no thread is left running then.
  static Result<std::unique_ptr<FsWatcher>> watch(const fs::path& folder, FsCallback callback);
};

}  // namespace tavrin
