// Content hashes: the SHA-256 of a file's bytes as 64 lower-case hexadecimal digits, the key by
// which two assets are told to be exact copies.
//
// SHA-256 comes from OpenSSL's libcrypto, which the HTTP client's TLS already brings onto every
// machine the program runs on, and whose SHA extensions / AVX2 code hashes several times faster
// than a portable implementation: the hash is taken of every file taken in, videos of gigabytes
// included.
//
// Thread-safety: reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/result.hpp"

namespace tavrin {

// The hash of the whole file, read in large pieces. Fails when the file cannot be opened or read.
Result<std::string> sha256_file_hex(const fs::path& path);

// The hash of bytes in memory.
std::string sha256_hex(std::string_view bytes);

// True for 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view text);

// A 64-bit perceptual hash as 16 lower-case hexadecimal digits, and back (exactly 16 hex digits,
// any case), the form in which files and answers carry it.
std::string perceptual_hash_text(uint64_t hash);
std::optional<uint64_t> parse_perceptual_hash(std::string_view text);

}  // namespace tavrin
