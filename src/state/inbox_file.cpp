/*
 * Turns inbox files into JSON; the list form calls to_value() on each file and wraps the resulting
 * array in an object, even when it is empty.
 */
#include "state/inbox_file.hpp"

namespace tavrin {

json::value InboxFile::to_value() const {
  json::object o;
  o["name"] = name;
  o["reason"] = reason;
  o["size"] = size;
  o["state"] = state == State::Waiting ? "waiting" : "refused";
  return o;
}

json::value inbox_files_to_value(const std::vector<InboxFile>& files) {
  json::array list;
  list.reserve(files.size());
  for (const InboxFile& f : files) list.push_back(f.to_value());
  json::object o;
  o["files"] = std::move(list);
  return o;
}

}  // namespace tavrin
