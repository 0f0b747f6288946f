// File helpers shared by the stores: whole-file reads and the atomic replace.
// Thread-safety: reentrant; the caller serialises writes to the same target.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tavrin {

namespace fs = std::filesystem;

// Reads the whole file. Errors name the path and the system's reason.
Result<std::string> read_file(const fs::path& path);

// True when the file's content is exactly `bytes`. Reads in small pieces and stops at the first
// difference, so a large file can be checked without a buffer of its size.
Result<bool> file_equals(const fs::path& path, std::string_view bytes);

// Writes `bytes` to `path` with the extension replaced by "tmp" (catalog.json → catalog.tmp),
// flushes it to the storage device when `durable`, then renames it over `path` in one step.
// After a failure `path` is unchanged; a partial temporary file may remain.
Status atomic_write(const fs::path& path, std::string_view bytes, bool durable = true);

// Renames `from` to `to` unless something already exists at `to`, in one step where the file
// system allows it: true when moved, false when `to` was taken (nothing moved then). On a file
// system without an exclusive rename, a hard link and an unlink stand in; without hard links
// either, a look before a plain rename (which a racing writer could still beat).
Result<bool> rename_no_replace(const fs::path& from, const fs::path& to);

// Writes `bytes` to `path` in place (create or truncate) with the given permission bits.
Status write_file(const fs::path& path, std::string_view bytes, unsigned mode = 0644);

// The text of a system error: "No such file or directory (os error 2)".
std::string os_error_text(int err);
// The kind of a system error: NotFound for a missing file or folder, TimedOut for a time-out,
// Io for every other.
ErrorKind kind_of_os_error(int err);
// A failure from the system error `err`: of its kind, with `context` followed by its text as the
// message ("cannot read /x: " gives "cannot read /x: No such file or directory (os error 2)").
// Pass errno saved in a local when `context` is built in the same call.
std::unexpected<Error> fail_os(int err, std::string_view context = {});

}  // namespace tavrin
