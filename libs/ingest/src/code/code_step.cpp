#include "quilo/ingest/code/code_step.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "../store_calls.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/text.hpp"

namespace quilo::ingest::code {

namespace fs = std::filesystem;

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Folders of dependencies, build results and tool caches: not the user's own code.
bool skipped_folder(std::string_view name) {
  static constexpr std::string_view kSkip[] = {"node_modules",
                                               "target",
                                               "build",
                                               "dist",
                                               "out",
                                               "bin",
                                               "obj",
                                               "__pycache__",
                                               "venv",
                                               "env",
                                               "vendor",
                                               "third_party",
                                               "coverage",
                                               "__MACOSX",
                                               "bower_components",
                                               "site-packages",
                                               "cmake-build-debug",
                                               "cmake-build-release"};
  return name.starts_with(".") || std::find(std::begin(kSkip), std::end(kSkip), name) != std::end(kSkip);
}

bool text_file_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {"makefile", "dockerfile", "cmakelists.txt", "readme",
                                                "license",  "gemfile",    "rakefile",       "justfile",
                                                "procfile", "vagrantfile"};
  static constexpr std::string_view kExtensions[] = {
      "c",    "h",    "cc",   "cpp", "cxx",      "hpp",   "hh",     "hxx",    "ipp",   "m",       "mm",
      "py",   "pyi",  "js",   "mjs", "cjs",      "ts",    "tsx",    "jsx",    "java",  "kt",      "kts",
      "go",   "rs",   "rb",   "php", "cs",       "fs",    "swift",  "scala",  "sh",    "bash",    "zsh",
      "fish", "ps1",  "bat",  "sql", "r",        "jl",    "lua",    "pl",     "pm",    "hs",      "ml",
      "mli",  "ex",   "exs",  "erl", "clj",      "dart",  "vue",    "svelte", "html",  "htm",     "css",
      "scss", "sass", "less", "md",  "markdown", "txt",   "rst",    "tex",    "bib",   "json",    "yaml",
      "yml",  "toml", "ini",  "cfg", "conf",     "cmake", "gradle", "xml",    "proto", "graphql", "nim",
      "zig",  "v",    "sv",   "vhd", "asm",      "s",     "f90",    "f",      "for",   "ipynb",   "nix",
      "el",   "vim",  "gd",   "sol", "elm",      "purs",  "ada",    "adb"};
  std::string lower = lower_ascii(name);
  if (std::find(std::begin(kNames), std::end(kNames), lower) != std::end(kNames)) return true;
  auto dot = lower.rfind('.');
  if (dot == std::string::npos) return false;
  std::string_view ext = std::string_view(lower).substr(dot + 1);
  return std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions);
}

}  // namespace

std::vector<core::Segment> code_file_segments(std::string_view relative_path, std::string_view text,
                                              std::size_t lines_per_segment) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  std::vector<core::Segment> out;
  const std::size_t size = std::max<std::size_t>(lines_per_segment, 4);
  std::size_t start = 0;
  while (start < lines.size()) {
    std::size_t end = std::min(start + size, lines.size());
    // Cut at the last blank line of the window's final third when there is one.
    if (end < lines.size()) {
      for (std::size_t k = end; k > start + size * 2 / 3; --k) {
        if (text::is_blank(lines[k - 1])) {
          end = k;
          break;
        }
      }
    }
    std::string body;
    for (std::size_t k = start; k < end; ++k) {
      body.append(lines[k]);
      body.push_back('\n');
    }
    while (!body.empty() && body.back() == '\n') body.pop_back();
    if (!text::is_blank(body)) {
      core::Segment s;
      s.kind = core::SegmentKind::Section;
      s.heading = std::string(relative_path);
      s.anchor = fmt::format("{}#L{}-{}", relative_path, start + 1, end);
      s.text = std::move(body);
      out.push_back(std::move(s));
    }
    start = end;
  }
  return out;
}

std::vector<core::Segment> code_folder_segments(const fs::path& folder, const CodeLimits& limits) {
  struct Pending {
    fs::path path;
    std::string relative;
    int depth;
  };
  std::vector<std::pair<std::string, fs::path>> files;
  std::vector<Pending> stack{{folder, "", 0}};
  std::size_t entries = 0;
  while (!stack.empty() && files.size() < limits.max_files && entries < limits.max_entries) {
    Pending dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    std::vector<std::pair<std::string, fs::directory_entry>> listed;
    for (fs::directory_iterator it(dir.path, ec), end; !ec && it != end && entries < limits.max_entries;
         it.increment(ec)) {
      ++entries;
      listed.emplace_back(it->path().filename().string(), *it);
    }
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [name, entry] : listed) {
      std::error_code e;
      if (entry.is_symlink(e)) continue;  // never followed out of the folder
      std::string relative = dir.relative.empty() ? name : dir.relative + "/" + name;
      if (entry.is_directory(e)) {
        if (!skipped_folder(name) && dir.depth + 1 <= limits.max_depth)
          stack.push_back({entry.path(), relative, dir.depth + 1});
      } else if (entry.is_regular_file(e) && !name.starts_with(".") && text_file_name(name)) {
        files.emplace_back(relative, entry.path());
      }
    }
  }
  std::sort(files.begin(), files.end());
  if (files.size() > limits.max_files) files.resize(limits.max_files);
  std::vector<core::Segment> segments;
  std::uint64_t total = 0;
  for (const auto& [relative, path] : files) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec || size > limits.max_file_bytes || total + size > limits.max_total_bytes) continue;
    auto bytes = base::read_file(path);
    if (!bytes) continue;
    // Binary files (a zero byte early on) are not code to read.
    if (bytes->substr(0, 8192).find('\0') != std::string::npos) continue;
    total += bytes->size();
    auto file_segments = code_file_segments(relative, text::to_valid_utf8(*bytes), limits.lines_per_segment);
    std::move(file_segments.begin(), file_segments.end(), std::back_inserter(segments));
  }
  return segments;
}

core::Result<void> CodeStep::run(const StepContext& ctx) const {
  const std::string& id = ctx.source.id;
  fs::path folder = QUILO_TRY(detail::source_file(ctx.db, id));
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return std::unexpected(core::CoreError::unreadable(
        fmt::format("The code folder {} isn't there any more.", folder.filename().string())));
  auto segments = code_folder_segments(folder);
  if (ctx.cancelled()) return {};
  core::SourceFieldUpdate update;
  update.text_status = "ok";
  QUILO_TRY_VOID(detail::save_extraction(ctx.db, id, segments, update));
  ctx.report(1.0);
  return {};
}

}  // namespace quilo::ingest::code
