// Primitives, object keys and the decryption of loaded objects.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <algorithm>

#include "map_resolver.hpp"
#include "tarvel/crypt/decrypt.hpp"
#include "tarvel/crypt/primitives.hpp"
#include "test_util.hpp"

namespace tarvel {
namespace {

using testing::bytes;
using testing::hex;
using testing::str;

std::vector<std::uint8_t> plain(const SecretBytes& s) { return {s.begin(), s.end()}; }

// AES-CBC with PKCS #7 padding, for making encrypted test data; the IV leads the output.
std::vector<std::uint8_t> aes_encrypt(const SecretBytes& key, const std::vector<std::uint8_t>& iv,
                                      const std::vector<std::uint8_t>& data, bool pad = true) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr, key.data(),
                     iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  std::vector<std::uint8_t> out(iv);
  out.resize(16 + data.size() + 16);
  int len = 0;
  int total = 0;
  EVP_EncryptUpdate(ctx, out.data() + 16, &len, data.data(), static_cast<int>(data.size()));
  total = len;
  EVP_EncryptFinal_ex(ctx, out.data() + 16 + total, &len);
  total += len;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16 + static_cast<std::size_t>(total));
  return out;
}

SecurityHandler handler_with(std::vector<std::uint8_t> key, std::int64_t version,
                             CryptMethod strings = CryptMethod::None,
                             CryptMethod streams = CryptMethod::None) {
  SecurityHandler h;
  h.params.version = version;
  h.file_key = SecretBytes(key.begin(), key.end());
  h.string_method = strings;
  h.stream_method = streams;
  h.embedded_file_method = streams;
  return h;
}

TEST(Primitives, Rc4KnownVectors) {
  EXPECT_EQ(plain(rc4_apply(bytes("Key"), bytes("Plaintext"))), hex("bbf316e8d940af0ad3"));
  EXPECT_EQ(plain(rc4_apply(bytes("Wiki"), bytes("pedia"))), hex("1021bf0420"));
  EXPECT_EQ(plain(rc4_apply(bytes("Key"), rc4_apply(bytes("Key"), bytes("round trip")))),
            bytes("round trip"));
}

TEST(Primitives, Revision5HashIsSha256OfItsInputs) {
  // SHA-256 of "abc".
  EXPECT_EQ(plain(password_hash_r56(5, bytes("a"), bytes("b"), bytes("c"))),
            hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Primitives, WipeKeyReleasesTheBuffer) {
  SecretBytes key = secret_copy(bytes("secret key"));
  key.reserve(64);
  wipe_key(key);
  EXPECT_TRUE(key.empty());
  EXPECT_EQ(key.capacity(), 0u);
}

TEST(Primitives, WipePasswordOverwritesTheWholeBuffer) {
  std::optional<std::string> password = std::string(40, 'p');
  password->reserve(80);
  const std::size_t capacity = password->capacity();
  wipe_password(password);
  ASSERT_TRUE(password);
  EXPECT_TRUE(password->empty());
  ASSERT_EQ(password->capacity(), capacity);  // still the same buffer, now all zeros
  EXPECT_TRUE(std::all_of(password->data(), password->data() + capacity, [](char c) { return c == 0; }));

  // A short password moved away leaves its bytes in the moved-from string's own storage.
  std::optional<std::string> short_one = std::string("hunter2");
  std::string taken = std::move(*short_one);
  wipe_password(short_one);
  EXPECT_TRUE(std::all_of(short_one->data(), short_one->data() + short_one->capacity(),
                          [](char c) { return c == 0; }));
  EXPECT_EQ(taken, "hunter2");
}

TEST(ObjectKey, LengthsAndInputs) {
  const SecurityHandler rc4_40 = handler_with(hex("0102030405"), 2);
  EXPECT_EQ(plain(object_key(rc4_40, CryptMethod::RC4, 7, 0)), hex("9898fd1c6f9cd632194c"));
  // Version 4 with RC4 filters pads a short key with zeros to 16 bytes first.
  const SecurityHandler v4 = handler_with(hex("0102030405"), 4);
  EXPECT_EQ(plain(object_key(v4, CryptMethod::RC4, 7, 0)), hex("f38d22a8e90048222efbce52cca337ba"));

  std::vector<std::uint8_t> k16;
  for (int i = 0; i < 16; ++i) k16.push_back(static_cast<std::uint8_t>(i));
  const SecurityHandler aes = handler_with(k16, 4);
  EXPECT_EQ(plain(object_key(aes, CryptMethod::AESV2, 0x563412, 0x0102)),
            hex("e1485ecfc84295dd629ac37cf6d34054"));
  EXPECT_EQ(plain(object_key(aes, CryptMethod::RC4, 0x563412, 0x0102)),
            hex("1643ba60d0cb50c2d9cf1d93248b3b00"));
  // Only the low three bytes of the object number count.
  EXPECT_EQ(plain(object_key(aes, CryptMethod::AESV2, 0x78563412, 0x0102)),
            hex("e1485ecfc84295dd629ac37cf6d34054"));

  std::vector<std::uint8_t> k32(32, 0xAB);
  const SecurityHandler aes256 = handler_with(k32, 5);
  EXPECT_EQ(plain(object_key(aes256, CryptMethod::AESV3, 9, 0)), k32);
}

TEST(DecryptBytes, AesPaddingAndShortData) {
  std::vector<std::uint8_t> k16(16, 0x11);
  const SecurityHandler h = handler_with(k16, 4, CryptMethod::AESV2, CryptMethod::AESV2);
  const SecretBytes key = object_key(h, CryptMethod::AESV2, 3, 0);
  const std::vector<std::uint8_t> iv(16, 0x22);

  const auto enc = aes_encrypt(key, iv, bytes("sixteen or more bytes of text"));
  EXPECT_EQ(str(decrypt_bytes(h, CryptMethod::AESV2, 3, 0, enc)), "sixteen or more bytes of text");
  // A trailing partial block is ignored.
  auto extra = enc;
  extra.push_back(0x55);
  EXPECT_EQ(str(decrypt_bytes(h, CryptMethod::AESV2, 3, 0, extra)), "sixteen or more bytes of text");
  // Shorter than one block: nothing.
  EXPECT_TRUE(decrypt_bytes(h, CryptMethod::AESV2, 3, 0, hex("000102030405060708090a0b0c0d0e")).empty());
  // Invalid padding (last byte 0x20) stays in place.
  const auto unpadded = aes_encrypt(key, iv, bytes("exactly 16 bytes"), false);
  EXPECT_EQ(str(decrypt_bytes(h, CryptMethod::AESV2, 3, 0, unpadded)), "exactly 16 bytes");
  // The wrong object's key gives different bytes; method None and an empty key copy the data.
  EXPECT_NE(str(decrypt_bytes(h, CryptMethod::AESV2, 4, 0, enc)), "sixteen or more bytes of text");
  EXPECT_EQ(decrypt_bytes(h, CryptMethod::None, 3, 0, enc), enc);
  EXPECT_EQ(decrypt_bytes(handler_with({}, 4), CryptMethod::AESV2, 3, 0, enc), enc);
}

TEST(DecryptBytes, Aes256UsesTheFileKey) {
  std::vector<std::uint8_t> k32(32, 0x5A);
  const SecurityHandler h = handler_with(k32, 5, CryptMethod::AESV3, CryptMethod::AESV3);
  const auto enc =
      aes_encrypt(SecretBytes(k32.begin(), k32.end()), std::vector<std::uint8_t>(16, 1), bytes("hi"));
  EXPECT_EQ(str(decrypt_bytes(h, CryptMethod::AESV3, 1, 0, enc)), "hi");
}

// Objects encrypted with RC4 under a 5-byte key, object 10 generation 0.
class DecryptObject : public ::testing::Test {
 protected:
  SecurityHandler h = handler_with(hex("0a0b0c0d0e"), 2);
  testing::MapResolver resolver;

  std::string enc(const std::string& text) {
    return str(plain(rc4_apply(plain(object_key(h, CryptMethod::RC4, 10, 0)), bytes(text))));
  }
  Object estr(const std::string& text) { return Object::string(enc(text)); }
  static std::string text_of(const Dictionary& d, std::string_view key) {
    return d.get(key)->as_string()->bytes;
  }
  Object stream_of(Dictionary d, const std::string& data) {
    auto buffer = std::make_shared<const Bytes>(bytes(data));
    return Object::stream(Stream(std::move(d), buffer, 0, data.size()));
  }
};

TEST_F(DecryptObject, StringsInArraysAndDictionariesKeepTheirFormat) {
  Dictionary inner;
  inner.set("T", Object::string(enc("inner"), StringFormat::Hexadecimal));
  Dictionary d;
  d.set("A", Object::array({estr("one"), Object::integer(5), Object::dictionary(inner)}));
  d.set("N", Object::name("Keep"));
  Object out = decrypt_object(resolver, h, Object::dictionary(d), 10, 0);
  const Dictionary& od = *out.as_dictionary();
  const Array& arr = *od.get("A")->as_array();
  EXPECT_EQ(arr[0].as_string()->bytes, "one");
  EXPECT_EQ(arr[1], Object::integer(5));
  const PdfString* t = arr[2].as_dictionary()->get("T")->as_string();
  EXPECT_EQ(t->bytes, "inner");
  EXPECT_EQ(t->format, StringFormat::Hexadecimal);
  EXPECT_EQ(*od.get("N"), Object::name("Keep"));
  EXPECT_EQ(od.entries()[0].key, "A");
}

TEST_F(DecryptObject, SignatureContentsStayAsStored) {
  Dictionary sig;
  sig.set("Type", Object::name("Sig"));
  sig.set("Contents", Object::string("\x30\x82raw", StringFormat::Hexadecimal));
  sig.set("Name", estr("Signer"));
  sig.set("Reason", estr("Approval"));
  sig.set("M", estr("D:20240101"));
  Object out = decrypt_object(resolver, h, Object::dictionary(sig), 10, 0);
  const Dictionary& od = *out.as_dictionary();
  EXPECT_EQ(text_of(od, "Contents"), "\x30\x82raw");
  EXPECT_EQ(text_of(od, "Name"), "Signer");
  EXPECT_EQ(text_of(od, "Reason"), "Approval");
  EXPECT_EQ(text_of(od, "M"), "D:20240101");

  // A signature value nested in a field dictionary is recognised too.
  Dictionary field;
  field.set("V", Object::dictionary(sig));
  Object nested = decrypt_object(resolver, h, Object::dictionary(field), 10, 0);
  EXPECT_EQ(text_of(*nested.as_dictionary()->get("V")->as_dictionary(), "Contents"), "\x30\x82raw");
}

TEST_F(DecryptObject, SignatureDictionaryTests) {
  auto with = [](std::initializer_list<std::pair<const char*, Object>> entries) {
    Dictionary d;
    for (const auto& [k, v] : entries) d.set(k, v);
    return d;
  };
  const Object contents = Object::string("x");
  const Object range = Object::array({Object::integer(0)});
  // Contents and ByteRange without Type.
  EXPECT_TRUE(is_signature_dictionary(nullptr, with({{"Contents", contents}, {"ByteRange", range}})));
  EXPECT_TRUE(is_signature_dictionary(
      nullptr, with({{"Type", Object::name("DocTimeStamp")}, {"Contents", contents}})));
  EXPECT_TRUE(is_signature_dictionary(
      nullptr, with({{"Type", Object::null()}, {"Contents", contents}, {"ByteRange", range}})));
  // A widget annotation with text Contents.
  EXPECT_FALSE(is_signature_dictionary(
      nullptr,
      with({{"Subtype", Object::name("Widget")}, {"Type", Object::name("Sig")}, {"Contents", contents}})));
  EXPECT_FALSE(is_signature_dictionary(
      nullptr, with({{"Type", Object::name("Annot")}, {"Contents", contents}, {"ByteRange", range}})));
  EXPECT_FALSE(
      is_signature_dictionary(nullptr, with({{"Contents", Object::reference(3, 0)}, {"ByteRange", range}})));
  EXPECT_FALSE(
      is_signature_dictionary(nullptr, with({{"Contents", contents}, {"ByteRange", Object::integer(1)}})));
  // A referenced Type counts as non-Null without a resolver, and is followed with one.
  const Dictionary by_ref = with({{"Type", Object::reference(5, 0)}, {"Contents", contents}});
  EXPECT_FALSE(is_signature_dictionary(nullptr, by_ref));
  resolver.objects[5] = Object::name("Sig");
  EXPECT_TRUE(is_signature_dictionary(&resolver, by_ref));
}

TEST_F(DecryptObject, AnnotationContentsAreDecrypted) {
  Dictionary widget;
  widget.set("Subtype", Object::name("Widget"));
  widget.set("Contents", estr("visible text"));
  Object out = decrypt_object(resolver, h, Object::dictionary(widget), 10, 0);
  EXPECT_EQ(text_of(*out.as_dictionary(), "Contents"), "visible text");
}

TEST_F(DecryptObject, StreamsByType) {
  Dictionary xref;
  xref.set("Type", Object::name("XRef"));
  Object x = decrypt_object(resolver, h, stream_of(xref, "stored"), 10, 0);
  EXPECT_EQ(str(Bytes(x.as_stream()->data().begin(), x.as_stream()->data().end())), "stored");

  Dictionary meta;
  meta.set("Type", Object::name("Metadata"));
  meta.set("Title", estr("title"));  // dictionary strings are still decrypted
  Object m = decrypt_object(resolver, h, stream_of(meta, enc("<xmp/>")), 10, 0);
  EXPECT_EQ(str(Bytes(m.as_stream()->data().begin(), m.as_stream()->data().end())), "<xmp/>");
  EXPECT_EQ(text_of(m.as_stream()->dict, "Title"), "title");

  h.params.encrypt_metadata = false;
  Object kept = decrypt_object(resolver, h, stream_of(meta, "<xmp/>"), 10, 0);
  EXPECT_EQ(str(Bytes(kept.as_stream()->data().begin(), kept.as_stream()->data().end())), "<xmp/>");
  EXPECT_EQ(text_of(kept.as_stream()->dict, "Title"), "title");
}

TEST_F(DecryptObject, CryptFilterChoosesTheStreamMethod) {
  h.params.version = 4;
  h.stream_method = CryptMethod::RC4;
  h.embedded_file_method = CryptMethod::None;
  h.filter_table.emplace("MyRC4", CryptMethod::RC4);
  auto decoded = [&](const Object& object) {
    const Stream* s = object.as_stream();
    return str(Bytes(s->data().begin(), s->data().end()));
  };
  // /Filter [/Crypt /FlateDecode] with /DecodeParms naming Identity, or no name: data unchanged.
  for (const Object& parms : {Object::dictionary([] {
                                Dictionary p;
                                p.set("Name", Object::name("Identity"));
                                return p;
                              }()),
                              Object::dictionary(Dictionary())}) {
    Dictionary d;
    d.set("Filter", Object::array({Object::name("Crypt"), Object::name("FlateDecode")}));
    d.set("DecodeParms", Object::array({parms, Object::null()}));
    EXPECT_EQ(decoded(decrypt_object(resolver, h, stream_of(d, "as stored"), 10, 0)), "as stored");
  }
  // A named filter of the table.
  Dictionary named;
  named.set("Filter", Object::name("Crypt"));
  Dictionary np;
  np.set("Name", Object::name("MyRC4"));
  named.set("DecodeParms", Object::dictionary(np));
  EXPECT_EQ(decoded(decrypt_object(resolver, h, stream_of(named, enc("secret")), 10, 0)), "secret");
  // An embedded file uses its own method; other streams the stream method.
  Dictionary ef;
  ef.set("Type", Object::name("EmbeddedFile"));
  EXPECT_EQ(decoded(decrypt_object(resolver, h, stream_of(ef, "attached"), 10, 0)), "attached");
  EXPECT_EQ(decoded(decrypt_object(resolver, h, stream_of(Dictionary(), enc("page")), 10, 0)), "page");
}

TEST_F(DecryptObject, RefusedResolutionFallsBackToTheStreamMethod) {
  h.params.version = 4;
  h.stream_method = CryptMethod::RC4;
  Dictionary d;
  d.set("Filter", Object::array({Object::reference(20, 0)}));
  resolver.objects[20] = Object::name("Crypt");
  Dictionary parms;
  parms.set("Name", Object::reference(21, 0));  // would be Identity
  resolver.objects[21] = Object::name("Identity");
  d.set("DecodeParms", Object::dictionary(parms));
  // With room in the budget the crypt filter is Identity: the data stays.
  Object ok = decrypt_object(resolver, h, stream_of(d, "plain"), 10, 0);
  EXPECT_EQ(str(Bytes(ok.as_stream()->data().begin(), ok.as_stream()->data().end())), "plain");
  // When the budget refuses the name's resolution, the stream method applies.
  resolver.budget = 1;
  Object fallback = decrypt_object(resolver, h, stream_of(d, enc("plain")), 10, 0);
  EXPECT_EQ(str(Bytes(fallback.as_stream()->data().begin(), fallback.as_stream()->data().end())), "plain");
}

TEST_F(DecryptObject, BelowVersion4EverythingIsRc4) {
  h.params.version = 3;
  h.string_method = CryptMethod::None;
  h.stream_method = CryptMethod::None;
  Object s = decrypt_object(resolver, h, estr("rc4 string"), 10, 0);
  EXPECT_EQ(s.as_string()->bytes, "rc4 string");
  Object st = decrypt_object(resolver, h, stream_of(Dictionary(), enc("rc4 stream")), 10, 0);
  EXPECT_EQ(str(Bytes(st.as_stream()->data().begin(), st.as_stream()->data().end())), "rc4 stream");
}

}  // namespace
}  // namespace tarvel
