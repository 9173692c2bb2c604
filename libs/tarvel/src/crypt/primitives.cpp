#include "tarvel/crypt/primitives.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <climits>

namespace tarvel {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void wipe_key(SecretBytes& key) noexcept {
  secure_wipe(key.data(), key.capacity());
  SecretBytes().swap(key);
}

void wipe_key(std::vector<std::uint8_t>& key) noexcept {
  secure_wipe(key.data(), key.capacity());
  std::vector<std::uint8_t>().swap(key);
}

void wipe_password(std::optional<std::string>& password) noexcept {
  if (!password) return;
  secure_wipe(password->data(), password->capacity());
  password->clear();
}

SecretBytes rc4_apply(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input) {
  SecretBytes out(input.begin(), input.end());
  rc4_xor(key, out);
  return out;
}

void rc4_xor(std::span<const std::uint8_t> key, std::span<std::uint8_t> out) {
  if (key.empty()) return;
  if (key.size() > 256) key = key.first(256);
  std::array<std::uint8_t, 256> s;
  for (unsigned i = 0; i < 256; ++i) s[i] = static_cast<std::uint8_t>(i);
  unsigned j = 0;
  for (unsigned i = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % key.size()]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  unsigned a = 0;
  unsigned b = 0;
  for (std::uint8_t& byte : out) {
    a = (a + 1) & 0xFF;
    b = (b + s[a]) & 0xFF;
    std::swap(s[a], s[b]);
    byte ^= s[(s[a] + s[b]) & 0xFF];
  }
  secure_wipe(s.data(), s.size());
}

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ != nullptr) EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr);
}

Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Md5& Md5::update(std::span<const std::uint8_t> data) {
  if (ctx_ != nullptr && !data.empty())
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
  return *this;
}

void Md5::finish(std::span<std::uint8_t, 16> out) {
  unsigned len = 0;
  if (ctx_ == nullptr || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1) {
    secure_wipe(out.data(), out.size());
  }
}

void sha256(std::span<const std::span<const std::uint8_t>> parts, std::span<std::uint8_t, 32> out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (const auto& part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);  // cleans its state
  if (!ok) secure_wipe(out.data(), out.size());
}

void sha384(std::span<const std::uint8_t> data, std::span<std::uint8_t, 48> out) {
  SHA384(data.data(), data.size(), out.data());
}

void sha512(std::span<const std::uint8_t> data, std::span<std::uint8_t, 64> out) {
  SHA512(data.data(), data.size(), out.data());
}

namespace {

template <class Buffer>
bool aes_cbc(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv,
             std::span<const std::uint8_t> input, Buffer& out) {
  const EVP_CIPHER* cipher = nullptr;
  if (key.size() == 16) cipher = EVP_aes_128_cbc();
  if (key.size() == 32) cipher = EVP_aes_256_cbc();
  const std::size_t whole = input.size() / 16 * 16;
  out.assign(whole, 0);
  if (cipher == nullptr || whole > INT_MAX) {
    wipe_key(out);
    return false;
  }
  if (whole == 0) return true;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = ctx != nullptr &&
            EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  int len = 0;
  ok = ok && EVP_CipherUpdate(ctx, out.data(), &len, input.data(), static_cast<int>(whole)) == 1 &&
       static_cast<std::size_t>(len) == whole;
  EVP_CIPHER_CTX_free(ctx);  // also cleans the key schedule
  if (!ok) wipe_key(out);
  return ok;
}

}  // namespace

bool aes_cbc_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv,
                     std::span<const std::uint8_t> input, SecretBytes& out) {
  return aes_cbc(false, key, iv, input, out);
}

bool aes_cbc_decrypt_data(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv,
                          std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out) {
  return aes_cbc(false, key, iv, input, out);
}

bool aes128_cbc_encrypt(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> iv,
                        std::span<const std::uint8_t> input, SecretBytes& out) {
  return aes_cbc(true, key, iv, input, out);
}

SecretBytes password_hash_r56(int revision, std::span<const std::uint8_t> password,
                              std::span<const std::uint8_t> salt, std::span<const std::uint8_t> user_data) {
  SecretBytes hash(64, 0);  // room for the largest digest
  std::size_t hash_len = 32;
  const std::span<const std::uint8_t> first[] = {password, salt, user_data};
  sha256(first, std::span<std::uint8_t, 32>(hash.data(), 32));
  if (revision != 5) {
    SecretBytes block;
    SecretBytes encrypted;
    for (unsigned round = 0;;) {
      block.clear();
      const std::size_t piece = password.size() + hash_len + user_data.size();
      block.reserve(piece * 64);
      for (int i = 0; i < 64; ++i) {
        block.insert(block.end(), password.begin(), password.end());
        block.insert(block.end(), hash.begin(), hash.begin() + static_cast<std::ptrdiff_t>(hash_len));
        block.insert(block.end(), user_data.begin(), user_data.end());
      }
      if (!aes128_cbc_encrypt(std::span<const std::uint8_t, 16>(hash.data(), 16),
                              std::span<const std::uint8_t, 16>(hash.data() + 16, 16), block, encrypted)) {
        break;
      }
      unsigned sum = 0;
      for (int i = 0; i < 16; ++i) sum += encrypted[static_cast<std::size_t>(i)];
      switch (sum % 3) {
        case 0:
          sha256(std::array<std::span<const std::uint8_t>, 1>{encrypted},
                 std::span<std::uint8_t, 32>(hash.data(), 32));
          hash_len = 32;
          break;
        case 1:
          sha384(encrypted, std::span<std::uint8_t, 48>(hash.data(), 48));
          hash_len = 48;
          break;
        default:
          sha512(encrypted, std::span<std::uint8_t, 64>(hash.data(), 64));
          hash_len = 64;
          break;
      }
      ++round;
      if (round >= 64 && encrypted.back() <= round - 32) break;
    }
  }
  hash.resize(32);
  return hash;
}

}  // namespace tarvel
