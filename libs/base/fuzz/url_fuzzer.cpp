// Parses the input as a URL alone and against a few bases, reads every getter, and parses
// it as form-urlencoded pairs: whatever the bytes, each ends with a value or an error.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quilo/base/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilo::base;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static const auto bases = [] {
    std::vector<Url> out;
    for (std::string_view b :
         {"http://user:pw@example.org:81/a/b?q#f", "file:///C:/x/y", "sc://h/p", "sc:opaque"})
      out.push_back(*parse_url(b));
    return out;
  }();
  auto read = [](const Url& url) {
    (void)url.href();
    (void)url.host();
    (void)url.origin();
    (void)url.search();
    (void)url.hash();
    (void)search_params(url).to_string();
  };
  if (auto url = parse_url(input)) read(*url);
  for (const Url& base : bases)
    if (auto url = parse_url(input, &base)) read(*url);
  (void)parse_host(input);
  (void)parse_host(input, true);
  UrlSearchParams params(input);
  params.sort();
  (void)params.to_string();
  return 0;
}
