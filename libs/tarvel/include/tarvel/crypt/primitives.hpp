#pragma once
// The cipher and digest primitives of PDF decryption. RC4 is our own; MD5, SHA-2 and AES come from
// libcrypto.

#include <array>
#include <cstdint>
#include <span>

#include "tarvel/crypt/secret_bytes.hpp"

namespace tarvel {

// RC4 keystream XORed with the input; encryption and decryption are the same operation. An empty
// key leaves the data unchanged; keys longer than 256 bytes use their first 256.
SecretBytes rc4_apply(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input);
// The same transform in place.
void rc4_xor(std::span<const std::uint8_t> key, std::span<std::uint8_t> data);

using Md5Digest = std::array<std::uint8_t, 16>;

// Incremental MD5 over several pieces.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  Md5& update(std::span<const std::uint8_t> data);
  // The digest into `out`; the object may not be updated afterwards.
  void finish(std::span<std::uint8_t, 16> out);

 private:
  void* ctx_;
};

// Single-shot digests of the concatenation of the parts.
void sha256(std::span<const std::span<const std::uint8_t>> parts, std::span<std::uint8_t, 32> out);
void sha384(std::span<const std::uint8_t> data, std::span<std::uint8_t, 48> out);
void sha512(std::span<const std::uint8_t> data, std::span<std::uint8_t, 64> out);

// AES in CBC mode over whole 16-byte blocks, without padding; the key is 16 or 32 bytes. A trailing
// partial block is ignored. Gives false when libcrypto refuses (out is then wiped).
bool aes_cbc_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv,
                     std::span<const std::uint8_t> input, SecretBytes& out);
// The same for document data, whose plain text is not key material.
bool aes_cbc_decrypt_data(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv,
                          std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out);
bool aes128_cbc_encrypt(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> iv,
                        std::span<const std::uint8_t> input, SecretBytes& out);

// The password hash of revisions 5 and 6 of the standard security handler: SHA-256 of password,
// salt and user data for revision 5; the iterated SHA-2/AES hash of ISO 32000-2 for revision 6.
// Gives 32 bytes.
SecretBytes password_hash_r56(int revision, std::span<const std::uint8_t> password,
                              std::span<const std::uint8_t> salt, std::span<const std::uint8_t> user_data);

}  // namespace tarvel
