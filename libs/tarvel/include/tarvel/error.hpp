#pragma once
// The one error type of the toolkit. Callers outside the toolkit show its text and
// never look inside. Problems that do not stop the work are warnings instead: plain
// sentences (lower case, no final period) in the document's warning list.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tarvel/object.hpp"

namespace tarvel {

class PdfError {
 public:
  enum class Kind : std::uint8_t {
    NotPdf = 0,
    Syntax = 1,
    ObjectMissing = 2,
    NotDictionary = 3,
    StreamDecode = 4,
    PasswordRequired = 5,
    WrongPassword = 6,
    UnsupportedSecurity = 7,
    LockPoisoned = 8,
    ReadOnly = 9,
  };

  static PdfError not_pdf() { return PdfError(Kind::NotPdf); }
  static PdfError syntax(std::string message, std::uint64_t offset) {
    PdfError e(Kind::Syntax);
    e.message_ = std::move(message);
    e.offset_ = offset;
    return e;
  }
  static PdfError object_missing(std::uint32_t number) {
    PdfError e(Kind::ObjectMissing);
    e.id_.number = number;
    return e;
  }
  static PdfError not_dictionary(ObjectId id) {
    PdfError e(Kind::NotDictionary);
    e.id_ = id;
    return e;
  }
  static PdfError stream_decode(std::string message) {
    PdfError e(Kind::StreamDecode);
    e.message_ = std::move(message);
    return e;
  }
  static PdfError password_required() { return PdfError(Kind::PasswordRequired); }
  static PdfError wrong_password() { return PdfError(Kind::WrongPassword); }
  static PdfError unsupported_security(std::string message) {
    PdfError e(Kind::UnsupportedSecurity);
    e.message_ = std::move(message);
    return e;
  }
  static PdfError lock_poisoned() { return PdfError(Kind::LockPoisoned); }
  static PdfError read_only() { return PdfError(Kind::ReadOnly); }

  Kind kind() const noexcept { return kind_; }
  // Syntax, StreamDecode and UnsupportedSecurity: the carried message; empty otherwise.
  const std::string& message() const noexcept { return message_; }
  // Syntax: the byte position in the buffer being parsed.
  std::uint64_t offset() const noexcept { return offset_; }
  // ObjectMissing: the object number; NotDictionary: the id.
  std::uint32_t object_number() const noexcept { return id_.number; }
  ObjectId object_id() const noexcept { return id_; }

  // The full English sentence shown to the user.
  std::string text() const;

  friend bool operator==(const PdfError&, const PdfError&) = default;

 private:
  explicit PdfError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string message_;
  std::uint64_t offset_ = 0;
  ObjectId id_{};
};

template <class T>
using PdfResult = std::expected<T, PdfError>;

// The document's warning list: one sentence per finding, in the order found.
using Warnings = std::vector<std::string>;

}  // namespace tarvel
