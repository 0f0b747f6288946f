/*
 * Takes a slot before creating the request and keeps it in the coroutine's frame until the answer
 * is read, so waiting costs none of the time limit.
 */
#include "ai/queued_embedding.hpp"

#include "ai/ollama_client.hpp"
#include "ai/request_gate.hpp"

namespace tavrin {

Task<Result<std::vector<float>>> queued_embedding(std::string address, std::string model,
                                                  std::string text) {
  auto wait = embedding_gate().acquire();
  RequestGate::Slot slot = co_await std::move(wait);
  auto op = generate_embedding(std::move(address), std::move(model), std::move(text));
  Result<std::vector<float>> v = co_await std::move(op);
  co_return v;
}

}  // namespace tavrin
