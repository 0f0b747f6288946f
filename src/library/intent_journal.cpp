/*
 * Turns an Intent into one line of JSON and back, and stores each as its own file in the journal
 * folder. note() writes one and hands back its path, which clear() later unlinks. After a restart,
 * list() parses whatever notes remain and pairs each with its path, so the caller can settle the
 * change and then clear it.
 */
#include "library/intent_journal.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "base/json.hpp"
#include "base/uuid.hpp"

namespace tavrin {
namespace {

// These words are stored in notes and must still match after a restart; list() reports a note with
// any other kind as unreadable.
constexpr std::string_view kTake = "take";
constexpr std::string_view kDelete = "delete";

}  // namespace

std::string intent_to_json(const Intent& intent) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Compact);
  w.begin_object();
  w.key("kind");
  w.string(intent.kind == Intent::Kind::Take ? kTake : kDelete);
  w.key("id");
  w.string(intent.id);
  w.key("fileName");
  w.string(intent.file_name);
  if (intent.kind == Intent::Kind::Take) {
    w.key("inboxName");
    w.string(intent.inbox_name);
  }
  w.end_object();
  out += '\n';
  return out;
}

Result<Intent> intent_from_json(std::string_view text) {
  TRY(json::value v, json::parse_strict(text));
  TRY(const json::object* obj, json::get_object(v, "note"));
  auto member = [obj](std::string_view key) -> Result<std::string> {
    const json::value* m = json::find(*obj, key);
    if (!m) return fail(ErrorKind::Invalid, fmt::format("the note has no {}", key));
    return json::get_string(*m, key);
  };
  Intent intent;
  // The kind is read first because it decides whether inboxName is required; a delete note passes
  // without one.
  TRY(std::string kind, member("kind"));
  if (kind == kTake) {
    intent.kind = Intent::Kind::Take;
    TRY(intent.inbox_name, member("inboxName"));
  } else if (kind == kDelete) {
    intent.kind = Intent::Kind::Delete;
  } else {
    return fail(ErrorKind::Invalid, "unknown kind of note: " + kind);
  }
  TRY(intent.id, member("id"));
  TRY(intent.file_name, member("fileName"));
  return intent;
}

Result<fs::path> IntentJournal::note(const Intent& intent, bool durable) const {
  fs::path path = folder_ / (uuid_v4() + ".json");
  std::string text = intent_to_json(intent);
  Status written = atomic_write(path, text, durable);
  if (!written) {
    // The folder is made on first use; any other failure stands.
    std::error_code ec;
    // The retry happens only if the folder was absent and has just been created; otherwise the
    // first write's error is returned.
    if (!fs::is_directory(folder_, ec) && fs::create_directories(folder_, ec))
      written = atomic_write(path, text, durable);
  }
  if (!written) return std::unexpected(written.error());
  return path;
}

void IntentJournal::clear(const fs::path& note) const { ::unlink(note.c_str()); }

IntentJournal::Listing IntentJournal::list() const {
  Listing out;
  std::error_code ec;
  // A missing folder sets ec, so the loop is skipped and the listing is empty.
  fs::directory_iterator it(folder_, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".tmp") {
      ::unlink(p.c_str());  // a note whose writing was cut off: the change never began
      continue;
    }
    if (p.extension() != ".json") continue;
    auto text = read_file(p);
    // Starts as a failure, replaced only once the text has been read and parsed.
    Result<Intent> intent = fail(ErrorKind::Io, "unread");
    if (text) intent = intent_from_json(*text);
    if (!text || !intent) {
      out.unreadable.push_back(p);
      continue;
    }
    out.entries.push_back({p, std::move(*intent)});
  }
  return out;
}

}  // namespace tavrin
