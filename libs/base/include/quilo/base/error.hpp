#pragma once
// Errors are values: functions return std::expected<T, E> with their module's typed
// error. A broken invariant is the one case that unwinds: panic() throws quilo::Panic,
// which task boundaries catch and turn into a join error.

#include <expected>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quilo {

// Thrown only by panic(); never part of a function's contract.
class Panic : public std::runtime_error {
 public:
  Panic(std::string message, std::source_location where)
      : std::runtime_error(message), message_(std::move(message)), where_(where) {}
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

struct PanicInfo {
  std::string_view message;
  std::source_location where;
  std::string_view thread_name;
};

using PanicHook = std::function<void(const PanicInfo&)>;

namespace base {
// Installs the hook that runs when any thread panics, returning the previous one.
// With no hook installed, the default writes "thread '<name>' panicked at
// <file>:<line>:<col>:\n<message>" to standard error.
PanicHook set_panic_hook(PanicHook hook);
PanicHook take_panic_hook();
// Writes the default panic text to standard error (hooks chain to it).
void default_panic_hook(const PanicInfo& info);
}  // namespace base

// Aborts the current operation: runs the panic hook, then throws Panic.
[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// The text a caught panic carries, or a generic text for another exception.
std::string panic_message(const std::exception_ptr& error);

}  // namespace quilo

// Propagates the error of an expression returning std::expected; evaluates to its value.
// Usage: auto v = QUILO_TRY(parse(x));   QUILO_TRY_VOID(write(y));
#define QUILO_TRY(expr)                                                                                 \
  ({                                                                                                    \
    auto&& quilo_try_result_ = (expr);                                                                  \
    if (!quilo_try_result_.has_value()) return ::std::unexpected(std::move(quilo_try_result_).error()); \
    std::move(quilo_try_result_).value();                                                               \
  })

#define QUILO_TRY_VOID(expr)                                                                            \
  do {                                                                                                  \
    auto&& quilo_try_result_ = (expr);                                                                  \
    if (!quilo_try_result_.has_value()) return ::std::unexpected(std::move(quilo_try_result_).error()); \
  } while (0)

// The same inside coroutines.
#define QUILO_CO_TRY(expr)                                                                                 \
  ({                                                                                                       \
    auto&& quilo_try_result_ = (expr);                                                                     \
    if (!quilo_try_result_.has_value()) co_return ::std::unexpected(std::move(quilo_try_result_).error()); \
    std::move(quilo_try_result_).value();                                                                  \
  })
