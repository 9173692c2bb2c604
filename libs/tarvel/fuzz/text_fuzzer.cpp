// Opens the input with the page interpreter and runs the text job of its first pages, as the
// raster instance's workers do (on a thread with a worker's small stack), under limits small
// enough for many runs a second: every run must end with the page's text or a sentence,
// whatever the bytes hold.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "quilo/rt/runtime.hpp"
#include "tarvel/render/page_job.hpp"

namespace {

const tarvel::render::DocumentContext& fuzz_context() {
  static const tarvel::render::DocumentContext context = [] {
    tarvel::render::DocumentContext c = tarvel::render::context_from_config({});
    c.draw_limits.glyphs = 20000;
    c.draw_limits.operators = 200000;
    c.draw_limits.decoded_bytes = std::uint64_t{8} << 20;
    c.draw_limits.errors = 2000;
    c.layout_steps = 5000000;
    return c;
  }();
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
  quilo::mupdf::OpenOptions options;
  options.memory_limit = std::size_t{256} << 20;
  auto doc = quilo::mupdf::Document::open(bytes, options);
  if (!doc) return 0;
  std::thread worker = quilo::rt::spawn_thread("tarvel-render-0", std::size_t{2} << 20, [&] {
    for (std::uint64_t page = 0; page < std::min<std::uint64_t>((*doc)->page_count(), 2); ++page) {
      tarvel::render::PageJob job;
      job.page = page;
      job.kind = tarvel::render::JobKind::text;
      (void)tarvel::render::run_page_job(**doc, fuzz_context(), {}, job);
    }
  });
  worker.join();
  return 0;
}
