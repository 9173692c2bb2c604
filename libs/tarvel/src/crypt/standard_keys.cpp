// Password checks and file keys of the standard security handler.

#include "tarvel/crypt/standard_keys.hpp"

#include <algorithm>
#include <array>

#include "quilo/base/text.hpp"
#include "tarvel/crypt/primitives.hpp"
#include "tarvel/text/pdfdoc_encoding.hpp"
#include "tarvel/text/text_string.hpp"

#include <unicode/usprep.h>
#include <unicode/ustring.h>

namespace tarvel {
namespace {

using ByteSpan = std::span<const std::uint8_t>;

constexpr std::array<std::uint8_t, 32> kPadding = {
    0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
    0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A,
};

ByteSpan bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

ByteSpan prefix(ByteSpan s, std::size_t n) { return s.first(std::min(n, s.size())); }

// The password's first 32 bytes followed by as much of the padding string as fills 32 bytes.
std::array<std::uint8_t, 32> pad_password(ByteSpan password) {
  std::array<std::uint8_t, 32> out{};
  const std::size_t n = std::min<std::size_t>(password.size(), 32);
  std::copy_n(password.begin(), n, out.begin());
  std::copy_n(kPadding.begin(), 32 - n, out.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

// Compares without stopping at the first difference.
bool equal_constant_time(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

// 20 RC4 passes, each over the previous output, with the key's bytes XORed with the pass counter:
// 0 to 19 for the user check, 19 down to 0 for the owner check.
SecretBytes rc4_passes(ByteSpan key, ByteSpan data, bool counting_up) {
  SecretBytes current(data.begin(), data.end());
  SecretBytes pass_key(key.begin(), key.end());
  for (int i = 0; i < 20; ++i) {
    const auto counter = static_cast<std::uint8_t>(counting_up ? i : 19 - i);
    for (std::size_t k = 0; k < key.size(); ++k) pass_key[k] = key[k] ^ counter;
    current = rc4_apply(pass_key, current);
  }
  return current;
}

// Removes the padding string from a password recovered from /O.
SecretBytes strip_padding(SecretBytes recovered) {
  if (recovered.size() < 32) return recovered;
  std::size_t keep = 32;
  for (std::size_t k = 0; k < 32; ++k) {
    if (std::equal(recovered.begin() + static_cast<std::ptrdiff_t>(k), recovered.begin() + 32,
                   kPadding.begin())) {
      keep = k;
      break;
    }
  }
  recovered.resize(keep);
  return recovered;
}

bool printable_ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b >= 0x20 && b <= 0x7E;
  });
}

using WipedU16 = std::vector<UChar, WipingAllocator<UChar>>;

// SASLprep (RFC 4013) through ICU; nothing when the profile refuses the text.
[[nodiscard]] std::optional<SecretBytes> saslprep(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  UStringPrepProfile* profile = usprep_openByType(USPREP_RFC4013_SASLPREP, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::optional<SecretBytes> result;
  WipedU16 source(text.size() + 1);
  int32_t source_len = 0;
  u_strFromUTF8(source.data(), static_cast<int32_t>(source.size()), &source_len, text.data(),
                static_cast<int32_t>(text.size()), &status);
  WipedU16 prepared(static_cast<std::size_t>(source_len) * 4 + 16);
  int32_t prepared_len = 0;
  if (U_SUCCESS(status)) {
    prepared_len =
        usprep_prepare(profile, source.data(), source_len, prepared.data(),
                       static_cast<int32_t>(prepared.size()), USPREP_ALLOW_UNASSIGNED, nullptr, &status);
  }
  if (U_SUCCESS(status)) {
    SecretBytes utf8(static_cast<std::size_t>(prepared_len) * 3 + 4);
    int32_t utf8_len = 0;
    u_strToUTF8(reinterpret_cast<char*>(utf8.data()), static_cast<int32_t>(utf8.size()), &utf8_len,
                prepared.data(), prepared_len, &status);
    if (U_SUCCESS(status)) {
      utf8.resize(static_cast<std::size_t>(utf8_len));
      result = std::move(utf8);
    }
  }
  usprep_close(profile);
  return result;
}

}  // namespace

std::size_t rc4_key_length(const EncryptionParams& params) {
  if (params.revision == 2) return 5;
  const std::int64_t bits = std::clamp<std::int64_t>(params.key_bits, 40, 128);
  return static_cast<std::size_t>(bits / 8);
}

std::vector<SecretBytes> password_candidates(const std::optional<std::string>& password) {
  std::vector<SecretBytes> out;
  if (!password || password->empty()) {
    out.emplace_back();
    return out;
  }
  SecretBytes encoded;
  encoded.reserve(32);
  bool unencodable = false;
  // Ill-formed UTF-8 reads as U+FFFD, which has no PDFDocEncoding code.
  for (const char32_t c : quilo::text::code_points(*password)) {
    const auto byte = encode_pdfdoc_char(c);
    if (!byte) {
      unencodable = true;
      continue;
    }
    if (encoded.size() < 32) encoded.push_back(*byte);
  }
  out.push_back(std::move(encoded));
  if (unencodable) out.push_back(secret_copy(prefix(bytes_of(*password), 32)));
  return out;
}

std::optional<SecretBytes> compute_rc4_file_key(const EncryptionParams& params, ByteSpan file_id,
                                                ByteSpan password) {
  const std::size_t n = rc4_key_length(params);
  auto padded = pad_password(password);
  const std::uint32_t p = static_cast<std::uint32_t>(params.permissions);
  const std::uint8_t perm_bytes[4] = {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8),
                                      static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 24)};
  static constexpr std::uint8_t kNoMetadata[4] = {0xFF, 0xFF, 0xFF, 0xFF};

  std::array<std::uint8_t, 16> digest{};
  {
    Md5 md5;
    md5.update(padded).update(prefix(bytes_of(params.owner_hash), 32)).update(perm_bytes).update(file_id);
    if (params.revision >= 4 && !params.encrypt_metadata) md5.update(kNoMetadata);
    md5.finish(digest);
  }
  secure_wipe(padded.data(), padded.size());
  if (params.revision >= 3) {
    for (int i = 0; i < 50; ++i) {
      Md5 md5;
      md5.update(std::span<const std::uint8_t>(digest.data(), n));
      md5.finish(digest);
    }
  }
  SecretBytes key(digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(n));
  secure_wipe(digest.data(), digest.size());

  const ByteSpan user_hash = bytes_of(params.user_hash);
  bool match = false;
  if (params.revision == 2) {
    if (user_hash.size() >= 32) {
      SecretBytes check = rc4_apply(key, kPadding);
      match = equal_constant_time(check, user_hash.first(32));
    }
  } else if (user_hash.size() >= 16) {
    std::array<std::uint8_t, 16> seed{};
    Md5 md5;
    md5.update(kPadding).update(file_id);
    md5.finish(seed);
    SecretBytes check = rc4_passes(key, seed, true);
    match = equal_constant_time(check, user_hash.first(16));
  }
  if (!match) {
    wipe_key(key);
    return std::nullopt;
  }
  return key;
}

std::optional<SecretBytes> authenticate_user_rc4(const EncryptionParams& params, ByteSpan file_id,
                                                 ByteSpan password) {
  if (auto key = compute_rc4_file_key(params, file_id, password)) return key;
  if (params.revision >= 4 && !params.encrypt_metadata) {
    // Some writers leave out the /EncryptMetadata false step when they compute /U.
    EncryptionParams retry = params;
    retry.encrypt_metadata = true;
    return compute_rc4_file_key(retry, file_id, password);
  }
  return std::nullopt;
}

KeyResult rc4_key_step(const EncryptionParams& params, ByteSpan file_id,
                       const std::optional<std::string>& password) {
  const std::size_t n = rc4_key_length(params);
  for (const SecretBytes& candidate : password_candidates(password)) {
    // Owner attempt: recover the user password from /O with the owner password's key.
    auto padded = pad_password(candidate);
    std::array<std::uint8_t, 16> digest{};
    {
      Md5 md5;
      md5.update(padded);
      md5.finish(digest);
    }
    secure_wipe(padded.data(), padded.size());
    if (params.revision >= 3) {
      for (int i = 0; i < 50; ++i) {
        Md5 md5;
        md5.update(digest);
        md5.finish(digest);
      }
    }
    SecretBytes owner_key(digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(n));
    secure_wipe(digest.data(), digest.size());
    const ByteSpan owner_hash = prefix(bytes_of(params.owner_hash), 32);
    SecretBytes recovered =
        params.revision == 2 ? rc4_apply(owner_key, owner_hash) : rc4_passes(owner_key, owner_hash, false);
    wipe_key(owner_key);
    if (auto key = authenticate_user_rc4(params, file_id, recovered)) {
      return KeyAuthenticated{std::move(*key), strip_padding(std::move(recovered)), false};
    }
    if (auto key = authenticate_user_rc4(params, file_id, candidate)) {
      return KeyAuthenticated{std::move(*key), std::nullopt, true};
    }
  }
  return KeyNotAuthenticated{};
}

SecretBytes prepare_aes256_password(const std::optional<std::string>& password) {
  if (!password) return {};
  SecretBytes prepared;
  if (printable_ascii(*password)) {
    prepared = secret_copy(bytes_of(*password));
  } else {
    if (auto done = saslprep(*password)) {
      prepared = std::move(*done);
    } else {
      prepared = secret_copy(bytes_of(*password));
    }
  }
  if (prepared.size() > 127) prepared.resize(127);
  return prepared;
}

std::variant<SecretBytes, KeyNotAuthenticated, KeyMalformed> authenticate_aes256(
    const EncryptionParams& params, ByteSpan password, bool as_owner) {
  const ByteSpan owner = bytes_of(params.owner_hash);
  const ByteSpan user = bytes_of(params.user_hash);
  if (owner.size() < 48 || user.size() < 48) return KeyMalformed{"/O and /U must be 48 bytes for R5/R6"};
  const int revision = static_cast<int>(params.revision);
  const ByteSpan hashed = as_owner ? owner : user;
  const ByteSpan extra = as_owner ? user.first(48) : ByteSpan{};
  SecretBytes check = password_hash_r56(revision, password, hashed.subspan(32, 8), extra);
  if (!equal_constant_time(check, hashed.first(32))) return KeyNotAuthenticated{};
  const ByteSpan wrapped = bytes_of(as_owner ? params.owner_key : params.user_key);
  if (wrapped.size() < 32) return KeyMalformed{"/OE or /UE must be 32 bytes"};
  SecretBytes intermediate = password_hash_r56(revision, password, hashed.subspan(40, 8), extra);
  static constexpr std::array<std::uint8_t, 16> kZeroIv{};
  SecretBytes file_key;
  if (!aes_cbc_decrypt(intermediate, kZeroIv, wrapped.first(32), file_key)) return KeyNotAuthenticated{};
  return file_key;
}

KeyResult aes256_key_step(const EncryptionParams& params, const std::optional<std::string>& password) {
  const SecretBytes prepared = prepare_aes256_password(password);
  for (const bool as_owner : {true, false}) {
    auto attempt = authenticate_aes256(params, prepared, as_owner);
    if (auto* key = std::get_if<SecretBytes>(&attempt))
      return KeyAuthenticated{std::move(*key), std::nullopt, !as_owner};
    if (auto* bad = std::get_if<KeyMalformed>(&attempt)) return std::move(*bad);
  }
  return KeyNotAuthenticated{};
}

}  // namespace tarvel
