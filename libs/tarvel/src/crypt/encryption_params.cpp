#include "tarvel/crypt/encryption_params.hpp"

namespace tarvel {
namespace {

SharedObject lookup(const Dictionary& dict, std::string_view key, ObjectResolver& resolver) {
  const Object* value = dict.get(key);
  if (value == nullptr) return nullptr;
  return resolver.resolve(*value);
}

[[nodiscard]] std::optional<std::int64_t> integer_entry(const Dictionary& dict, std::string_view key,
                                                        ObjectResolver& resolver) {
  SharedObject value = lookup(dict, key, resolver);
  if (!value) return std::nullopt;
  return value->whole_number();
}

[[nodiscard]] std::optional<std::string> name_entry(const Dictionary& dict, std::string_view key,
                                                    ObjectResolver& resolver) {
  SharedObject value = lookup(dict, key, resolver);
  if (!value) return std::nullopt;
  if (const Name* n = value->as_name()) return n->bytes;
  return std::nullopt;
}

}  // namespace

CryptMethod crypt_method_from_cfm(std::string_view cfm) {
  if (cfm == "V2") return CryptMethod::RC4;
  if (cfm == "AESV2") return CryptMethod::AESV2;
  if (cfm == "AESV3") return CryptMethod::AESV3;
  return CryptMethod::None;
}

std::string string_entry_bytes(const Dictionary& dict, std::string_view key, ObjectResolver& resolver) {
  SharedObject value = lookup(dict, key, resolver);
  if (!value) return {};
  if (const PdfString* s = value->as_string()) return s->bytes;
  return {};
}

EncryptionParams read_encryption_params(const Dictionary& dict, ObjectResolver& resolver) {
  EncryptionParams p;
  p.filter = name_entry(dict, "Filter", resolver).value_or("");
  p.owner_hash = string_entry_bytes(dict, "O", resolver);
  p.user_hash = string_entry_bytes(dict, "U", resolver);
  p.owner_key = string_entry_bytes(dict, "OE", resolver);
  p.user_key = string_entry_bytes(dict, "UE", resolver);
  p.perms = string_entry_bytes(dict, "Perms", resolver);

  // Keep the resolved /CF alive while its dictionary is read.
  SharedObject cf = lookup(dict, "CF", resolver);
  const Dictionary* cf_dict = cf ? cf->dictionary_or_stream_dict() : nullptr;
  if (cf_dict != nullptr) {
    for (const DictEntry& entry : *cf_dict) {
      SharedObject filter = resolver.resolve(entry.value);
      const Dictionary* fd = filter->dictionary_or_stream_dict();
      if (fd == nullptr) continue;
      CryptMethod method = CryptMethod::None;
      if (auto cfm = name_entry(*fd, "CFM", resolver)) method = crypt_method_from_cfm(*cfm);
      p.crypt_filters.push_back(CryptFilterEntry{entry.key, method});
    }
  }
  p.stream_filter = name_entry(dict, "StmF", resolver).value_or("Identity");
  p.string_filter = name_entry(dict, "StrF", resolver).value_or("Identity");
  p.embedded_file_filter = name_entry(dict, "EFF", resolver).value_or("");
  p.version = integer_entry(dict, "V", resolver).value_or(0);
  p.revision = integer_entry(dict, "R", resolver).value_or(0);
  if (auto perm = integer_entry(dict, "P", resolver)) {
    p.permissions = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*perm)));
  }
  SharedObject em = lookup(dict, "EncryptMetadata", resolver);
  if (em) {
    if (auto b = em->as_bool()) p.encrypt_metadata = *b;
  }

  if (p.version > 4) {
    p.key_bits = 256;
  } else if (p.version == 4) {
    p.key_bits = 128;
    if (cf_dict != nullptr) {
      if (const Object* std_cf = cf_dict->get("StdCF")) {
        SharedObject resolved = resolver.resolve(*std_cf);
        if (const Dictionary* sd = resolved->dictionary_or_stream_dict()) {
          if (auto len = integer_entry(*sd, "Length", resolver); len && *len > 0) {
            p.key_bits = *len < 33 ? *len * 8 : *len;
          }
        }
      }
    }
  } else {
    p.key_bits = integer_entry(dict, "Length", resolver).value_or(40);
  }
  return p;
}

std::string read_file_id(const Dictionary& trailer, ObjectResolver& resolver) {
  SharedObject id = lookup(trailer, "ID", resolver);
  if (!id) return {};
  const Array* arr = id->as_array();
  if (arr == nullptr || arr->empty()) return {};
  SharedObject first = resolver.resolve(arr->front());
  if (const PdfString* s = first->as_string()) return s->bytes;
  return {};
}

bool same_crypt_filter_lists(const std::vector<CryptFilterEntry>& a, const std::vector<CryptFilterEntry>& b) {
  return a == b;
}

bool same_encryption(const EncryptionParams& a, const EncryptionParams& b) {
  return a.version == b.version && a.revision == b.revision && a.key_bits == b.key_bits &&
         a.permissions == b.permissions && a.encrypt_metadata == b.encrypt_metadata && a.filter == b.filter &&
         a.owner_hash == b.owner_hash && a.user_hash == b.user_hash && a.owner_key == b.owner_key &&
         a.user_key == b.user_key && a.perms == b.perms && a.stream_filter == b.stream_filter &&
         a.string_filter == b.string_filter && a.embedded_file_filter == b.embedded_file_filter &&
         same_crypt_filter_lists(a.crypt_filters, b.crypt_filters);
}

}  // namespace tarvel
