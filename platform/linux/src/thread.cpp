#include "quilo/platform/thread.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace quilo::platform {

void set_thread_name(std::string_view name) {
  std::string os_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

bool on_main_thread() { return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid)); }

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

std::size_t signal_stack_size() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE)) return 0;
  return current.ss_size;
}

namespace {
// Serialises changes of the process's default thread attributes (see start_thread).
std::mutex g_thread_attr_mutex;
}  // namespace

std::thread start_thread(std::size_t stack_size, std::function<void()> body) {
  // std::thread cannot be given attributes, so the stack size goes through the process's
  // default attributes for the moment the thread is created.
  std::lock_guard<std::mutex> lock(g_thread_attr_mutex);
  pthread_attr_t previous;
  bool changed = false;
  const bool have_previous = stack_size > 0 && pthread_getattr_default_np(&previous) == 0;
  if (have_previous) {
    std::size_t current = 0;
    pthread_attr_getstacksize(&previous, &current);
    if (current != stack_size) {
      pthread_attr_t wanted;
      pthread_attr_init(&wanted);
      if (pthread_attr_setstacksize(&wanted, stack_size) == 0 && pthread_setattr_default_np(&wanted) == 0) {
        changed = true;
      }
      pthread_attr_destroy(&wanted);
    }
  }
  struct Restore {
    pthread_attr_t* previous;
    bool changed;
    bool owned;
    ~Restore() {
      if (changed) pthread_setattr_default_np(previous);
      if (owned) pthread_attr_destroy(previous);
    }
  } restore{&previous, changed, have_previous};
  return std::thread(std::move(body));
}

std::size_t current_stack_size() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

}  // namespace quilo::platform
