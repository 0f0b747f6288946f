// Returning freed heap memory to the system after a large one-time job (reading the catalog or
// the vectors of a big library, hashing every file): the allocator keeps what such a job freed
// for later use, which at 100,000 assets is hundreds of megabytes the program would otherwise go
// on holding while idle.
//
// Thread-safety: may be called from any thread at any time.
#pragma once

namespace tavrin {

// Hands the free memory at the top and inside the allocator's arenas back to the system; a few
// milliseconds at most. Does nothing where the allocator has no such call.
void release_free_memory();

}  // namespace tavrin
