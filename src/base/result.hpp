// Errors as values. A fallible operation returns Result<T>: either its value or an Error carrying
// a human-readable message, which callers return, log or ignore. No exception crosses a module
// boundary; library exceptions are caught at the call and turned into an Error.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tavrin {

struct Error {
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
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
