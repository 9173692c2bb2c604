#pragma once
// What the window tests share: turning the GLib main loop while they wait.

#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace quilo::gtk::testing {

// Turns the main loop until `done` or the time is up.
inline bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    while (g_main_context_iteration(nullptr, FALSE)) {}
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace quilo::gtk::testing
