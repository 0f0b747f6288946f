// Errors as values. A fallible operation returns Result<T>: either its value or an Error carrying
// what went wrong (its kind) and a human-readable message. Callers decide by the kind and show
// the message; a Result must not be dropped unread (the compiler warns), so a caller that
// deliberately ignores one casts it to void and says why. No exception crosses a module
// boundary; library exceptions are caught at the call and turned into an Error.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace tavrin {

enum class ErrorKind : std::uint8_t {
  Invalid,      // the input (an argument, a request, a file's contents) is not acceptable
  NotFound,     // the thing named does not exist
  Io,           // the file system or the operating system failed or refused
  Unavailable,  // a service (model server, media worker, display) cannot be reached or failed
  TimedOut,     // waited longer than allowed
};

struct Error {
  ErrorKind kind;
  std::string message;
};

// std::expected marked [[nodiscard]]: constructs, converts and assigns like it.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(Base b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error{kind, std::move(message)});
}

}  // namespace tavrin

#define TAVRIN_CAT_(a, b) a##b
#define TAVRIN_CAT(a, b) TAVRIN_CAT_(a, b)

// TRY(decl, expr): evaluates expr (a Result); on error returns it from the enclosing function,
// otherwise declares `decl` from the value. Example: TRY(auto cfg, parse_config(text));
#define TRY(decl, expr)                                                      \
  auto TAVRIN_CAT(try_r_, __LINE__) = (expr);                                \
  if (!TAVRIN_CAT(try_r_, __LINE__))                                         \
    return ::std::unexpected(::std::move(TAVRIN_CAT(try_r_, __LINE__).error())); \
  decl = ::std::move(*TAVRIN_CAT(try_r_, __LINE__))

// TRY_VOID(expr): for a Result<void>.
#define TRY_VOID(expr)                                                       \
  do {                                                                       \
    auto try_r_ = (expr);                                                    \
    if (!try_r_) return ::std::unexpected(::std::move(try_r_.error()));      \
  } while (0)

// Coroutine forms. `expr` must not itself contain co_await (build the awaitable as a named local
// first and co_await it into a variable; g++ 12 miscompiles awaits nested in expressions).
#define CO_TRY(decl, expr)                                                      \
  auto TAVRIN_CAT(try_r_, __LINE__) = (expr);                                   \
  if (!TAVRIN_CAT(try_r_, __LINE__))                                            \
    co_return ::std::unexpected(::std::move(TAVRIN_CAT(try_r_, __LINE__).error())); \
  decl = ::std::move(*TAVRIN_CAT(try_r_, __LINE__))

#define CO_TRY_VOID(expr)                                                     \
  do {                                                                        \
    auto try_r_ = (expr);                                                     \
    if (!try_r_) co_return ::std::unexpected(::std::move(try_r_.error()));    \
  } while (0)
