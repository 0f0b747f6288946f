// queued_embedding: an embedding request of background work (enrichment, metadata embedding,
// rebuild) sent through the process-wide embedding queue, so that a rebuild and a bulk import
// together never crowd the model server. The request's time limit starts when it is sent, not
// while it waits in the queue.
//
// Thread-safety: may be called from any number of tasks at once.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace tavrin {

// Waits for a slot of embedding_gate(), then generate_embedding() with the same arguments.
Task<Result<std::vector<float>>> queued_embedding(std::string address, std::string model,
                                                  std::string text);

}  // namespace tavrin
