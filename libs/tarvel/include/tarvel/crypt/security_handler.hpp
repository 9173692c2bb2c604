#pragma once
// The standard security handler: set up once per document from the /Encrypt dictionary and the
// password, then shared read-only by everything that decrypts the document's objects.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "tarvel/crypt/encryption_params.hpp"
#include "tarvel/crypt/resolver.hpp"
#include "tarvel/crypt/secret_bytes.hpp"
#include "tarvel/error.hpp"

namespace tarvel {

class Document;

// Hashes crypt filter names with a seed drawn per map, so a file cannot pick colliding names.
struct SeededNameHash {
  SeededNameHash();
  std::size_t operator()(const std::string& name) const noexcept;
  std::uint64_t seed;
};

using CryptFilterMap = std::unordered_map<std::string, CryptMethod, SeededNameHash>;

struct CryptFilterTable {
  CryptFilterMap filters;
  CryptMethod string_method = CryptMethod::None;
  CryptMethod stream_method = CryptMethod::None;
  CryptMethod embedded_file_method = CryptMethod::None;
};

// The map from /CF (first definition of a name wins) and the methods of /StrF, /StmF and /EFF
// (the /StmF name stands in for an empty /EFF).
CryptFilterTable build_crypt_filter_table(const std::vector<CryptFilterEntry>& filters,
                                          std::string_view string_filter, std::string_view stream_filter,
                                          std::string_view embedded_file_filter);
CryptFilterTable build_filter_table(const EncryptionParams& params);

struct SecurityHandler {
  EncryptionParams params;
  SecretBytes file_key;  // empty: nothing is decrypted
  std::optional<SecretBytes> derived_user_password;
  CryptFilterMap filter_table;
  CryptMethod string_method = CryptMethod::None;
  CryptMethod stream_method = CryptMethod::None;
  CryptMethod embedded_file_method = CryptMethod::None;
  bool restricted = true;  // false only when the owner password authenticated

  std::int64_t version() const noexcept { return params.version; }
  bool encrypt_metadata() const noexcept { return params.encrypt_metadata; }
};

// None for an empty name, "Identity", an empty map or a name the map lacks.
CryptMethod crypt_filter_method(const SecurityHandler& handler, std::string_view name);

// What the opener passes through: a password (absent: none given; empty: the empty password), or a
// handler from an earlier opening of the same file together with that opening's file identifier.
struct PasswordCredentials {
  std::optional<std::string> password;
};
struct ReuseCredentials {
  std::string file_id;
  std::shared_ptr<const SecurityHandler> handler;
};
using OpenCredentials = std::variant<PasswordCredentials, ReuseCredentials>;

inline constexpr std::string_view kMissingEncryptWarning =
    "the trailer names an /Encrypt dictionary that does not exist; reading the file as unencrypted";

// The outcome of a successful set-up, for the document to install.
struct SecuritySetup {
  // True when /Encrypt names no usable dictionary: the caller warns, drops /Encrypt from the
  // trailer and reads the file unencrypted; the other fields are then empty.
  bool missing_dictionary = false;
  std::shared_ptr<const SecurityHandler> handler;
  // The encryption dictionary's object number when /Encrypt was a reference.
  std::optional<std::uint32_t> encrypt_number;
  // Objects of the encryption dictionary and the file identifier, never decrypted (at most 64).
  std::shared_ptr<const std::unordered_set<std::uint32_t>> exempt_objects;
};

// The whole set-up over a resolver: finds the encryption dictionary, reads it, works out the exempt
// objects, checks the handler and revision and runs the password step. Errors are the document's
// "the document is protected by a password", "the password is incorrect" and "unsupported
// security: ..." errors.
[[nodiscard]] PdfResult<SecuritySetup> prepare_security(const Object& encrypt_value,
                                                        const Dictionary& trailer,
                                                        const OpenCredentials& credentials,
                                                        ObjectResolver& resolver);

// The document opener's entry: renews the document's marker, runs the set-up against the document
// and installs the result (handler, /Encrypt object number, exempt set, fresh loader stores), or
// in the missing-dictionary case adds the warning and removes /Encrypt from the trailer. On failure
// nothing but the marker has changed.
[[nodiscard]] PdfResult<void> setup_security_handler(Document& doc, const Object& encrypt_value,
                                                     const OpenCredentials& credentials);
[[nodiscard]] PdfResult<void> set_up_security_handler(Document& doc, const Object& encrypt_value,
                                                      std::optional<std::string> password);

// Appends every indirect reference inside a value, in order of appearance (not followed).
void collect_references(const Object& value, std::vector<ObjectId>& out);

// True when /CF holds at least one cipher filter and every cipher filter has /AuthEvent /EFOpen.
bool only_attachments_encrypted(const Dictionary& encrypt_dict, ObjectResolver& resolver);

// A handler with an empty key for files whose strings and streams are not encrypted (version 4 and
// above, /StrF and /StmF of method None); nothing otherwise.
std::shared_ptr<SecurityHandler> build_keyless_handler(const EncryptionParams& params);

}  // namespace tarvel
