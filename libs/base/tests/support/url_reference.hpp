#pragma once
// Differential testing of URL handling against the URL Standard's reference
// implementation, run under Node. `./dev setup` installs it into tools/node_modules; a
// missing Node or package is an error, never a skip.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quilo::test {

struct UrlRequest {
  std::string input;
  std::optional<std::string> base;
};

// What the reference's URL object shows; none when the input does not parse.
struct UrlAnswer {
  std::string href, protocol, username, password, host, hostname, port, pathname, search, hash, origin;
};

struct FormAnswer {
  std::vector<std::pair<std::string, std::string>> pairs;  // URLSearchParams of the input
  std::string serialized;                                  // those pairs serialised again
  std::string sorted;                                      // after sort()
};

[[nodiscard]] std::expected<std::vector<std::optional<UrlAnswer>>, std::string> reference_urls(
    const std::vector<UrlRequest>& requests);
[[nodiscard]] std::expected<std::vector<FormAnswer>, std::string> reference_forms(
    const std::vector<std::string>& inputs);

// Inputs for comparisons. All are well-formed UTF-8.
// Hand-picked addresses that exercise the parser's corners, each alone and against bases.
std::vector<UrlRequest> tricky_url_requests();
// Bases that relative references are resolved against.
const std::vector<std::string>& reference_bases();
// `count` generated absolute addresses and relative references (about half each, the
// relative ones paired with a base), the same for the same seed.
std::vector<UrlRequest> generated_url_requests(std::uint32_t seed, std::size_t count);
// Relative references only (no scheme), mixing paths, dots, backslashes, queries,
// fragments, authorities and non-ASCII text.
std::vector<std::string> generated_relative_references(std::uint32_t seed, std::size_t count);
// Query strings for the form-urlencoded parser.
std::vector<std::string> generated_queries(std::uint32_t seed, std::size_t count);

}  // namespace quilo::test
