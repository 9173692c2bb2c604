#pragma once
#include <string>
#include <string_view>

namespace quilo::base {
// The name of the calling thread, kept whole for logs and panic messages (the system's
// own thread name is cut to 15 characters). "main" on the first thread that asks before
// any name was set on it and that is the process's main thread, else "<unnamed>".
void set_current_thread_name(std::string_view name);
std::string_view current_thread_name();

// Gives the calling thread an alternate signal stack when it has none, so a crash handler
// can still run after a stack overflow on this thread. Released when the thread ends.
void ensure_signal_stack();
}  // namespace quilo::base
