#pragma once
// Threads as the system sees them: names, stacks and the alternate signal stack.

#include <cstddef>
#include <functional>
#include <string_view>
#include <thread>

namespace quilo::platform {

// The system's name of the calling thread (cut to the 15 bytes the system keeps).
void set_thread_name(std::string_view name);
// Whether the calling thread is the process's first thread.
bool on_main_thread();

// Gives the calling thread an alternate signal stack when it has none, so a crash handler
// can still run after a stack overflow on this thread. Released when the thread ends.
void ensure_signal_stack();
// The size of the calling thread's alternate signal stack; 0 when it has none.
std::size_t signal_stack_size();

// Starts `body` on a new thread with a stack of `stack_size` bytes (0: the system's
// default). std::system_error when the thread cannot start.
std::thread start_thread(std::size_t stack_size, std::function<void()> body);
// The stack size of the calling thread; 0 when the system cannot tell.
std::size_t current_stack_size();

}  // namespace quilo::platform
