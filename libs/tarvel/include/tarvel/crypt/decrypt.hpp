#pragma once
// Decryption of loaded objects: strings and stream data with per-object keys (RC4, AES-128-CBC,
// AES-256-CBC). Nothing here fails: damaged data shows in the output.

#include <cstdint>
#include <span>

#include "tarvel/crypt/resolver.hpp"
#include "tarvel/crypt/secret_bytes.hpp"
#include "tarvel/crypt/security_handler.hpp"
#include "tarvel/object.hpp"

namespace tarvel {

class Document;

// The key of one object: the file key itself for AES-256; otherwise the first min(n + 5, 16) bytes
// of MD5 over the key, the object number and generation (and "sAlT" for AES-128).
SecretBytes object_key(const SecurityHandler& handler, CryptMethod method, std::uint32_t number,
                       std::uint16_t generation);

// Decrypts data of one object. An empty file key or method None copies the data; AES data shorter
// than one block gives nothing; invalid padding is left in place.
Bytes decrypt_bytes(const SecurityHandler& handler, CryptMethod method, std::uint32_t number,
                    std::uint16_t generation, std::span<const std::uint8_t> data);

// Signature and document time-stamp dictionaries, whose /Contents string is stored unencrypted.
// Without a resolver, references are not followed.
bool is_signature_dictionary(ObjectResolver* resolver, const Dictionary& dict);

// A copy of a value with every string in it decrypted (streams nested in the value are copied).
Object decrypt_value(const Object& value, const SecurityHandler& handler, std::uint32_t number,
                     std::uint16_t generation);

// A copy of a freshly loaded object with its strings and stream data decrypted. References met on
// the way are resolved through `resolver` (the loader's budgeted resolution).
Object decrypt_object(ObjectResolver& resolver, const SecurityHandler& handler, const Object& object,
                      std::uint32_t number, std::uint16_t generation);

// The loader's entry: decrypt_object with the document's budgeted resolution, counted as one nested
// resolution scope.
Object decrypt_object(const Document& doc, const SecurityHandler& handler, const Object& object,
                      std::uint32_t number, std::uint16_t generation);

}  // namespace tarvel
