#pragma once
// Text fingerprints that find the same document stored twice, and file hashing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/core/error.hpp"

namespace quilo::core {

// Sketch size: the smallest run hashes kept.
inline constexpr std::size_t kSketchSize = 256;
// Texts with fewer words have no fingerprint.
inline constexpr std::size_t kMinFingerprintWords = 40;

struct Fingerprint {
  std::int64_t runs = 0;              // distinct three-word run hashes
  std::vector<std::uint64_t> sketch;  // the smallest of them, ascending, at most 256
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// 64-bit FNV-1a over the bytes.
std::uint64_t fnv1a64(std::string_view bytes) noexcept;

// Words are the maximal runs of Unicode Alphabetic or Numeric characters, lower-cased
// (full case mapping); every three consecutive words joined by single spaces form a run.
// None with fewer than 40 words. Invalid UTF-8 separates words.
[[nodiscard]] std::optional<Fingerprint> compute_fingerprint(std::string_view text);
// The same computation under the names the intake and watch code use.
[[nodiscard]] inline std::optional<Fingerprint> fingerprint_text(std::string_view text) {
  return compute_fingerprint(text);
}
[[nodiscard]] inline std::optional<Fingerprint> text_fingerprint(std::string_view text) {
  return compute_fingerprint(text);
}

// How alike two documents are, from 0 to 1: J is the share of the 256 smallest hashes
// of both sketches together that are in both; the result is
// (runs_a + runs_b) * J / (J + 1) / min(runs_a, runs_b), capped at 1.
double fingerprint_similarity(const Fingerprint& a, const Fingerprint& b);

// The stored form of a sketch: 8-byte little-endian values concatenated.
std::vector<std::uint8_t> sketch_to_blob(std::span<const std::uint64_t> sketch);
// None when the length is not a multiple of 8.
[[nodiscard]] std::optional<std::vector<std::uint64_t>> sketch_from_blob(std::span<const std::uint8_t> blob);

struct FileHash {
  std::string hex;          // SHA-256 of the file's bytes, 64 lower-case hex digits
  std::uint64_t bytes = 0;  // bytes read
};

// Hashes a file in 256 KiB blocks; open or read failures are CoreError::Io.
[[nodiscard]] Result<FileHash> hash_file(const std::filesystem::path& path);

// Copies `source` into `temp` in 256 KiB blocks while hashing, closes both, then renames
// `temp` to `folder`/`stored_name`; answers the SHA-256 (lower-case hex) of the bytes
// copied. Any failure is CoreError::Io; `temp` is left for the caller to remove.
[[nodiscard]] Result<std::string> copy_file_hashed(const std::filesystem::path& temp,
                                                   const std::filesystem::path& source,
                                                   const std::filesystem::path& folder,
                                                   std::string_view stored_name);

}  // namespace quilo::core
