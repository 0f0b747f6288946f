/*
 * Counts body bytes as next() passes them on from the source; read_all() is a loop over next(), so
 * both share one count and one failure that stays once exceeded_ is set.
 */
#include "api/body_reader.hpp"

namespace tavrin::api {

Response length_limit_response() {
  return text_response(413,
                       "Failed to buffer the request body: " + std::string(kLengthLimitExceeded));
}

bool declares_too_long_body(const Request& req) {
  if (!req.body) return false;
  std::optional<uint64_t> declared = req.body->declared_length();
  return declared && *declared > req.body_limit;
}

Task<Result<std::string_view>> BodyReader::next() {
  if (exceeded_) co_return fail(ErrorKind::Invalid, std::string(kLengthLimitExceeded));
  auto op = src_->read_some();
  Result<std::string_view> piece = co_await std::move(op);
  if (!piece) co_return piece;
  std::string_view bytes = *piece;
  // seen_ never passes limit_, so the subtraction cannot wrap. With limit 10 and 8 seen, a 5-byte
  // piece yields 2 bytes and the next call fails; a body of exactly 10 bytes passes.
  if (bytes.size() > limit_ - seen_) {
    // Hand out what still fits; the next read reports the overflow.
    bytes = bytes.substr(0, limit_ - seen_);
    exceeded_ = true;
    seen_ = limit_;
    if (bytes.empty()) co_return fail(ErrorKind::Invalid, std::string(kLengthLimitExceeded));
    co_return bytes;
  }
  seen_ += bytes.size();
  co_return bytes;
}

Task<Result<std::string>> BodyReader::read_all() {
  std::string out;
  if (auto declared = src_->declared_length()) {
    if (*declared > limit_) {
      exceeded_ = true;
      co_return fail(ErrorKind::Invalid, std::string(kLengthLimitExceeded));
    }
    // The check above bounds this reservation by limit_, whatever length was declared.
    out.reserve(static_cast<size_t>(*declared));
  }
  for (;;) {
    auto op = next();
    Result<std::string_view> piece = co_await std::move(op);
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (piece->empty()) break;
    out.append(*piece);
  }
  co_return out;
}

}  // namespace tavrin::api
