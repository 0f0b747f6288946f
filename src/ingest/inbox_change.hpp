// InboxChange: what the inbox watcher learns about one path of the inbox, from a file-system
// notification or from its own start-up scan.
// Thread-safety: a plain value.
#pragma once

#include <cstdint>

namespace tavrin {

enum class InboxChange : uint8_t {
  Created,  // the entry appeared (a writer may have it open)
  Written,  // its content was written (a writer has it open)
  Changed,  // another change: moved in, attributes
  Closed,   // a writer closed it
  Removed,  // it left the folder
  Retry,    // the start-up scan failed to take it in: try again after the back-off
  Listed,   // the start-up scan found it changed moments ago: a writer may still have it open
};

}  // namespace tavrin
