#include "services/exit_stops.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/state.hpp"

namespace quilo::desktop {

void flush_usage_at_exit(const std::function<void(const rt::CancellationToken&)>& send,
                         std::chrono::milliseconds limit) {
  if (!send) return;
  auto deadline = std::chrono::steady_clock::now() + limit;
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  rt::CancellationToken token;
  std::thread sender([send, token, done] {
    send(token);
    std::lock_guard<std::mutex> lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(done->mutex);
    done->cv.wait_until(lock, deadline, [&] { return done->done; });
  }
  token.cancel();
  sender.join();
}

void stop_voice_session(VoiceSessionSlot& slot) {
  slot.stops.fetch_add(1);
  std::unique_ptr<VoiceSession> running = std::move(*lock_anyway(slot.session));
  if (running) running->stop();
  *lock_anyway(slot.last_stop) = std::chrono::steady_clock::now();
}

void stop_local_engine_at_exit(const std::function<void()>& stop_engine) {
  if (stop_engine) stop_engine();
}

}  // namespace quilo::desktop
