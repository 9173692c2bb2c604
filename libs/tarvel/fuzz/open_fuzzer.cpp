// Opens the input as a PDF and loads every object it lists, the way the inspection does.

#include <cstddef>
#include <cstdint>

#include "tarvel/document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = std::make_shared<const tarvel::Bytes>(data, data + size);
  auto doc = tarvel::open_pdf_document(bytes);
  if (!doc) return 0;
  for (std::uint32_t n : tarvel::list_live_objects(*doc)) {
    auto obj = tarvel::load_object(*doc, n);
    if (obj) (void)tarvel::resolve(*doc, **obj);
  }
  return 0;
}
