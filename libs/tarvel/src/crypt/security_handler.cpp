// Set-up of the standard security handler from the /Encrypt dictionary and the credentials.

#include "tarvel/crypt/security_handler.hpp"

#include <fmt/format.h>

#include <atomic>
#include <random>

#include "tarvel/crypt/standard_keys.hpp"
#include "tarvel/text/text_string.hpp"

namespace tarvel {
namespace {

std::uint64_t next_map_seed() {
  static const std::uint64_t process_seed = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<std::uint64_t> counter{0};
  // Vary the seed per map with a mixing step over a counter.
  std::uint64_t z =
      process_seed + 0x9E3779B97F4A7C15ull * (counter.fetch_add(1, std::memory_order_relaxed) + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

CryptMethod method_of(const CryptFilterMap& filters, std::string_view name) {
  if (name.empty() || name == "Identity" || filters.empty()) return CryptMethod::None;
  auto it = filters.find(std::string(name));
  return it == filters.end() ? CryptMethod::None : it->second;
}

PdfError unsupported_handler(const std::string& message) {
  return PdfError::unsupported_security("unsupported security handler: " + message);
}

// The objects that make up the encryption dictionary and the file identifier: stored unencrypted
// and never to be decrypted. At most 64 are collected.
std::shared_ptr<const std::unordered_set<std::uint32_t>> exempt_objects(const Object& encrypt_value,
                                                                        const Dictionary& trailer,
                                                                        ObjectResolver& resolver) {
  auto set = std::make_shared<std::unordered_set<std::uint32_t>>();
  std::vector<ObjectId> stack;
  collect_references(encrypt_value, stack);
  if (const Object* id = trailer.get("ID")) collect_references(*id, stack);
  while (!stack.empty()) {
    const ObjectId ref = stack.back();
    stack.pop_back();
    if (set->size() > 63 || set->contains(ref.number)) continue;
    SharedObject object = resolver.load(ref);
    if (!object || object->is_null() || object->is_stream()) continue;
    set->insert(ref.number);
    collect_references(*object, stack);
  }
  return set;
}

std::shared_ptr<SecurityHandler> assemble(const EncryptionParams& params) {
  auto handler = std::make_shared<SecurityHandler>();
  handler->params = params;
  CryptFilterTable table = build_filter_table(params);
  handler->filter_table = std::move(table.filters);
  handler->string_method = table.string_method;
  handler->stream_method = table.stream_method;
  handler->embedded_file_method = table.embedded_file_method;
  return handler;
}

}  // namespace

SeededNameHash::SeededNameHash() : seed(next_map_seed()) {}

std::size_t SeededNameHash::operator()(const std::string& name) const noexcept {
  std::uint64_t h = seed ^ (name.size() * 0x9E3779B97F4A7C15ull);
  for (const char ch : name) {
    h ^= static_cast<unsigned char>(ch);
    h *= 0x100000001B3ull;
    h ^= h >> 29;
  }
  h = (h ^ (h >> 32)) * 0xD6E8FEB86659FD93ull;
  return static_cast<std::size_t>(h ^ (h >> 32));
}

CryptFilterTable build_crypt_filter_table(const std::vector<CryptFilterEntry>& filters,
                                          std::string_view string_filter, std::string_view stream_filter,
                                          std::string_view embedded_file_filter) {
  CryptFilterTable table;
  for (const CryptFilterEntry& entry : filters)
    table.filters.emplace(entry.name, entry.method);  // first wins
  table.string_method = method_of(table.filters, string_filter);
  table.stream_method = method_of(table.filters, stream_filter);
  table.embedded_file_method =
      method_of(table.filters, embedded_file_filter.empty() ? stream_filter : embedded_file_filter);
  return table;
}

CryptFilterTable build_filter_table(const EncryptionParams& params) {
  return build_crypt_filter_table(params.crypt_filters, params.string_filter, params.stream_filter,
                                  params.embedded_file_filter);
}

CryptMethod crypt_filter_method(const SecurityHandler& handler, std::string_view name) {
  return method_of(handler.filter_table, name);
}

void collect_references(const Object& value, std::vector<ObjectId>& out) {
  if (auto ref = value.as_reference()) {
    out.push_back(*ref);
  } else if (const Array* arr = value.as_array()) {
    for (const Object& item : *arr) collect_references(item, out);
  } else if (const Dictionary* dict = value.dictionary_or_stream_dict()) {
    for (const DictEntry& entry : *dict) collect_references(entry.value, out);
  }
}

bool only_attachments_encrypted(const Dictionary& encrypt_dict, ObjectResolver& resolver) {
  const Object* cf_value = encrypt_dict.get("CF");
  if (cf_value == nullptr) return false;
  SharedObject cf = resolver.resolve(*cf_value);
  const Dictionary* cf_dict = cf->dictionary_or_stream_dict();
  if (cf_dict == nullptr) return false;
  bool counted = false;
  for (const DictEntry& entry : *cf_dict) {
    SharedObject filter = resolver.resolve(entry.value);
    const Dictionary* fd = filter->dictionary_or_stream_dict();
    if (fd == nullptr) continue;
    const Object* cfm_value = fd->get("CFM");
    if (cfm_value == nullptr) continue;
    SharedObject cfm = resolver.resolve(*cfm_value);
    const Name* cfm_name = cfm->as_name();
    if (cfm_name == nullptr || crypt_method_from_cfm(cfm_name->bytes) == CryptMethod::None) continue;
    const Object* event_value = fd->get("AuthEvent");
    if (event_value == nullptr) return false;  // the default is /DocOpen
    SharedObject event = resolver.resolve(*event_value);
    if (!event->is_name("EFOpen")) return false;
    counted = true;
  }
  return counted;
}

std::shared_ptr<SecurityHandler> build_keyless_handler(const EncryptionParams& params) {
  if (params.version < 4) return nullptr;
  auto handler = assemble(params);
  if (handler->string_method != CryptMethod::None || handler->stream_method != CryptMethod::None)
    return nullptr;
  handler->restricted = true;
  return handler;
}

PdfResult<SecuritySetup> prepare_security(const Object& encrypt_value, const Dictionary& trailer,
                                          const OpenCredentials& credentials, ObjectResolver& resolver) {
  SecuritySetup setup;
  SharedObject loaded;  // keeps an indirect encryption dictionary alive
  const Dictionary* dict = encrypt_value.as_dictionary();
  if (dict == nullptr) {
    if (auto ref = encrypt_value.as_reference()) {
      loaded = resolver.load(*ref);
      if (loaded) dict = loaded->dictionary_or_stream_dict();
      setup.encrypt_number = ref->number;
    }
  }
  if (dict == nullptr) {
    SecuritySetup missing;
    missing.missing_dictionary = true;
    return missing;
  }

  const EncryptionParams params = read_encryption_params(*dict, resolver);
  std::string file_id = read_file_id(trailer, resolver);
  setup.exempt_objects = exempt_objects(encrypt_value, trailer, resolver);

  if (const auto* reuse = std::get_if<ReuseCredentials>(&credentials)) {
    if (!reuse->handler || !same_encryption(reuse->handler->params, params) || reuse->file_id != file_id) {
      return std::unexpected(PdfError::password_required());
    }
    if (reuse->handler->file_key.empty() && !only_attachments_encrypted(*dict, resolver)) {
      return std::unexpected(PdfError::password_required());
    }
    setup.handler = reuse->handler;
    return setup;
  }

  const std::optional<std::string>& password = std::get<PasswordCredentials>(credentials).password;
  if (!params.filter.empty() && params.filter != "Standard") {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(params.filter.data());
    return std::unexpected(unsupported_handler("/Filter /" + utf8_lossy({raw, params.filter.size()})));
  }
  const std::span<const std::uint8_t> id_bytes(reinterpret_cast<const std::uint8_t*>(file_id.data()),
                                               file_id.size());
  KeyResult result;
  if (params.revision >= 2 && params.revision <= 4) {
    result = rc4_key_step(params, id_bytes, password);
  } else if (params.revision == 5 || params.revision == 6) {
    result = aes256_key_step(params, password);
  } else {
    result = KeyUnsupported{fmt::format("revision {}", params.revision)};
  }

  if (auto* ok = std::get_if<KeyAuthenticated>(&result)) {
    auto handler = assemble(params);
    handler->file_key = std::move(ok->file_key);
    handler->derived_user_password = std::move(ok->derived_user_password);
    handler->restricted = ok->restricted;
    setup.handler = std::move(handler);
    return setup;
  }
  if (auto* unsupported = std::get_if<KeyUnsupported>(&result)) {
    return std::unexpected(unsupported_handler(unsupported->message));
  }
  if (auto* malformed = std::get_if<KeyMalformed>(&result)) {
    return std::unexpected(
        PdfError::unsupported_security("malformed encryption dictionary: " + malformed->message));
  }

  // Nothing authenticated: files that encrypt only their attachments still open without the key.
  const PdfError refusal = password ? PdfError::wrong_password() : PdfError::password_required();
  if (!only_attachments_encrypted(*dict, resolver)) return std::unexpected(refusal);
  auto keyless = build_keyless_handler(params);
  if (!keyless) return std::unexpected(refusal);
  if (password && !password->empty()) return std::unexpected(PdfError::wrong_password());
  setup.handler = std::move(keyless);
  return setup;
}

}  // namespace tarvel
