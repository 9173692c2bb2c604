#pragma once
// The loader's calls into the filter chain, decryption and the security handler set-up.

#include <cstdint>
#include <optional>
#include <string>

#include "tarvel/document.hpp"

namespace tarvel::detail {

// decode_document_stream.
[[nodiscard]] PdfResult<Bytes> decode_stream_data(const Document& doc, const Stream& stream,
                                                 std::uint64_t limit);
// A decrypted copy of a loaded object (the document has a security handler).
Object decrypt_loaded(const Document& doc, const Object& object, std::uint32_t number,
                      std::uint16_t generation);
[[nodiscard]] PdfResult<void> set_up_security(Document& doc, const Object& encrypt,
                                              const std::optional<std::string>& password);

}  // namespace tarvel::detail
