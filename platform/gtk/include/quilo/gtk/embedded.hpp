#pragma once
// The interface's files, compiled into the program as one constant table, and how a
// window's request to the application's own origin is answered from it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilo::gtk {

// One file: its path ("/" first, "/" between parts) and the whole file as one Brotli stream.
struct EmbeddedFile {
  std::string_view path;
  std::span<const std::uint8_t> data;
};

enum class HashKind : std::uint8_t { Script = 0, Style = 1 };

// A source expression for the content security policy: "'sha256-…'" with its quotes.
struct PolicyHash {
  HashKind kind = HashKind::Script;
  std::string_view text;
};

// The inline-script hashes of one HTML page.
struct PageHashes {
  std::string_view page;
  std::span<const PolicyHash> hashes;
};

// Constant for the life of the process; files and pages are ascending by path in byte
// order, so a lookup is a binary search that compares whole paths.
struct EmbeddedFileTable {
  std::span<const EmbeddedFile> files;
  std::span<const PolicyHash> script_hashes;  // one per script file, ascending by text
  std::span<const PageHashes> page_hashes;
};

// A decoded file is never larger than this; a stream that would be is treated as corrupt.
inline constexpr std::size_t kMaxPlainFileBytes = std::size_t{64} << 20;

// The plain bytes of `path`, decoded afresh for each call; nothing when the path is absent
// or its stream does not decode (corrupt, cut short, or past kMaxPlainFileBytes).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> find_file(const EmbeddedFileTable& table,
                                                                 std::string_view path);

// Every script hash, then the page's own list when it has one.
[[nodiscard]] std::vector<PolicyHash> policy_hashes_for(const EmbeddedFileTable& table,
                                                        std::string_view page);

// The content type of an answer, from the requested path and the body's first bytes.
[[nodiscard]] std::string content_type_for(std::string_view path, std::span<const std::uint8_t> body);

struct AppAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
  std::vector<std::uint8_t> body;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct AppRequest {
  std::string_view url;            // as the web view asked for it
  std::string_view origin;         // the application's origin, "quilo://app"
  std::string_view window_origin;  // the calling window's origin, for Access-Control-Allow-Origin
  const std::optional<std::string>* policy = nullptr;  // the security policy in force, if any
  std::span<const std::string> locked_directives;
};

// Answers a request of a window to the application's origin: the file the path names,
// else the path with ".html", else its "/index.html", else the entry page; HTML pages
// carry the completed content security policy.
[[nodiscard]] AppAnswer serve_app_request(const EmbeddedFileTable& table, const AppRequest& request);

// The lookup key of a requested path: percent escapes decoded, parts joined by "/",
// empty and "." parts dropped. Exposed for tests.
[[nodiscard]] std::string embedded_key(std::string_view path);

}  // namespace quilo::gtk
