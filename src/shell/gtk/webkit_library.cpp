#include "shell/gtk/webkit_library.hpp"

#include <dlfcn.h>

namespace tavrin {
namespace {

// The library whose package the program depends on (the 4.1 API, with libsoup 3).
constexpr const char* kSoname = "libwebkit2gtk-4.1.so.0";

struct Loaded {
  WebKitLibrary functions;
  std::string error;  // empty when loaded
};

Loaded load() {
  Loaded out;
  // Never unloaded: GObject types registered by the library must outlive every object.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = ::dlerror();
    out.error = std::string("cannot load ") + kSoname + ": " + (why ? why : "unknown error");
    return out;
  }
  // A lookup through the handle also finds the functions of the libraries WebKit itself links
  // (JavaScriptCore, libsoup).
#define TAVRIN_WEBKIT_RESOLVE(name)                                                         \
  out.functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));         \
  if (!out.functions.name && out.error.empty()) out.error = std::string(kSoname) + " lacks" \
                                                                                   " " #name;
  TAVRIN_WEBKIT_FUNCTIONS(TAVRIN_WEBKIT_RESOLVE)
#undef TAVRIN_WEBKIT_RESOLVE
  return out;
}

}  // namespace

const WebKitLibrary* webkit_library(std::string* error) {
  static const Loaded loaded = load();
  if (!loaded.error.empty()) {
    if (error) *error = loaded.error;
    return nullptr;
  }
  return &loaded.functions;
}

}  // namespace tavrin
