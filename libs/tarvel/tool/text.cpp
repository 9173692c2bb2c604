// `tarvel text FILE [--pages A-B]`: prints each page's text in reading order, one output line
// per line number, word spaces as single spaces, pages separated by a form feed. A form feed
// inside a page's text is printed as a space, so that form feeds only ever separate pages.
// Each page is a text job of a raster instance, as in the application: its limits and its time
// limit hold, and a page that fails is reported on standard error and printed empty.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

#include "commands.hpp"
#include "tarvel/render/raster.hpp"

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

render::PageJob text_job(std::uint64_t page) {
  render::PageJob job;
  job.page = page;
  job.kind = render::JobKind::text;
  return job;
}

// Pages asked for ahead of the one being printed, so that the workers keep busy.
constexpr std::uint64_t kAhead = 4;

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
  std::uint64_t count = 0;
  {
    auto doc = quilo::mupdf::Document::open(bytes);
    if (!doc) {
      fmt::print(stderr, "{}: {}\n", file, doc.error().message);
      return 1;
    }
    count = (*doc)->page_count();
  }
  last = std::min(last, count);
  auto instance = render::RasterInstance::open(bytes, render::RasterOptions{});
  // The pages from `from` on, as many as are asked for ahead.
  auto window = [&](std::uint64_t from) {
    std::vector<render::PageJob> jobs;
    for (std::uint64_t q = from; q <= last && q < from + kAhead; ++q) jobs.push_back(text_job(q - 1));
    return jobs;
  };
  int status = 0;
  if (first <= last) instance->want({}, window(first));
  for (std::uint64_t p = first; p <= last; ++p) {
    const render::DeliveredKey key = render::delivered_key(text_job(p - 1));
    std::optional<render::PageResult> result;
    for (std::uint32_t seen = instance->delivery_count(); !(result = instance->take(key));)
      seen = instance->wait_delivery(seen, std::chrono::milliseconds(100));
    // The page taken is no longer wanted, so that it is not run again.
    instance->want({}, window(p + 1));
    if (result->error) {
      fmt::print(stderr, "{}: page {}: {}\n", file, p, *result->error);
      status = 1;
    } else if (result->text) {
      std::string text = result->text->plain_text();
      std::replace(text.begin(), text.end(), '\f', ' ');
      fmt::print("{}", text);
    }
    fmt::print("\f");
  }
  instance->close();
  return status;
}

}  // namespace tarvel::tool
