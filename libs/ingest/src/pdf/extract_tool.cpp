#include "quilo/ingest/pdf/extract_tool.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "quilo/base/json.hpp"
#include "quilo/base/uuid.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/platform/dirs.hpp"

namespace quilo::ingest {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage = "usage: quilo extract FILE [--ocr-models DIR]\n";

void print(std::FILE* to, std::string_view text) { std::fwrite(text.data(), 1, text.size(), to); }

// A folder of its own under the system's temporary folder, removed when released.
struct TempLibrary {
  fs::path dir;
  ~TempLibrary() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

[[nodiscard]] core::Result<std::pair<std::optional<std::int64_t>, std::optional<std::string>>> row_fields(
    const core::Db& db, const std::string& id) {
  return db.with_writer(
      [&](core::sql::Connection& c)
          -> core::Result<std::pair<std::optional<std::int64_t>, std::optional<std::string>>> {
        auto pages = QUILO_TRY(
            c.query_value<std::optional<std::int64_t>>("SELECT page_count FROM sources WHERE id = ?1", id));
        auto status = QUILO_TRY(
            c.query_value<std::optional<std::string>>("SELECT text_status FROM sources WHERE id = ?1", id));
        return std::pair{pages ? *pages : std::nullopt, status ? *status : std::nullopt};
      });
}

}  // namespace

int run_extract_command(std::span<const std::string> args, std::FILE* out, std::FILE* err,
                        const PdfFigureHooks& figures) {
  std::optional<fs::path> file;
  std::optional<fs::path> models;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--ocr-models" && i + 1 < args.size()) {
      models = fs::path(args[++i]);
    } else if (!file && !args[i].starts_with("--")) {
      file = fs::path(args[i]);
    } else {
      print(err, kUsage);
      return 2;
    }
  }
  if (!file) {
    print(err, kUsage);
    return 2;
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(*file, ec);
  const auto size = ec ? 0 : fs::file_size(absolute, ec);
  if (ec || !fs::is_regular_file(absolute, ec)) {
    print(err, fmt::format("quilo extract: {} is not a readable file\n", file->string()));
    return 1;
  }

  TempLibrary library;
  const std::string id = base::new_uuid_v7();
  library.dir = fs::temp_directory_path(ec) / fmt::format("quilo-extract-{}", id);
  auto db = core::Db::open(library.dir);
  if (!db) {
    print(err,
          fmt::format("quilo extract: the temporary library could not be made: {}\n", db.error().display()));
    return 1;
  }
  const std::string title = absolute.stem().string();
  const std::string path_text = absolute.string();
  core::NewFileSource source{id, "pdf", title, path_text, id, "file"};
  if (auto added = core::insert_file_source(*db, source, core::FileLink{absolute, size}); !added) {
    print(err, fmt::format("quilo extract: the file could not be added: {}\n", added.error().display()));
    return 1;
  }
  auto row = core::find_source_by(*db, "s.id", id);
  if (!row || !*row) {
    print(err, "quilo extract: the file could not be added\n");
    return 1;
  }

  PdfReadingOptions options;
  // The engine folder beside the program, as the application's resource folder has it.
  if (auto exe = platform::executable_path()) {
    const fs::path engine_dir = exe->parent_path() / "pdfium";
    if (fs::exists(engine_dir / kPdfiumFile, ec)) options.pdfium_dir = engine_dir;
  }
  options.ocr_folder = models;
  options.figures = figures;
  FiguresStep step(std::move(options));
  StepContext ctx{*db, std::move(**row), {}, {}};
  auto ran = step.run(ctx);
  if (!ran) print(err, fmt::format("quilo extract: {}\n", ran.error().display()));

  auto fields = row_fields(*db, id);
  auto segments = core::load_segments(*db, id);
  auto found = core::query_figures(*db, id);
  if (!fields || !segments || !found) {
    print(err, "quilo extract: the stored extraction could not be read back\n");
    return 1;
  }
  Json result = Json::object();
  result["page_count"] = fields->first;
  result["text_status"] = fields->second;
  Json segs = Json::array();
  for (const core::Segment& s : *segments) {
    segs.push_back(Json{{"page", s.page}, {"section", s.heading}, {"text", s.text}});
  }
  result["segments"] = std::move(segs);
  Json figs = Json::array();
  for (const core::Figure& f : *found) {
    figs.push_back(Json{{"page", f.page},
                        {"file", f.file_path},
                        {"width", f.width},
                        {"height", f.height},
                        {"caption", f.caption}});
  }
  result["figures"] = std::move(figs);
  print(out, result.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  print(out, "\n");
  return ran ? 0 : 1;
}

}  // namespace quilo::ingest
