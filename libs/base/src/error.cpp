#include "quilo/base/error.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "quilo/base/thread.hpp"

namespace quilo {
namespace {
std::mutex g_hook_mutex;
PanicHook& hook_slot() {
  static PanicHook hook;
  return hook;
}
}  // namespace

namespace base {
PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  return std::exchange(hook_slot(), std::move(hook));
}

PanicHook take_panic_hook() {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  return std::exchange(hook_slot(), PanicHook{});
}

void default_panic_hook(const PanicInfo& info) {
  std::string text =
      fmt::format("thread '{}' panicked at {}:{}:{}:\n{}\n", info.thread_name, info.where.file_name(),
                  info.where.line(), info.where.column(), info.message);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}
}  // namespace base

void panic(std::string message, std::source_location where) {
  PanicHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    hook = hook_slot();
  }
  PanicInfo info{message, where, base::current_thread_name()};
  try {
    if (hook) hook(info);
    else base::default_panic_hook(info);
  } catch (...) {
    // A failing hook must not replace the panic being reported.
  }
  throw Panic(std::move(message), where);
}

std::string panic_message(const std::exception_ptr& error) {
  if (!error) return "unknown panic";
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) { return p.message(); } catch (const std::exception& e) {
    return e.what();
  } catch (...) { return "unknown panic"; }
}
}  // namespace quilo
