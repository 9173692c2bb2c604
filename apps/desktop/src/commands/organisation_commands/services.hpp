#pragma once
// What the organisation and home commands need of services that live elsewhere: the intake
// jobs, usage events, the hidden web view's PDF fetch, the AI provider and the home folder.
// Each is an interface here, so that setup hands in the real service and tests a scripted
// one; a missing service is a clear failure, never a crash.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/store/sources.hpp"

namespace quilo::embed {
class Embeddings;
}

namespace quilo::desktop::cmd::organisation_commands {

// The intake jobs as these commands start, restart and stop them.
class SourceJobs {
 public:
  virtual ~SourceJobs() = default;
  // Starts the source's intake job, stopping one already running for it; returns at once.
  virtual void start_source(const core::Db& db, const core::Source& source) = 0;
  // Stops the source's running job, when there is one; never fails and never waits.
  virtual void cancel_source_job(std::string_view source_id) = 0;
  // Marks the source pending without an error, reloads it (NotFound "source {id}") and, while
  // it is pending, starts its job again in place of a running one.
  [[nodiscard]] virtual core::Result<core::Source> requeue_source(const core::Db& db, std::string_view id) = 0;
};

// One usage event of a search: "library" or "passages", and how many hits it gave.
struct SearchRunEvent {
  std::string kind;
  std::uint32_t results = 0;
  friend bool operator==(const SearchRunEvent&, const SearchRunEvent&) = default;
};

class UsageEvents {
 public:
  virtual ~UsageEvents() = default;
  virtual void search_run(const SearchRunEvent& event) = 0;
};

// The hidden web view that fetches PDFs with a site's cookies. Blocks until the outcome is
// known (the service gives up on its own after its time limit).
class WebViewPdf {
 public:
  virtual ~WebViewPdf() = default;
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, std::string> fetch_pdf(
      std::string_view url) = 0;
};

// An AI failure as the interface receives it: the code is the command error's kind.
struct AiFailure {
  std::string code;  // "needs_sign_in", "provider_error", "cancelled"...
  std::string message;
};

// The active AI provider, as far as a one-shot text request needs it. Both calls block and
// run on the blocking pool.
class TextModel {
 public:
  virtual ~TextModel() = default;
  // The name of the model requests to this provider use.
  [[nodiscard]] virtual std::expected<std::string, AiFailure> model_name() = 0;
  // One turn without images; the whole reply text.
  [[nodiscard]] virtual std::expected<std::string, AiFailure> ask_text(std::string_view model,
                                                                       std::string_view system_prompt,
                                                                       std::string_view user_prompt) = 0;
};

// Registered once by setup as shared state; members that are empty make the commands that
// need them fail with a sentence (the search runs on keywords alone without embeddings).
struct OrganisationServices {
  std::shared_ptr<embed::Embeddings> embeddings;
  std::shared_ptr<SourceJobs> jobs;
  std::shared_ptr<UsageEvents> usage;
  std::shared_ptr<WebViewPdf> web_view;
  std::shared_ptr<TextModel> text_model;
  // The user's home folder, inside which folders may be granted; the platform's when empty.
  std::function<std::expected<std::filesystem::path, std::string>()> home_folder;
  // The embedding model's id when there is no embedding service (tests).
  std::string model_id;
};

}  // namespace quilo::desktop::cmd::organisation_commands
