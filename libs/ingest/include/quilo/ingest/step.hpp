#pragma once
// The intake pipeline's step interface: what a step is, what it gets when it runs, and what
// a run of a source's steps comes to. The runner and the registry's filling live with the
// intake jobs; every extraction step implements this interface.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/rt/runtime.hpp"

namespace quilo::ingest {

// Stage numbers as the progress events name them.
inline constexpr std::uint8_t kStageConverting = 1;
inline constexpr std::uint8_t kStageExtracting = 2;
inline constexpr std::uint8_t kStageIndexing = 3;

// What one run of a step receives.
struct StepContext {
  core::Db db;
  // The source as loaded when the job started; steps that need current values load the row again.
  core::Source source;
  // The job's cancel signal; long steps test it and may stop early.
  rt::CancellationToken cancel;
  // The step's own progress, a fraction from 0 to 1.
  std::function<void(float)> progress;

  bool cancelled() const { return cancel.is_cancelled(); }
  void report(float fraction) const {
    if (progress) progress(fraction);
  }
};

// One step of a source's intake. Steps are built once, never changed afterwards, and may run
// for several sources at once on different threads.
class IngestStep {
 public:
  virtual ~IngestStep() = default;
  // 1 converting, 2 extracting, 3 indexing; constant for a step.
  virtual std::uint8_t stage() const = 0;
  // Synchronous; always called on a blocking-pool thread.
  [[nodiscard]] virtual core::Result<void> run(const StepContext& ctx) const = 0;
  // Whether the step produces the source's text; constant for a step.
  virtual bool reads_text() const = 0;
};

using StepHandle = std::shared_ptr<const IngestStep>;

// Which steps a source kind gets, and the steps every source gets after its own.
struct StepRegistry {
  std::vector<StepHandle> common;
  std::map<std::string, std::vector<StepHandle>, std::less<>> by_kind;
};

// What one extraction hands back to be stored: the source row's fields (unset ones keep their
// stored values; extraction sets `page_count` and `text_status`), the source's segments in
// reading order and its figures.
struct Extracted {
  core::SourceFieldUpdate fields;
  std::vector<core::Segment> segments;
  std::vector<core::Figure> figures;
};

// The result of one run of a source's steps.
struct JobOutcome {
  enum class Kind : std::uint8_t { Done, Cancelled, Failed, Unreadable };
  Kind kind = Kind::Done;
  std::string message;  // Failed and Unreadable

  static JobOutcome done() { return {Kind::Done, {}}; }
  static JobOutcome cancelled() { return {Kind::Cancelled, {}}; }
  static JobOutcome failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  static JobOutcome unreadable(std::string message) { return {Kind::Unreadable, std::move(message)}; }
  friend bool operator==(const JobOutcome&, const JobOutcome&) = default;
};

}  // namespace quilo::ingest
