#include "quilo/base/thread.hpp"

#include <string>

#include "quilo/platform/thread.hpp"

namespace quilo::base {
namespace {
thread_local std::string t_name;
thread_local bool t_named = false;
}  // namespace

void set_current_thread_name(std::string_view name) {
  t_name.assign(name);
  t_named = true;
  platform::set_thread_name(name);
}

void ensure_signal_stack() { platform::ensure_signal_stack(); }

std::string_view current_thread_name() {
  if (t_named) return t_name;
  if (platform::on_main_thread()) return "main";
  return "<unnamed>";
}
}  // namespace quilo::base
