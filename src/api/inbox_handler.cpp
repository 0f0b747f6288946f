// GET /api/inbox: the files that sit in the library's inbox and what becomes of each, as the
// running inbox watcher sees them; an empty list when no watcher runs.
#include "api/handlers.hpp"
#include "base/json.hpp"

namespace tavrin::api {

Task<Response> inbox(const ApiContext& ctx) {
  std::shared_ptr<InboxWatch> watch;
  {
    auto lock = ctx.state->watcher.lock();
    auto slot = co_await std::move(lock);
    watch = *slot;
  }
  std::vector<InboxFile> files;
  if (watch) {
    auto list = blocking([watch] { return watch->list_inbox(); });
    files = co_await std::move(list);
  }
  std::string out;
  json::Writer w(out, json::Writer::Style::Compact);
  w.value(inbox_files_to_value(files), /*sort_keys=*/true);
  co_return json_response(200, std::move(out));
}

}  // namespace tavrin::api
