// WebKitGTK, loaded when the desktop shell builds its first window rather than when the program
// starts. WebKitGTK and the libraries it brings (JavaScriptCore, libsoup, speech synthesis, GL)
// hold nine in ten of the symbols the dynamic loader would otherwise bind at every start, about
// 90 ms each time here, and its allocator starts threads from its static initialisers. Most runs
// never open a window (headless, or a tray nobody clicks), so they pay none of it.
//
// The headers are still compiled against, so every function keeps its exact type: each member
// below has the type of the function it is named after.
//
// Thread-safety: webkit_library() may be called from any thread; the table it returns is
// immutable. WebKit's own functions keep WebKit's rules (the main thread only).
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace tavrin {

// The WebKit, JavaScriptCore and libsoup functions the shell calls.
#define TAVRIN_WEBKIT_FUNCTIONS(X)                                 \
  X(webkit_web_view_get_type)                                      \
  X(webkit_web_view_get_uri)                                       \
  X(webkit_web_view_load_uri)                                      \
  X(webkit_web_view_get_settings)                                  \
  X(webkit_web_view_evaluate_javascript)                           \
  X(webkit_web_context_get_default)                                \
  X(webkit_web_context_set_cache_model)                            \
  X(webkit_web_context_register_uri_scheme)                        \
  X(webkit_web_context_get_security_manager)                       \
  X(webkit_security_manager_register_uri_scheme_as_secure)         \
  X(webkit_user_content_manager_new)                               \
  X(webkit_user_content_manager_add_script)                        \
  X(webkit_user_content_manager_register_script_message_handler)   \
  X(webkit_user_script_new)                                        \
  X(webkit_user_script_unref)                                      \
  X(webkit_uri_scheme_request_get_path)                            \
  X(webkit_uri_scheme_request_get_uri)                             \
  X(webkit_uri_scheme_request_finish_error)                        \
  X(webkit_uri_scheme_request_finish_with_response)                \
  X(webkit_uri_scheme_response_new)                                \
  X(webkit_uri_scheme_response_set_content_type)                   \
  X(webkit_uri_scheme_response_set_http_headers)                   \
  X(webkit_uri_request_get_uri)                                    \
  X(webkit_settings_set_enable_developer_extras)                   \
  X(webkit_settings_set_allow_file_access_from_file_urls)          \
  X(webkit_settings_set_javascript_can_open_windows_automatically) \
  X(webkit_policy_decision_use)                                    \
  X(webkit_policy_decision_ignore)                                 \
  X(webkit_navigation_policy_decision_get_navigation_action)       \
  X(webkit_navigation_action_get_request)                          \
  X(webkit_javascript_result_get_js_value)                         \
  X(jsc_value_is_string)                                           \
  X(jsc_value_to_string)                                           \
  X(soup_message_headers_new)                                      \
  X(soup_message_headers_append)

struct WebKitLibrary {
#define TAVRIN_WEBKIT_MEMBER(name) decltype(&::name) name = nullptr;
  TAVRIN_WEBKIT_FUNCTIONS(TAVRIN_WEBKIT_MEMBER)
#undef TAVRIN_WEBKIT_MEMBER
};

// The library, loaded on the first call. nullptr when it cannot be loaded or lacks one of the
// functions; `error` (when given) then says why. A failure is remembered: later calls give the
// same answer without trying again.
const WebKitLibrary* webkit_library(std::string* error = nullptr);

}  // namespace tavrin
