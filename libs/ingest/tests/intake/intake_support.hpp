#pragma once
// What the intake tests share: a runtime, a scripted step, a recorder of progress reports,
// and a wait for a condition that other threads make true.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quilo/ingest/intake/jobs.hpp"
#include "quilo/ingest/step.hpp"
#include "quilo/rt/runtime.hpp"

namespace quilo::ingest::testing {

using namespace std::chrono_literals;

inline std::unique_ptr<rt::Runtime> make_runtime() {
  rt::Runtime::Options options;
  options.worker_threads = 2;
  auto built = rt::Runtime::build(options);
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

// Waits up to `limit` for `condition`; false when it never held.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Every progress report, in the order they arrived.
class Reports {
 public:
  ProgressSink sink() {
    return [this](SourceProgress r) {
      std::lock_guard<std::mutex> lock(mutex_);
      all_.push_back(std::move(r));
    };
  }
  std::vector<SourceProgress> all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return all_;
  }
  std::vector<SourceProgress> of(const std::string& id) const {
    std::vector<SourceProgress> out;
    for (auto& r : all())
      if (r.source_id == id) out.push_back(r);
    return out;
  }
  // The last report of the source, once it is final (ready or failed).
  bool finished(const std::string& id) const {
    auto mine = of(id);
    return !mine.empty() &&
           (mine.back().stage == SourceStage::ready || mine.back().stage == SourceStage::failed);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SourceProgress> all_;
};

// A step that does what the test tells it, and logs "{name}:{source id}" when it runs.
class ScriptedStep final : public IngestStep {
 public:
  using Body = std::function<core::Result<void>(const StepContext&)>;
  ScriptedStep(std::string name, std::uint8_t stage, bool reads_text, Body body,
               std::shared_ptr<std::vector<std::string>> log, std::shared_ptr<std::mutex> log_mutex)
      : name_(std::move(name)),
        stage_(stage),
        reads_text_(reads_text),
        body_(std::move(body)),
        log_(std::move(log)),
        log_mutex_(std::move(log_mutex)) {}
  std::uint8_t stage() const override { return stage_; }
  bool reads_text() const override { return reads_text_; }
  [[nodiscard]] core::Result<void> run(const StepContext& ctx) const override {
    {
      std::lock_guard<std::mutex> lock(*log_mutex_);
      log_->push_back(name_ + ":" + ctx.source.id);
    }
    return body_ ? body_(ctx) : core::Result<void>{};
  }

 private:
  std::string name_;
  std::uint8_t stage_;
  bool reads_text_;
  Body body_;
  std::shared_ptr<std::vector<std::string>> log_;
  std::shared_ptr<std::mutex> log_mutex_;
};

// Makes scripted steps that share one run log.
class StepLog {
 public:
  StepHandle step(std::string name, std::uint8_t stage, ScriptedStep::Body body = {},
                  bool reads_text = false) {
    return std::make_shared<ScriptedStep>(std::move(name), stage, reads_text, std::move(body), log_, mutex_);
  }
  std::vector<std::string> runs() const {
    std::lock_guard<std::mutex> lock(*mutex_);
    return *log_;
  }

 private:
  std::shared_ptr<std::vector<std::string>> log_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

// A gate a step waits at until the test opens it; counts who arrived.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  int arrived() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

}  // namespace quilo::ingest::testing
