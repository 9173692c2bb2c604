#pragma once
// Author names from the two shapes they arrive in: JSON author lists of the metadata
// services and pieces of a web page's author line.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/base/json.hpp"
#include "quilo/core/store/sources.hpp"

namespace quilo::core {

// A run of initials written without dots ("JM", "J-M"), not a suffix such as "III".
bool looks_like_initials(std::string_view token);

// One name written as text, in either order ("Kel Varno", "Varno, Kel"), into given and
// family parts; none when the text holds no name.
[[nodiscard]] std::optional<Author> parse_author_names(std::string_view text);

// Names of a JSON author list, produced on demand; entries that give no name are skipped.
class AuthorNamesFromJson {
 public:
  explicit AuthorNamesFromJson(const JsonValue& array) : array_(&array) {}
  [[nodiscard]] std::optional<Author> next();

 private:
  const JsonValue* array_;
  std::size_t index_ = 0;
};
inline AuthorNamesFromJson author_names_from_json(const JsonValue& array) {
  return AuthorNamesFromJson(array);
}

// Names of the pieces of an author line, produced on demand.
class AuthorNamesFromPieces {
 public:
  explicit AuthorNamesFromPieces(std::span<const std::string> pieces) : pieces_(pieces) {}
  [[nodiscard]] std::optional<Author> next();

 private:
  std::span<const std::string> pieces_;
  std::size_t index_ = 0;
};
inline AuthorNamesFromPieces author_names_from_pieces(std::span<const std::string> pieces) {
  return AuthorNamesFromPieces(pieces);
}

// Drains a name sequence.
template <class Seq>
std::vector<Author> collect_names(Seq seq) {
  std::vector<Author> out;
  while (auto name = seq.next()) out.push_back(std::move(*name));
  return out;
}

}  // namespace quilo::core
