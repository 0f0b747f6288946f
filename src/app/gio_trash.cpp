/*
 * Moves files to the desktop trash through GIO and turns a GError into the error kind and text
 * callers get.
 */
#include "app/gio_trash.hpp"

#include <gio/gio.h>

namespace tavrin {
namespace {

class GioTrash final : public Trash {
 public:
  Status move_to_trash(const fs::path& file) override {
    GFile* f = g_file_new_for_path(file.c_str());
    GError* err = nullptr;
    const gboolean ok = g_file_trash(f, nullptr, &err);
    g_object_unref(f);
    if (ok) return {};
    // The message is copied here because g_error_free releases it before the result is built.
    std::string why = err ? err->message : "the trash refused the file";
    const bool missing = err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_NOT_FOUND);
    if (err) g_error_free(err);
    return fail(missing ? ErrorKind::NotFound : ErrorKind::Unavailable, std::move(why));
  }
};

}  // namespace

std::shared_ptr<Trash> make_gio_trash() { return std::make_shared<GioTrash>(); }

}  // namespace tavrin
