#include "quilo/base/thread.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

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

void ensure_signal_stack() {
  struct AltStack {
    void* memory = nullptr;
    ~AltStack() {
      if (!memory) return;
      stack_t current{};
      // Leave it alone if someone else has put their own stack in place since.
      if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
      }
      std::free(memory);
    }
  };
  thread_local AltStack alt;
  if (alt.memory) return;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
  constexpr std::size_t kSize = 64 * 1024;
  void* memory = std::malloc(kSize);
  if (!memory) return;
  stack_t ss{};
  ss.ss_sp = memory;
  ss.ss_size = kSize;
  if (::sigaltstack(&ss, nullptr) != 0) {
    std::free(memory);
    return;
  }
  alt.memory = memory;
}

std::string_view current_thread_name() {
  if (t_named) return t_name;
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "main";
  return "<unnamed>";
}
}  // namespace quilo::base
