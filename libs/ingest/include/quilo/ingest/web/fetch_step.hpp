#pragma once
// The fetch step: downloads a source's link and extracts it. A web page becomes the saved
// page in the source's folder ("page.html", "page.json" and the images under "assets") and
// the article's text segments; a link that answers with a PDF becomes the source's stored PDF
// (read by the PDF reading step); arXiv, DOI and Google links reach their PDF. Every failure
// ends with a sentence for the user, and nothing half-written stays in the library.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quilo/ingest/step.hpp"
#include "quilo/ingest/web/article.hpp"
#include "quilo/ingest/web/fetch_client.hpp"
#include "quilo/ingest/web/paper_pdf.hpp"

namespace quilo::ingest::web {

// How a link's content is fetched, as the link classifier tells it.
struct LinkFetch {
  struct YouTube {
    std::string video_id;
  };
  enum class GoogleFile : std::uint8_t { Doc, Slides, Sheet, DriveFile };
  struct Google {
    std::string file_id;
    std::string export_url;
    GoogleFile file = GoogleFile::Doc;
  };
  struct Arxiv {
    std::string id;
    std::string pdf_url;
  };
  struct Doi {
    std::string doi;  // lower case
  };
  struct Web {
    std::string page_url;  // without fragment
  };
  std::variant<YouTube, Google, Arxiv, Doi, Web> how;
};

// Sorts a stored link; none when it cannot (the link is then read as a web page).
using LinkClassifier = std::function<std::optional<LinkFetch>(std::string_view url)>;

// Stores the PDF a link returned as the source's file: (context, link, proposed file name,
// bytes). It turns a web source into a PDF source and reads it in the same job.
using FetchedPdfStore = std::function<core::Result<void>(const StepContext& ctx, std::string_view url,
                                                         std::string_view file_name, std::string bytes)>;

// Bounds on what one page may bring in.
struct AssetLimits {
  std::size_t max_images = 64;
  std::uint64_t max_image_bytes = 10 * 1024 * 1024;
  std::uint64_t max_total_bytes = 50 * 1024 * 1024;
};

struct FetchStepDeps {
  FetchClientHandle page_fetcher;
  MetadataServices services;
  std::shared_ptr<const MetadataHttp> metadata_client;  // optional
  std::shared_ptr<const WebViewFetcher> web_view;       // optional: hidden browser views
  LinkClassifier classify;                              // optional: every link is then a web page
  PaperPdfFinder find_paper_pdf;                        // optional
  FetchedPdfStore store_pdf;                            // required for links that give PDFs
  // The DOI resolver's address, to which "/" and the DOI are added.
  std::string doi_resolver = "https://doi.org";
  AssetLimits assets;
};

// Sentences of the fetch step that callers and tests compare with.
inline constexpr std::string_view kPageTooLarge =
    "This page is larger than 10 MB, too large for Quilo to read.";
inline constexpr std::string_view kEmptyPage = "This page has no text that Quilo could read.";
inline constexpr std::string_view kBotCheck =
    "The site showed a check for robots instead of the page, so Quilo couldn't read it. Open the page in "
    "your browser, save it as PDF and add that file instead.";
inline constexpr std::string_view kLoginWall =
    "This page asks you to sign in, so Quilo couldn't read it. Open it in your browser, save it as PDF and "
    "add that file instead.";
inline constexpr std::string_view kNoPaperPdf =
    "Quilo couldn't find a PDF of this paper that can be downloaded. If you have access, download it and add "
    "the file instead.";
inline constexpr std::string_view kGoogleNotShared =
    "Google didn't send this document: it may not be shared with anyone who has the link. Share it that way, "
    "or download it as PDF and add the file instead.";

class FetchStep final : public IngestStep {
 public:
  explicit FetchStep(FetchStepDeps deps) : deps_(std::move(deps)) {}
  std::uint8_t stage() const override { return kStageExtracting; }
  bool reads_text() const override { return true; }
  [[nodiscard]] core::Result<void> run(const StepContext& ctx) const override;

 private:
  FetchStepDeps deps_;
};

// The saved form of a page, in the source's folder: "page.html", "page.json" and "assets/",
// written beside each other under temporary names and put in place together.
struct SavedPage {
  std::string html;  // the whole document
  std::optional<std::string> title, site_name, byline, published, url;
};
// Fetches the article's images into numbered asset files and points the article at them;
// images that cannot be fetched, or are not images, leave the article. Returns the files.
std::vector<std::pair<std::string, std::string>> fetch_article_assets(Article& article,
                                                                      const FetchClient& client,
                                                                      const AssetLimits& limits,
                                                                      const StopCheck& stop);
[[nodiscard]] core::Result<void> write_saved_page(
    const std::filesystem::path& folder, const SavedPage& page,
    const std::vector<std::pair<std::string, std::string>>& assets);

}  // namespace quilo::ingest::web
