#pragma once
// The encryption dictionary read once into a plain record with every default applied.

#include <cstdint>
#include <string>
#include <vector>

#include "tarvel/crypt/resolver.hpp"
#include "tarvel/object.hpp"

namespace tarvel {

enum class CryptMethod : std::uint8_t {
  None = 0,   // data passes unchanged
  RC4 = 1,    // /CFM /V2
  AESV2 = 2,  // AES-128-CBC, /CFM /AESV2
  AESV3 = 3,  // AES-256-CBC, /CFM /AESV3
};

// The method a /CFM name stands for; any other name gives None.
CryptMethod crypt_method_from_cfm(std::string_view cfm);

struct CryptFilterEntry {
  std::string name;  // the key in /CF, as written
  CryptMethod method = CryptMethod::None;
  friend bool operator==(const CryptFilterEntry&, const CryptFilterEntry&) = default;
};

struct EncryptionParams {
  std::string filter;                           // /Filter; empty when absent
  std::string owner_hash;                       // /O
  std::string user_hash;                        // /U
  std::string owner_key;                        // /OE
  std::string user_key;                         // /UE
  std::string perms;                            // /Perms (never consulted)
  std::vector<CryptFilterEntry> crypt_filters;  // /CF, in dictionary order
  std::string stream_filter = "Identity";       // /StmF
  std::string string_filter = "Identity";       // /StrF
  std::string embedded_file_filter;             // /EFF; empty means the /StmF filter
  std::int64_t version = 0;                     // /V
  std::int64_t revision = 0;                    // /R
  std::int64_t key_bits = 40;                   // derived from /V and /Length
  std::int32_t permissions = -1;                // /P, low 32 bits
  bool encrypt_metadata = true;                 // /EncryptMetadata
};

// Reads the record from an encryption dictionary (references resolved through `resolver`).
// Never fails: malformed entries take their defaults.
EncryptionParams read_encryption_params(const Dictionary& dict, ObjectResolver& resolver);

// The bytes of a string entry (resolved), or empty when the entry is absent or not a string.
std::string string_entry_bytes(const Dictionary& dict, std::string_view key, ObjectResolver& resolver);

// The first element of the trailer's /ID array when it is a string; empty otherwise.
std::string read_file_id(const Dictionary& trailer, ObjectResolver& resolver);

bool same_crypt_filter_lists(const std::vector<CryptFilterEntry>& a, const std::vector<CryptFilterEntry>& b);

// Whether two records describe the same encryption (every field, filter lists in order).
bool same_encryption(const EncryptionParams& a, const EncryptionParams& b);

}  // namespace tarvel
