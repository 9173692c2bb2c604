#include "tarvel/codecs/codec_error.hpp"

#include <fmt/format.h>

#include <utility>

namespace tarvel {

CodecError CodecError::limit_exceeded(std::uint64_t limit) {
  CodecError e;
  e.kind = CodecErrorKind::LimitExceeded;
  e.limit = limit;
  return e;
}

CodecError CodecError::unsupported(std::string what) {
  CodecError e;
  e.kind = CodecErrorKind::Unsupported;
  e.message = std::move(what);
  return e;
}

CodecError CodecError::image_budget() {
  CodecError e;
  e.kind = CodecErrorKind::ImageBudget;
  return e;
}

CodecError CodecError::corrupt(std::string filter, std::string message, std::uint64_t position) {
  CodecError e;
  e.kind = CodecErrorKind::Corrupt;
  e.filter = std::move(filter);
  e.message = std::move(message);
  e.position = position;
  return e;
}

std::string CodecError::text() const {
  switch (kind) {
    case CodecErrorKind::LimitExceeded:
      return fmt::format("decoded output exceeds the limit of {} bytes", limit);
    case CodecErrorKind::Unsupported: return fmt::format("unsupported filter: {}", message);
    case CodecErrorKind::ImageBudget: return "more image decoding than one operation may do";
    case CodecErrorKind::Corrupt: break;
  }
  return fmt::format("{}: corrupt data: {}", filter, message);
}

}  // namespace tarvel
