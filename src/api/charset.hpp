// Text decoding for form fields: bytes in a named character encoding to UTF-8.
//
// Encodings known: UTF-8, UTF-16LE, UTF-16BE and windows-1252 (which the web platform also uses
// for the "iso-8859-1", "latin1" and "us-ascii" labels), each under its common labels, matched
// without regard to case or surrounding white space. An unknown or absent label means UTF-8.
// A leading byte-order mark (UTF-8, UTF-16LE or UTF-16BE) overrides the label and is removed.
// Bytes that cannot be decoded become U+FFFD, one per maximal ill-formed subsequence.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::api {

std::string decode_text(std::string_view bytes, std::string_view charset_label);

}  // namespace tavrin::api
