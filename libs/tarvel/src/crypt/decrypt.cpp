#include "tarvel/crypt/decrypt.hpp"

#include <algorithm>

#include "tarvel/crypt/primitives.hpp"

namespace tarvel {
namespace {

// Resolves through the resolver when there is one; without one a reference stays as it is.
SharedObject maybe_resolve(ObjectResolver* resolver, const Object& value) {
  if (resolver != nullptr) return resolver->resolve(value);
  return SharedObject(std::shared_ptr<const Object>(), &value);  // non-owning view of the argument
}

Dictionary decrypt_dictionary(const Dictionary& dict, const SecurityHandler& handler, std::uint32_t number,
                              std::uint16_t generation, bool keep_contents) {
  Dictionary out;
  for (const DictEntry& entry : dict) {
    if (keep_contents && entry.key == "Contents" && entry.value.as_string() != nullptr) {
      out.set(entry.key, entry.value);
    } else {
      out.set(entry.key, decrypt_value(entry.value, handler, number, generation));
    }
  }
  return out;
}

// The crypt filter a stream names through a /Crypt entry of its own /Filter chain, or nothing when
// it names none (or a resolution on the way was refused by the budget).
[[nodiscard]] std::optional<std::string> stream_crypt_filter(ObjectResolver& resolver,
                                                             const Dictionary& dict) {
  const Object* filter_value = dict.get("Filter");
  if (filter_value == nullptr) return std::nullopt;
  const std::uint32_t refusals_before = resolver.refusals();
  std::optional<std::size_t> position;
  SharedObject filter = resolver.resolve(*filter_value);
  if (filter->is_name("Crypt")) {
    position = 0;
  } else if (const Array* arr = filter_value->as_array(); arr != nullptr && arr->size() < 10) {
    for (std::size_t i = 0; i < arr->size() && !position; ++i) {
      if (resolver.resolve((*arr)[i])->is_name("Crypt")) position = i;
    }
  }
  if (!position) return std::nullopt;

  std::string name = "Identity";
  SharedObject params;
  if (const Object* parms_value = dict.get("DecodeParms")) {
    SharedObject parms = resolver.resolve(*parms_value);
    if (const Array* arr = parms->as_array()) {
      if (*position < arr->size()) params = resolver.resolve((*arr)[*position]);
    } else if (*position == 0) {
      params = parms;
    }
  }
  if (params) {
    if (const Dictionary* pd = params->dictionary_or_stream_dict()) {
      if (const Object* n = pd->get("Name")) {
        SharedObject resolved = resolver.resolve(*n);
        if (const Name* resolved_name = resolved->as_name()) name = resolved_name->bytes;
      }
    }
  }
  if (resolver.refusals() != refusals_before) return std::nullopt;
  return name;
}

}  // namespace

SecretBytes object_key(const SecurityHandler& handler, CryptMethod method, std::uint32_t number,
                       std::uint16_t generation) {
  if (method == CryptMethod::AESV3) return handler.file_key;
  SecretBytes key = handler.file_key;
  if (method == CryptMethod::RC4 && handler.version() == 4 && key.size() < 16) key.resize(16, 0);
  const std::uint8_t suffix[5] = {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                                  static_cast<std::uint8_t>(number >> 16),
                                  static_cast<std::uint8_t>(generation),
                                  static_cast<std::uint8_t>(generation >> 8)};
  static constexpr std::uint8_t kSalt[4] = {'s', 'A', 'l', 'T'};
  std::array<std::uint8_t, 16> digest{};
  Md5 md5;
  md5.update(key).update(suffix);
  if (method == CryptMethod::AESV2) md5.update(kSalt);
  md5.finish(digest);
  const std::size_t length = std::min<std::size_t>(key.size() + 5, 16);
  wipe_key(key);
  SecretBytes out(digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(length));
  secure_wipe(digest.data(), digest.size());
  return out;
}

Bytes decrypt_bytes(const SecurityHandler& handler, CryptMethod method, std::uint32_t number,
                    std::uint16_t generation, std::span<const std::uint8_t> data) {
  if (handler.file_key.empty() || method == CryptMethod::None) return Bytes(data.begin(), data.end());
  if (method == CryptMethod::RC4) {
    SecretBytes key = object_key(handler, method, number, generation);
    Bytes out(data.begin(), data.end());
    rc4_xor(key, out);
    return out;
  }
  if (data.size() < 16) return {};
  SecretBytes key = object_key(handler, method, number, generation);
  Bytes out;
  if (!aes_cbc_decrypt_data(key, data.first<16>(), data.subspan(16), out)) return {};
  if (!out.empty()) {
    const std::uint8_t pad = out.back();
    if (pad >= 1 && pad <= 16 && out.size() >= pad &&
        std::all_of(out.end() - pad, out.end(), [pad](std::uint8_t b) { return b == pad; })) {
      out.resize(out.size() - pad);
    }
  }
  return out;
}

bool is_signature_dictionary(ObjectResolver* resolver, const Dictionary& dict) {
  const Object* contents = dict.get("Contents");
  if (contents == nullptr || contents->as_string() == nullptr) return false;
  if (const Object* subtype = dict.get("Subtype")) {
    if (!maybe_resolve(resolver, *subtype)->is_null()) return false;
  }
  if (const Object* type = dict.get("Type")) {
    SharedObject t = maybe_resolve(resolver, *type);
    if (!t->is_null()) return t->is_name("Sig") || t->is_name("DocTimeStamp");
  }
  const Object* byte_range = dict.get("ByteRange");
  return byte_range != nullptr && maybe_resolve(resolver, *byte_range)->as_array() != nullptr;
}

Object decrypt_value(const Object& value, const SecurityHandler& handler, std::uint32_t number,
                     std::uint16_t generation) {
  if (const PdfString* s = value.as_string()) {
    const CryptMethod method = handler.version() < 4 ? CryptMethod::RC4 : handler.string_method;
    const auto* raw = reinterpret_cast<const std::uint8_t*>(s->bytes.data());
    Bytes plain = decrypt_bytes(handler, method, number, generation, {raw, s->bytes.size()});
    return Object::string(std::string(plain.begin(), plain.end()), s->format);
  }
  if (const Array* arr = value.as_array()) {
    Array out;
    out.reserve(arr->size());
    for (const Object& item : *arr) out.push_back(decrypt_value(item, handler, number, generation));
    return Object::array(std::move(out));
  }
  if (const Dictionary* dict = value.as_dictionary()) {
    return Object::dictionary(
        decrypt_dictionary(*dict, handler, number, generation, is_signature_dictionary(nullptr, *dict)));
  }
  return value;
}

Object decrypt_object(ObjectResolver& resolver, const SecurityHandler& handler, const Object& object,
                      std::uint32_t number, std::uint16_t generation) {
  if (const Dictionary* dict = object.as_dictionary()) {
    if (is_signature_dictionary(&resolver, *dict)) {
      return Object::dictionary(decrypt_dictionary(*dict, handler, number, generation, true));
    }
    return decrypt_value(object, handler, number, generation);
  }
  const Stream* stream = object.as_stream();
  if (stream == nullptr) return decrypt_value(object, handler, number, generation);

  SharedObject type;
  if (const Object* t = stream->dict.get("Type")) type = resolver.resolve(*t);
  const bool is_xref = type && type->is_name("XRef");
  const bool plain_metadata = type && type->is_name("Metadata") && !handler.encrypt_metadata();
  Dictionary dict = decrypt_dictionary(stream->dict, handler, number, generation, false);
  if (is_xref || plain_metadata)
    return Object::stream(Stream(std::move(dict), stream->buffer, stream->start, stream->end));

  CryptMethod method = CryptMethod::RC4;
  if (handler.version() >= 4) {
    if (auto name = stream_crypt_filter(resolver, stream->dict)) {
      method = crypt_filter_method(handler, *name);
    } else if (type && type->is_name("EmbeddedFile")) {
      method = handler.embedded_file_method;
    } else {
      method = handler.stream_method;
    }
  }
  Bytes plain = decrypt_bytes(handler, method, number, generation, stream->data());
  const std::size_t length = plain.size();
  auto buffer = std::make_shared<const Bytes>(std::move(plain));
  return Object::stream(Stream(std::move(dict), std::move(buffer), 0, length));
}

}  // namespace tarvel
