#include "quilo/base/thread.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quilo::base {
namespace {
thread_local std::string t_name;
thread_local bool t_named = false;
}  // namespace

void set_current_thread_name(std::string_view name) {
  t_name.assign(name);
  t_named = true;
  std::string os_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string_view current_thread_name() {
  if (t_named) return t_name;
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "main";
  return "<unnamed>";
}
}  // namespace quilo::base
