/*
 * Computes SHA-256 digests of files and of bytes in memory, and checks or converts the hexadecimal
 * text forms of hashes. Files pass through one fixed buffer, so memory use does not grow with
 * their size. Both digest functions share one hex writer, whose lower-case output is the form
 * is_sha256_hex accepts.
 */
#include "base/content_hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

namespace tavrin {

namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string hex(const unsigned char* d, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kDigits[d[i] >> 4]);
    out.push_back(kDigits[d[i] & 15]);
  }
  return out;
}

// Closes the descriptor on every way out of the hashing function, early error returns included.
struct FdClose {
  int fd;
  ~FdClose() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> sha256_file_hex(const fs::path& path) {
  FdClose file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    // Saved first, because building the message may itself change errno.
    int e = errno;
    return fail_os(e, "cannot read " + path.string() + ": ");
  }
  (void)::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return fail(ErrorKind::Io, "SHA-256 is not available");
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(file.fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived; the same read is simply tried
      // again.
      if (errno == EINTR) continue;
      int e = errno;
      return fail_os(e, "cannot read " + path.string() + ": ");
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return hex(digest, len);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return hex(digest, len);
}

// Upper-case digits are refused, so one digest has only one accepted spelling and texts can be
// compared directly.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string perceptual_hash_text(uint64_t hash) {
  // Sixteen digits plus the terminating NUL that snprintf writes. Leading zeros are kept: 255
  // becomes "00000000000000ff".
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(buf, 16);
}

std::optional<uint64_t> parse_perceptual_hash(std::string_view text) {
  if (text.size() != 16) return std::nullopt;
  uint64_t v = 0;
  for (char ch : text) {
    int d;
    if (ch >= '0' && ch <= '9')
      d = ch - '0';
    else if (ch >= 'a' && ch <= 'f')
      d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F')
      d = ch - 'A' + 10;
    else
      return std::nullopt;
    // Each digit shifts the earlier ones up four bits; sixteen digits fill the 64 bits exactly, so
    // nothing is lost.
    v = (v << 4) | static_cast<unsigned>(d);
  }
  return v;
}

}  // namespace tavrin
