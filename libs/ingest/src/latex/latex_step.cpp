#include "quilo/ingest/latex/latex_step.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <set>

#include "../store_calls.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/text.hpp"
#include "quilo/ingest/latex/latex.hpp"
#include "quilo/ingest/words.hpp"

namespace quilo::ingest::latex {

namespace fs = std::filesystem;
using core::CoreError;

namespace {

[[nodiscard]] std::optional<std::string> read_limited(const fs::path& path, std::uint64_t limit) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec || size > limit) return std::nullopt;
  auto text = base::read_file(path);
  if (!text) return std::nullopt;
  return text::to_valid_utf8(*text);
}

struct Reader {
  fs::path root;
  ProjectLimits limits;
  std::uint64_t total = 0;
  std::size_t files = 0;
  std::vector<fs::path> chain;

  void read(const fs::path& file, int depth, std::string& out) {
    if (depth > limits.max_input_depth || files >= limits.max_files) return;
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(file, ec);
    if (ec || !base::is_within(root, canonical)) return;
    if (std::find(chain.begin(), chain.end(), canonical) != chain.end()) return;  // a cycle
    auto text = read_limited(canonical, limits.max_file_bytes);
    if (!text || total + text->size() > limits.max_total_bytes) return;
    total += text->size();
    ++files;
    chain.push_back(canonical);
    expand(*text, canonical.parent_path(), depth, out);
    chain.pop_back();
  }

  // Copies the text without comments, putting \input{x} and \include{x} files in place.
  void expand(std::string_view text, const fs::path&, int depth, std::string& out) {
    std::size_t i = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c == '%') {
        while (i < text.size() && text[i] != '\n') ++i;
        if (i < text.size()) ++i;
        continue;
      }
      if (c != '\\') {
        out.push_back(c);
        ++i;
        continue;
      }
      if (i + 1 < text.size() && !std::isalpha(static_cast<unsigned char>(text[i + 1]))) {
        out.append(text.substr(i, 2));
        i += 2;
        continue;
      }
      std::size_t name_end = i + 1;
      while (name_end < text.size() && std::isalpha(static_cast<unsigned char>(text[name_end]))) ++name_end;
      std::string_view name = text.substr(i + 1, name_end - i - 1);
      if (name != "input" && name != "include" && name != "subfile") {
        out.append(text.substr(i, name_end - i));
        i = name_end;
        continue;
      }
      std::size_t j = name_end;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
      std::size_t close = j < text.size() && text[j] == '{' ? text.find('}', j) : std::string_view::npos;
      if (close == std::string_view::npos) {
        out.append(text.substr(i, name_end - i));
        i = name_end;
        continue;
      }
      std::string target(text::trim_white_space(text.substr(j + 1, close - j - 1)));
      i = close + 1;
      if (target.empty()) continue;
      // Paths name files from the project folder, as LaTeX run there reads them.
      fs::path path = root / target;
      if (!path.has_extension()) path += ".tex";
      if (name == "include") out += "\n\n";
      read(path, depth + 1, out);
      if (name == "include") out += "\n\n";
    }
  }
};

}  // namespace

std::string read_latex_project(const fs::path& folder, const fs::path& main_file,
                               const ProjectLimits& limits) {
  std::error_code ec;
  Reader reader{fs::weakly_canonical(folder, ec), limits, 0, 0, {}};
  std::string out;
  reader.read(main_file.is_absolute() ? main_file : folder / main_file, 0, out);
  return out;
}

std::optional<fs::path> find_main_file(const fs::path& folder, const std::optional<std::string>& main_file) {
  std::error_code ec;
  if (main_file && !main_file->empty() && fs::is_regular_file(folder / *main_file, ec))
    return folder / *main_file;
  if (fs::is_regular_file(folder / "main.tex", ec)) return folder / "main.tex";
  std::vector<fs::path> tex;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() == ".tex") tex.push_back(it->path());
    if (tex.size() > 1000) break;
  }
  std::sort(tex.begin(), tex.end());
  for (const auto& p : tex) {
    auto text = read_limited(p, 4 * 1024 * 1024);
    if (text && text->find("\\documentclass") != std::string::npos) return p;
  }
  if (tex.size() == 1) return tex.front();
  return std::nullopt;
}

std::vector<core::Segment> latex_segments(std::string_view source) {
  std::string_view body = source;
  if (auto begin = body.find("\\begin{document}"); begin != std::string_view::npos) {
    body.remove_prefix(begin + 16);
    if (auto end = body.find("\\end{document}"); end != std::string_view::npos) body = body.substr(0, end);
  }
  std::vector<core::Segment> segments;
  std::optional<std::string> heading;
  std::optional<std::string> anchor;
  std::size_t headings = 0;
  std::string buffer;
  auto flush = [&] {
    // Lines trimmed, runs of blank lines made one.
    std::string tidy;
    int blank = 0;
    std::size_t at = 0;
    while (at <= buffer.size()) {
      auto nl = buffer.find('\n', at);
      std::string line(text::trim_white_space(
          std::string_view(buffer).substr(at, nl == std::string::npos ? std::string::npos : nl - at)));
      if (line.empty()) {
        ++blank;
      } else {
        if (!tidy.empty()) tidy += blank > 0 ? "\n\n" : "\n";
        tidy += text::collapse_white_space(line);
        blank = 0;
      }
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    buffer.clear();
    if (tidy.empty()) return;
    segments.push_back(
        {core::SegmentKind::Section, std::nullopt, std::nullopt, std::nullopt, anchor, heading, tidy});
  };
  LatexScanner scanner = LatexScanner::from_utf8(body);
  while (auto piece = latex_to_text(scanner)) {
    if (piece->heading) {
      flush();
      heading = piece->text;
      anchor = std::to_string(headings++);
    } else {
      buffer += piece->text;
    }
  }
  flush();
  return segments;
}

std::string local_day_today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

core::Result<void> LatexStep::run(const StepContext& ctx) const {
  const std::string& id = ctx.source.id;
  auto source = QUILO_TRY(detail::load_source(ctx.db, id));
  fs::path path = QUILO_TRY(detail::source_file(ctx.db, id));
  auto draft = QUILO_TRY(detail::draft_of_source(ctx.db, id));
  std::error_code ec;
  std::vector<core::Segment> segments;
  bool is_docx = (draft && draft->kind == "docx") || path.extension() == ".docx";
  if (is_docx) {
    if (!docx_) return std::unexpected(CoreError::invalid("Word drafts can't be read in this build."));
    segments = QUILO_TRY(docx_(path));
  } else {
    fs::path folder = fs::is_directory(path, ec) ? path : path.parent_path();
    std::optional<fs::path> main;
    if (fs::is_regular_file(path, ec)) main = path;
    else main = find_main_file(folder, draft ? draft->main_file : std::nullopt);
    if (!main)
      return std::unexpected(CoreError::unreadable(
          fmt::format("Quilo couldn't find the main .tex file of {}.", folder.filename().string())));
    segments = latex_segments(read_latex_project(folder, *main));
  }
  if (ctx.cancelled()) return {};
  std::size_t words = 0;
  for (const auto& s : segments) {
    words += count_words(s.text);
    if (s.heading) words += count_words(*s.heading);
  }
  core::SourceFieldUpdate update;
  update.text_status = "ok";
  QUILO_TRY_VOID(detail::save_extraction(ctx.db, id, segments, update));
  if (draft)
    QUILO_TRY_VOID(
        detail::record_writing_day(ctx.db, id, local_day_today(), static_cast<std::int64_t>(words)));
  ctx.report(1.0);
  (void)source;
  return {};
}

}  // namespace quilo::ingest::latex
