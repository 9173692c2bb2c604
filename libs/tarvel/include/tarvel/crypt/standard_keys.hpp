#pragma once
// The password step of the standard security handler: revisions 2 to 4 (MD5 and RC4) and 5 and 6
// (SHA-2 and AES-256).

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tarvel/crypt/encryption_params.hpp"
#include "tarvel/crypt/secret_bytes.hpp"

namespace tarvel {

struct KeyAuthenticated {
  SecretBytes file_key;
  std::optional<SecretBytes> derived_user_password;
  bool restricted = true;
};
struct KeyNotAuthenticated {};
struct KeyUnsupported {
  std::string message;
};
struct KeyMalformed {
  std::string message;
};
using KeyResult = std::variant<KeyAuthenticated, KeyNotAuthenticated, KeyUnsupported, KeyMalformed>;

// The length in bytes of a revision 2 to 4 file key.
std::size_t rc4_key_length(const EncryptionParams& params);

// The password in PDFDocEncoding (unencodable characters dropped, at most 32 bytes), then, when a
// character had no code, the first 32 bytes of its UTF-8 form. No or an empty password: one empty
// candidate.
std::vector<SecretBytes> password_candidates(const std::optional<std::string>& password);

// The file key when `password` is the user password (revisions 2 to 4), nothing otherwise.
[[nodiscard]] std::optional<SecretBytes> compute_rc4_file_key(const EncryptionParams& params,
                                                              std::span<const std::uint8_t> file_id,
                                                              std::span<const std::uint8_t> password);
// compute_rc4_file_key, retried as if /EncryptMetadata were true for revision 4 files that say false.
[[nodiscard]] std::optional<SecretBytes> authenticate_user_rc4(const EncryptionParams& params,
                                                               std::span<const std::uint8_t> file_id,
                                                               std::span<const std::uint8_t> password);
// Revisions 2 to 4: every candidate as owner, then as user.
[[nodiscard]] KeyResult rc4_key_step(const EncryptionParams& params, std::span<const std::uint8_t> file_id,
                                     const std::optional<std::string>& password);

// The password prepared for revisions 5 and 6 (SASLprep, raw UTF-8 when refused), cut to 127 bytes.
SecretBytes prepare_aes256_password(const std::optional<std::string>& password);
// Gives the 32-byte file key, nothing (KeyNotAuthenticated) or KeyMalformed.
std::variant<SecretBytes, KeyNotAuthenticated, KeyMalformed> authenticate_aes256(
    const EncryptionParams& params, std::span<const std::uint8_t> password, bool as_owner);
// Revisions 5 and 6: owner attempt, then user attempt.
[[nodiscard]] KeyResult aes256_key_step(const EncryptionParams& params,
                                        const std::optional<std::string>& password);

}  // namespace tarvel
