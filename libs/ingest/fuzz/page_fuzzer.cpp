// Reads the input as a web page's bytes: decoding, the article with its metadata, its text
// segments and saved form, the landing-page PDF links and the challenge test. Whatever the
// bytes, each ends with a value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quilo/ingest/web/article.hpp"
#include "quilo/ingest/web/links.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilo::ingest::web;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string html = decode_html_bytes(bytes, std::nullopt);
  (void)is_bot_challenge(bytes);
  (void)find_pdf_links(html, "https://pub.example/a/b");
  if (auto article = extract_article(html, "https://pub.example/a/b")) {
    (void)article_segments(*article);
    (void)article_document(*article);
  }
  return 0;
}
