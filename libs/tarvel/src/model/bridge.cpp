#include "bridge.hpp"

#include "tarvel/codecs/stream_decode.hpp"
#include "tarvel/crypt/decrypt.hpp"
#include "tarvel/crypt/security_handler.hpp"

namespace tarvel::detail {

PdfResult<Bytes> decode_stream_data(const Document& doc, const Stream& stream, std::uint64_t limit) {
  return decode_document_stream(doc, stream, limit);
}

Object decrypt_loaded(const Document& doc, const Object& object, std::uint32_t number,
                      std::uint16_t generation) {
  if (!doc.security) return object;
  return decrypt_object(doc, *doc.security, object, number, generation);
}

PdfResult<void> set_up_security(Document& doc, const Object& encrypt,
                                const std::optional<std::string>& password) {
  return set_up_security_handler(doc, encrypt, password);
}

}  // namespace tarvel::detail
