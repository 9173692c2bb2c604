#include "tarvel/error.hpp"

#include <fmt/format.h>

namespace tarvel {

std::string PdfError::text() const {
  switch (kind_) {
    case Kind::NotPdf: return "not a PDF file (no %PDF- header)";
    case Kind::Syntax: return fmt::format("syntax error at byte {}: {}", offset_, message_);
    case Kind::ObjectMissing: return fmt::format("object {} is missing", id_.number);
    case Kind::NotDictionary:
      return fmt::format("object {} {} R is not a dictionary", id_.number, id_.generation);
    case Kind::StreamDecode: return fmt::format("stream data could not be decoded: {}", message_);
    case Kind::PasswordRequired: return "the document is protected by a password";
    case Kind::WrongPassword: return "the password is incorrect";
    case Kind::UnsupportedSecurity: return fmt::format("unsupported security: {}", message_);
    case Kind::LockPoisoned: return "internal lock poisoned";
    case Kind::ReadOnly: return "this document was opened read-only with a decode limit and cannot be saved";
  }
  return "unknown PDF error";
}

}  // namespace tarvel
