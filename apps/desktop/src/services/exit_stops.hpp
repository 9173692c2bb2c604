#pragma once
// What the exit handler stops while the application ends, quickly and leaving no child
// process or thread behind: the last send of the usage events within a fixed time, the
// running voice session, and the local AI engine.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "quilo/base/mutex.hpp"
#include "quilo/rt/runtime.hpp"

namespace quilo::desktop {

inline constexpr std::chrono::milliseconds kUsageFlushLimit{2000};

// Runs the usage send on a thread of its own and waits for it at most `limit`; a send still
// running then is cancelled (the HTTP client looks at the token at least every 50 ms) and
// its events stay queued. Reports nothing.
void flush_usage_at_exit(const std::function<void(const rt::CancellationToken&)>& send,
                         std::chrono::milliseconds limit = kUsageFlushLimit);

// A running voice session: stopping joins its listening and speaking threads.
class VoiceSession {
 public:
  virtual ~VoiceSession() = default;
  virtual void stop() = 0;
};

// The voice engine's session slot.
struct VoiceSessionSlot {
  std::atomic<std::uint64_t> stops{0};
  base::Mutex<std::unique_ptr<VoiceSession>> session;
  base::Mutex<std::optional<std::chrono::steady_clock::time_point>> last_stop;
};

// Safe without a session and from several threads at once; a poisoned lock does not stop it.
void stop_voice_session(VoiceSessionSlot& slot);

// The local engine's stop, run to its end on the exit thread.
void stop_local_engine_at_exit(const std::function<void()>& stop_engine);

}  // namespace quilo::desktop
