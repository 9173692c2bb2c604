// Inspects the input, then opens it as a PDF and loads every object it lists.

#include <cstddef>
#include <cstdint>

#include "tarvel/document.hpp"
#include "tarvel/inspect/report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = std::make_shared<const tarvel::Bytes>(data, data + size);
  // The inspection must end with a bounded report or an error whatever the bytes hold.
  if (auto report = tarvel::inspect_document(bytes)) (void)tarvel::inspection_report_json(*report);
  auto doc = tarvel::open_pdf_document(bytes);
  if (!doc) return 0;
  for (std::uint32_t n : tarvel::list_live_objects(*doc)) {
    auto obj = tarvel::load_object(*doc, n);
    if (obj) (void)tarvel::resolve(*doc, **obj);
  }
  return 0;
}
