// `tarvel text FILE [--pages A-B]`: prints each page's text in reading order, one output line
// per line number, word spaces as single spaces, pages separated by a form feed.

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>

#include "commands.hpp"
#include "tarvel/render/text_device.hpp"

namespace tarvel::tool {

namespace {

bool parse_range(std::string_view s, std::uint64_t& a, std::uint64_t& b) {
  const auto dash = s.find('-');
  auto num = [](std::string_view t, std::uint64_t& v) {
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    return r.ec == std::errc() && r.ptr == t.data() + t.size() && v > 0;
  };
  if (dash == std::string_view::npos) return num(s, a) && (b = a, true);
  return num(s.substr(0, dash), a) && num(s.substr(dash + 1), b) && a <= b;
}

}  // namespace

int run_text(std::span<const std::string_view> args) {
  std::string_view file;
  std::uint64_t first = 1, last = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--pages" && i + 1 < args.size()) {
      if (!parse_range(args[++i], first, last)) {
        fmt::print(stderr, "tarvel text: --pages takes A-B with 1 <= A <= B\n");
        return 2;
      }
    } else if (file.empty()) {
      file = args[i];
    } else {
      file = {};
      break;
    }
  }
  if (file.empty()) {
    fmt::print(stderr, "usage: tarvel text FILE [--pages A-B]\n");
    return 2;
  }
  std::ifstream in{std::string(file), std::ios::binary};
  if (!in.is_open()) {
    fmt::print(stderr, "{}: the file could not be read\n", file);
    return 1;
  }
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                                 std::istreambuf_iterator<char>());
  auto doc = quilo::mupdf::Document::open(bytes);
  if (!doc) {
    fmt::print(stderr, "{}: {}\n", file, doc.error().message);
    return 1;
  }
  const auto context = render::context_from_config(render::RenderConfig{});
  const std::uint64_t count = (*doc)->page_count();
  int status = 0;
  for (std::uint64_t p = first; p <= last && p <= count; ++p) {
    auto text = render::extract_page_glyphs(**doc, p - 1, context, {});
    if (!text) {
      fmt::print(stderr, "{}: page {}: {}\n", file, p, text.error().message);
      status = 1;
    } else {
      fmt::print("{}", text->plain_text());
    }
    fmt::print("\f");
  }
  return status;
}

}  // namespace tarvel::tool
