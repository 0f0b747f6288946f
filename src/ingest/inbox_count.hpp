// How many files wait in an inbox to be taken in: the files the inbox listing shows as waiting
// (those the processor would take as they stand), the one being processed included, as it stays in
// the inbox until it is filed. Lets a follower show how far an import has gone ("3 of 80") while
// the processor works through a batch one file at a time.
//
// Thread-safety: stateless; blocking (lists the folder).
#pragma once

#include <cstdint>

#include "base/fs.hpp"

namespace tavrin {

// 0 when the folder cannot be listed.
uint32_t count_inbox_files(const fs::path& inbox);

}  // namespace tavrin
