#pragma once
// The PDF page thread `pdf-pages`: one long-lived thread that keeps up to four engine
// documents open and turns page requests into PNG images, one job at a time, in the order they
// arrive. It serves PDF files named by path (reopened when their last-write time changes,
// closed after a minute without jobs) and PDFs held only in memory, named by a token from
// open_pdf_bytes until close_pdf_bytes or eviction.
//
// Requests block until their answer comes: call them from a blocking worker.
//
//   auto png = request_page_image(path, 3, 1200, state.pdfium_dir);      // page 3, 1200 px wide
//   auto token = QUILO_TRY(open_pdf_bytes(std::move(bytes), state.pdfium_dir));
//   auto first = request_bytes_page_image(token, 1, 800);
//   close_pdf_bytes(token);

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quilo/core/error.hpp"

namespace quilo::ingest {

using PngBytes = std::vector<std::uint8_t>;

struct RenderJob {
  std::promise<core::Result<PngBytes>> reply;
  std::optional<std::filesystem::path> path;
  std::optional<std::string> token;
  std::uint32_t page = 0;   // 1-based; 0 counts as 1
  std::uint32_t width = 0;  // pixels, clamped to 200 to 4096
};
struct OpenJob {
  std::promise<core::Result<void>> reply;
  std::string token;
  std::vector<std::uint8_t> bytes;
};
struct CloseJob {
  std::string token;
};
using PageJob = std::variant<RenderJob, OpenJob, CloseJob>;

struct PageChannel;

// A sender of jobs to one page thread. Copies share the thread; the thread ends once every
// sender is gone.
class PageJobs {
 public:
  explicit PageJobs(std::shared_ptr<PageChannel> channel);
  PageJobs(const PageJobs& other);
  PageJobs& operator=(const PageJobs& other);
  PageJobs(PageJobs&& other) noexcept = default;
  PageJobs& operator=(PageJobs&& other) noexcept = default;
  ~PageJobs();

  // False when the thread has stopped.
  bool send(PageJob job) const;

  // The requests, each waiting for its answer: Invalid "the PDF page thread stopped" when the
  // job cannot be sent or the thread ends without answering.
  [[nodiscard]] core::Result<PngBytes> render_file(const std::filesystem::path& path, std::uint32_t page,
                                                   std::uint32_t width) const;
  [[nodiscard]] core::Result<PngBytes> render_token(const std::string& token, std::uint32_t page,
                                                    std::uint32_t width) const;
  [[nodiscard]] core::Result<PngBytes> render(std::optional<std::filesystem::path> path,
                                              std::optional<std::string> token, std::uint32_t page,
                                              std::uint32_t width) const;
  // Opens the bytes under a new token (a random UUID); the token is returned once the document
  // is open.
  [[nodiscard]] core::Result<std::string> open_bytes(std::vector<std::uint8_t> bytes) const;
  // Closes the token's document, without waiting; a token that is not open is ignored.
  [[nodiscard]] core::Result<void> close_bytes(std::string token) const;

 private:
  std::shared_ptr<PageChannel> channel_;
};

struct PageThreadOptions {
  std::chrono::milliseconds idle{60'000};  // without jobs this long, documents of files are closed
  std::size_t cache = 4;                   // documents kept open, files and tokens together
  std::function<void()> stopped;           // called on the thread as it ends, its documents closed
};

// Starts a page thread of its own (the process's one is made by page_jobs). The engine must be
// loaded (ensure_pdfium). Panics with "the PDF page thread starts" when no thread can start.
PageJobs start_page_thread(PageThreadOptions options = {});

// The process's page thread, started on first use after the engine is ensured with `folder`;
// its load failure is returned. Panics with "page jobs" when its lock is poisoned.
[[nodiscard]] core::Result<PageJobs> page_jobs(const std::optional<std::filesystem::path>& folder);

[[nodiscard]] core::Result<PngBytes> request_page_image(const std::filesystem::path& path, std::uint32_t page,
                                                        std::uint32_t width,
                                                        const std::optional<std::filesystem::path>& folder);
[[nodiscard]] core::Result<PngBytes> request_bytes_page_image(const std::string& token, std::uint32_t page,
                                                              std::uint32_t width);
[[nodiscard]] core::Result<std::string> open_pdf_bytes(std::vector<std::uint8_t> bytes,
                                                       const std::optional<std::filesystem::path>& folder);
[[nodiscard]] core::Result<void> close_pdf_bytes(const std::string& token);

// A new token: a random (version 4) UUID, lower-case hexadecimal with hyphens.
std::string new_page_token();

}  // namespace quilo::ingest
