#include "quilo/core/fingerprint.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "quilo/base/fs.hpp"
#include "quilo/base/text.hpp"
#include "quilo/platform/file.hpp"

namespace quilo::core {

std::uint64_t fnv1a64(std::string_view bytes) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

namespace {

// Letters and numbers; everything else, ill-formed bytes included, separates words.
bool is_word_char(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

std::vector<std::string> words_of(std::string_view body) {
  std::vector<std::string> words;
  std::size_t start = 0;
  bool in_word = false;
  for (auto it = text::code_points(body).begin(), end = text::code_points(body).end(); it != end; ++it) {
    const bool word = it.valid() && is_word_char(*it);
    if (word && !in_word) start = it.offset();
    if (!word && in_word) words.push_back(text::to_lower(body.substr(start, it.offset() - start)));
    in_word = word;
  }
  if (in_word) words.push_back(text::to_lower(body.substr(start)));
  return words;
}

}  // namespace

std::optional<Fingerprint> compute_fingerprint(std::string_view text) {
  auto words = words_of(text);
  if (words.size() < kMinFingerprintWords) return std::nullopt;
  std::unordered_set<std::uint64_t> distinct;
  std::string run;
  for (std::size_t i = 0; i + 2 < words.size(); ++i) {
    run.clear();
    run += words[i];
    run += ' ';
    run += words[i + 1];
    run += ' ';
    run += words[i + 2];
    distinct.insert(fnv1a64(run));
  }
  std::vector<std::uint64_t> all(distinct.begin(), distinct.end());
  std::sort(all.begin(), all.end());
  Fingerprint fp;
  fp.runs = static_cast<std::int64_t>(all.size());
  all.resize(std::min(all.size(), kSketchSize));
  fp.sketch = std::move(all);
  return fp;
}

double fingerprint_similarity(const Fingerprint& a, const Fingerprint& b) {
  if (a.sketch.empty() && b.sketch.empty()) return 0.0;
  std::vector<std::uint64_t> sa(a.sketch), sb(b.sketch);
  std::sort(sa.begin(), sa.end());
  sa.erase(std::unique(sa.begin(), sa.end()), sa.end());
  std::sort(sb.begin(), sb.end());
  sb.erase(std::unique(sb.begin(), sb.end()), sb.end());
  std::vector<std::uint64_t> uni;
  std::set_union(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(uni));
  if (uni.size() > kSketchSize) uni.resize(kSketchSize);
  std::size_t both = 0;
  for (std::uint64_t h : uni)
    if (std::binary_search(sa.begin(), sa.end(), h) && std::binary_search(sb.begin(), sb.end(), h)) ++both;
  const double j = uni.empty() ? 0.0 : static_cast<double>(both) / static_cast<double>(uni.size());
  const double smaller = static_cast<double>(std::min(a.runs, b.runs));
  const double value = static_cast<double>(a.runs + b.runs) * j / (j + 1.0) / (smaller == 0 ? 1.0 : smaller);
  return std::min(value, 1.0);
}

std::vector<std::uint8_t> sketch_to_blob(std::span<const std::uint64_t> sketch) {
  std::vector<std::uint8_t> out;
  out.reserve(sketch.size() * 8);
  for (std::uint64_t v : sketch)
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

std::optional<std::vector<std::uint64_t>> sketch_from_blob(std::span<const std::uint8_t> blob) {
  if (blob.size() % 8 != 0) return std::nullopt;
  std::vector<std::uint64_t> out(blob.size() / 8);
  for (std::size_t k = 0; k < out.size(); ++k) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(blob[k * 8 + i]) << (8 * i);
    out[k] = v;
  }
  return out;
}

Result<std::string> copy_file_hashed(const std::filesystem::path& temp, const std::filesystem::path& source,
                                     const std::filesystem::path& folder, std::string_view stored_name) {
  using platform::File;
  auto in = File::open(source, File::Mode::Read);
  if (!in) return std::unexpected(CoreError::from_io(in.error()));
  auto out = File::open(temp, File::Mode::CreateOrTruncate);
  if (!out) return std::unexpected(CoreError::from_io(out.error()));
  base::Sha256Stream digest;
  std::vector<std::uint8_t> block(262144);
  for (;;) {
    auto n = in->read(block);
    if (!n) return std::unexpected(CoreError::from_io(n.error()));
    if (*n == 0) break;
    std::span<const std::uint8_t> got(block.data(), *n);
    digest.update(got);
    if (auto w = out->write_all(got); !w) return std::unexpected(CoreError::from_io(w.error()));
  }
  if (auto c = in->close(); !c) return std::unexpected(CoreError::from_io(c.error()));
  // The copy must be whole on disk before it takes its final name: the library row will
  // point at it, and the user may delete the original.
  if (auto s = out->sync(); !s) return std::unexpected(CoreError::from_io(s.error()));
  if (auto c = out->close(); !c) return std::unexpected(CoreError::from_io(c.error()));
  std::error_code ec;
  std::filesystem::rename(temp, folder / stored_name, ec);
  if (ec) return std::unexpected(CoreError::from_io(ec));
  return base::to_hex(digest.finish());
}

Result<FileHash> hash_file(const std::filesystem::path& path) {
  auto in = platform::File::open(path, platform::File::Mode::Read);
  if (!in) return std::unexpected(CoreError::from_io(in.error()));
  base::Sha256Stream digest;
  std::vector<std::uint8_t> block(262144);
  FileHash result;
  for (;;) {
    auto n = in->read(block);
    if (!n) return std::unexpected(CoreError::from_io(n.error()));
    if (*n == 0) break;
    digest.update(std::span<const std::uint8_t>(block.data(), *n));
    result.bytes += static_cast<std::uint64_t>(*n);
  }
  result.hex = base::to_hex(digest.finish());
  return result;
}

}  // namespace quilo::core
