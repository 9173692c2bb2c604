// The encryption dictionary record, the security handler set-up and the password step, against
// hand-built dictionaries and against files encrypted by qpdf (tests/data/crypt).

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "map_resolver.hpp"
#include "tarvel/crypt/decrypt.hpp"
#include "tarvel/crypt/security_handler.hpp"
#include "tarvel/crypt/standard_keys.hpp"
#include "tarvel/parser.hpp"
#include "test_util.hpp"

namespace tarvel {
namespace {

using testing::MapResolver;

Dictionary dict_of(std::initializer_list<std::pair<std::string, Object>> entries) {
  Dictionary d;
  for (const auto& [k, v] : entries) d.set(k, v);
  return d;
}

Object name(const char* n) { return Object::name(n); }
Object integer(std::int64_t v) { return Object::integer(v); }

// ---- EncryptionParams

TEST(EncryptionParams, DefaultsOfAMinimalDictionary) {
  MapResolver r;
  const Dictionary d = dict_of({{"Filter", name("Standard")},
                                {"R", integer(2)},
                                {"O", Object::string("o")},
                                {"U", Object::string("u")}});
  const EncryptionParams p = read_encryption_params(d, r);
  EXPECT_EQ(p.filter, "Standard");
  EXPECT_EQ(p.version, 0);
  EXPECT_EQ(p.revision, 2);
  EXPECT_EQ(p.key_bits, 40);
  EXPECT_EQ(p.permissions, -1);
  EXPECT_TRUE(p.encrypt_metadata);
  EXPECT_EQ(p.stream_filter, "Identity");
  EXPECT_EQ(p.string_filter, "Identity");
  EXPECT_EQ(p.embedded_file_filter, "");
  EXPECT_TRUE(p.crypt_filters.empty());
  EXPECT_EQ(p.owner_hash, "o");
  EXPECT_EQ(p.user_hash, "u");
}

TEST(EncryptionParams, KeyBits) {
  auto v4_with_length = [](Object length, const char* filter_name = "StdCF") {
    return dict_of(
        {{"V", integer(4)},
         {"CF",
          Object::dictionary(dict_of(
              {{filter_name, Object::dictionary(dict_of({{"CFM", name("AESV2")}, {"Length", length}}))}}))}});
  };
  struct Case {
    Dictionary dict;
    std::int64_t bits;
  } cases[] = {
      {v4_with_length(integer(16)), 128},
      {v4_with_length(integer(128)), 128},
      {v4_with_length(integer(0)), 128},
      {v4_with_length(integer(-5)), 128},
      {v4_with_length(integer(40)), 40},
      {v4_with_length(integer(5)), 40},
      {v4_with_length(integer(32), "MyCF"), 128},  // only StdCF is consulted
      {dict_of({{"V", integer(2)}, {"Length", integer(128)}}), 128},
      {dict_of({{"V", integer(2)}, {"Length", integer(16)}}), 16},
      {dict_of({{"V", integer(5)}, {"Length", integer(40)}}), 256},
      {dict_of({{"V", Object::real(4.0)}}), 128},
  };
  MapResolver r;
  for (const auto& c : cases) EXPECT_EQ(read_encryption_params(c.dict, r).key_bits, c.bits);
}

TEST(EncryptionParams, ValueTypes) {
  MapResolver r;
  r.objects[3] = integer(-4);
  EXPECT_EQ(read_encryption_params(dict_of({{"P", integer(4294967292)}}), r).permissions, -4);
  EXPECT_EQ(read_encryption_params(dict_of({{"P", Object::reference(3, 0)}}), r).permissions, -4);
  EXPECT_EQ(read_encryption_params(dict_of({{"P", Object::real(3.5)}}), r).permissions, -1);
  EXPECT_EQ(read_encryption_params(dict_of({{"V", Object::real(4.5)}}), r).version, 0);
  EXPECT_TRUE(
      read_encryption_params(dict_of({{"EncryptMetadata", Object::string("false")}}), r).encrypt_metadata);
  EXPECT_TRUE(read_encryption_params(dict_of({{"EncryptMetadata", integer(0)}}), r).encrypt_metadata);
  EXPECT_FALSE(
      read_encryption_params(dict_of({{"EncryptMetadata", Object::boolean(false)}}), r).encrypt_metadata);
  EXPECT_EQ(read_encryption_params(dict_of({{"StmF", Object::string("StdCF")}}), r).stream_filter,
            "Identity");
  EXPECT_EQ(read_encryption_params(dict_of({{"O", name("notastring")}}), r).owner_hash, "");
}

TEST(EncryptionParams, CryptFilterList) {
  MapResolver r;
  r.objects[8] = Object::dictionary(dict_of({{"CFM", name("V2")}}));
  const Dictionary d =
      dict_of({{"CF", Object::dictionary(dict_of({
                          {"A", Object::dictionary(dict_of({{"CFM", name("AESV2")}}))},
                          {"Skip", integer(3)},
                          {"B", Object::dictionary(dict_of({{"CFM", name("AESV4")}}))},
                          {"C", Object::reference(8, 0)},
                          {"D", Object::dictionary(dict_of({{"CFM", Object::string("AESV3")}}))},
                      }))}});
  const auto filters = read_encryption_params(d, r).crypt_filters;
  const std::vector<CryptFilterEntry> expected = {
      {"A", CryptMethod::AESV2}, {"B", CryptMethod::None}, {"C", CryptMethod::RC4}, {"D", CryptMethod::None}};
  EXPECT_EQ(filters, expected);
}

TEST(EncryptionParams, FileId) {
  MapResolver r;
  struct Case {
    Object id;
    std::string bytes;
  } cases[] = {
      {Object::array({}), ""},
      {Object::array({integer(123), integer(456)}), ""},
      {Object::string("x"), ""},
      {Object::array({Object::string("\x01\x02"), Object::string("\x03\x04")}), "\x01\x02"},
  };
  EXPECT_EQ(read_file_id(Dictionary(), r), "");
  for (const auto& c : cases) EXPECT_EQ(read_file_id(dict_of({{"ID", c.id}}), r), c.bytes);
}

TEST(EncryptionParams, SameEncryptionComparesFilterOrder) {
  EncryptionParams a;
  a.crypt_filters = {{"A", CryptMethod::AESV2}, {"B", CryptMethod::RC4}};
  EncryptionParams b = a;
  EXPECT_TRUE(same_encryption(a, b));
  std::swap(b.crypt_filters[0], b.crypt_filters[1]);
  EXPECT_FALSE(same_encryption(a, b));
  b = a;
  b.user_hash = "changed";
  EXPECT_FALSE(same_encryption(a, b));
}

// ---- Filter table

TEST(FilterTable, MethodsAndDefaults) {
  const std::vector<CryptFilterEntry> filters = {
      {"StdCF", CryptMethod::AESV2}, {"Other", CryptMethod::RC4}, {"StdCF", CryptMethod::RC4}};
  auto t = build_crypt_filter_table(filters, "StdCF", "Other", "");
  EXPECT_EQ(t.string_method, CryptMethod::AESV2);  // the first StdCF wins
  EXPECT_EQ(t.stream_method, CryptMethod::RC4);
  EXPECT_EQ(t.embedded_file_method, CryptMethod::RC4);  // empty /EFF follows /StmF
  t = build_crypt_filter_table(filters, "Identity", "Missing", "StdCF");
  EXPECT_EQ(t.string_method, CryptMethod::None);
  EXPECT_EQ(t.stream_method, CryptMethod::None);
  EXPECT_EQ(t.embedded_file_method, CryptMethod::AESV2);
  EXPECT_EQ(build_crypt_filter_table({}, "StdCF", "StdCF", "").stream_method, CryptMethod::None);
}

// ---- Password candidates

TEST(PasswordCandidates, Encodings) {
  auto as_strings = [](const std::optional<std::string>& pw) {
    std::vector<std::string> out;
    for (const auto& c : password_candidates(pw)) out.emplace_back(c.begin(), c.end());
    return out;
  };
  EXPECT_EQ(as_strings(std::nullopt), std::vector<std::string>{""});
  EXPECT_EQ(as_strings(""), std::vector<std::string>{""});
  EXPECT_EQ(as_strings("\u20ac"
                       "abc"),
            std::vector<std::string>{"\xa0"
                                     "abc"});
  EXPECT_EQ(as_strings("a\u4e2d"), (std::vector<std::string>{"a", "a\u4e2d"}));
  EXPECT_EQ(as_strings("\u4e2d\u6587"), (std::vector<std::string>{"", "\u4e2d\u6587"}));
  EXPECT_EQ(as_strings(std::string(40, 'p')), std::vector<std::string>{std::string(32, 'p')});
  // Ill-formed UTF-8 has no PDFDocEncoding code, so the raw bytes are tried too; an overlong
  // form must not pass as the character it spells ("!" here).
  EXPECT_EQ(as_strings("a\xC0\xA1"), (std::vector<std::string>{"a", "a\xC0\xA1"}));
  // The UTF-8 candidate is cut at 32 bytes, even inside a character.
  const std::string long_cjk = std::string(31, 'x') + "\u4e2d";
  EXPECT_EQ(as_strings(long_cjk), (std::vector<std::string>{std::string(31, 'x'), long_cjk.substr(0, 32)}));
}

TEST(PasswordCandidates, Aes256Preparation) {
  auto prepared = [](const std::optional<std::string>& pw) {
    const SecretBytes b = prepare_aes256_password(pw);
    return std::string(b.begin(), b.end());
  };
  EXPECT_EQ(prepared(std::nullopt), "");
  EXPECT_EQ(prepared(std::string(200, 'a')), std::string(127, 'a'));
  EXPECT_EQ(prepared("pass word"), "pass word");
}

// ---- Set-up with hand-built dictionaries

class Setup : public ::testing::Test {
 protected:
  MapResolver r;
  Dictionary trailer;

  [[nodiscard]] PdfResult<SecuritySetup> run(const Object& encrypt,
                                             std::optional<std::string> password = std::nullopt) {
    return prepare_security(encrypt, trailer, PasswordCredentials{std::move(password)}, r);
  }
  static std::string error_text(const PdfResult<SecuritySetup>& s) {
    return s ? "(success)" : s.error().text();
  }

  // Version 4 with only attachments encrypted.
  static Dictionary attachments_only(const char* stmf = "Identity", const char* event = "EFOpen") {
    Dictionary cf = dict_of({{"CFM", name("AESV2")}});
    if (event != nullptr) cf.set("AuthEvent", name(event));
    return dict_of({{"Filter", name("Standard")},
                    {"V", integer(4)},
                    {"R", integer(4)},
                    {"StmF", name(stmf)},
                    {"StrF", name("Identity")},
                    {"EFF", name("StdCF")},
                    {"O", Object::string(std::string(32, 'o'))},
                    {"U", Object::string(std::string(32, 'u'))},
                    {"CF", Object::dictionary(dict_of({{"StdCF", Object::dictionary(cf)}}))}});
  }
};

TEST_F(Setup, MissingDictionaryReadsAsUnencrypted) {
  r.objects[7] = integer(3);
  for (const Object& encrypt :
       {Object::reference(5, 0), Object::string("Standard"), Object::reference(7, 0)}) {
    auto s = run(encrypt, "pw");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->missing_dictionary);
    EXPECT_FALSE(s->handler);
  }
}

TEST_F(Setup, UnsupportedHandlersAndRevisions) {
  EXPECT_EQ(
      error_text(run(Object::dictionary(dict_of({{"Filter", name("Adobe.PubSec")}, {"R", integer(3)}})))),
      "unsupported security: unsupported security handler: /Filter /Adobe.PubSec");
  EXPECT_EQ(error_text(run(Object::dictionary(dict_of({{"Filter", name("Standard")}, {"R", integer(7)}})))),
            "unsupported security: unsupported security handler: revision 7");
  EXPECT_EQ(error_text(run(Object::dictionary(dict_of({{"Filter", name("Standard")}})))),
            "unsupported security: unsupported security handler: revision 0");
  // No /Filter with /R 3 is the standard handler: it runs the password step.
  EXPECT_EQ(error_text(run(Object::dictionary(dict_of({{"R", integer(3)}})))),
            "the document is protected by a password");
}

TEST_F(Setup, MalformedRevision6Entries) {
  const Dictionary d = dict_of({{"Filter", name("Standard")},
                                {"V", integer(5)},
                                {"R", integer(6)},
                                {"O", Object::string(std::string(48, 'o'))},
                                {"U", Object::string(std::string(47, 'u'))}});
  for (const auto& pw : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EXPECT_EQ(error_text(run(Object::dictionary(d), pw)),
              "unsupported security: malformed encryption dictionary: /O and /U must be 48 bytes for R5/R6");
  }
}

TEST_F(Setup, AttachmentOnlyEncryptionOpensWithoutAKey) {
  const Object encrypt = Object::dictionary(attachments_only());
  for (const auto& pw : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto s = run(encrypt, pw);
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE(s->handler);
    EXPECT_TRUE(s->handler->file_key.empty());
    EXPECT_TRUE(s->handler->restricted);
    EXPECT_EQ(s->handler->embedded_file_method, CryptMethod::AESV2);
  }
  EXPECT_EQ(error_text(run(encrypt, "wrong")), "the password is incorrect");
}

TEST_F(Setup, NotAttachmentOnly) {
  EXPECT_EQ(error_text(run(Object::dictionary(attachments_only("StdCF")))),
            "the document is protected by a password");
  EXPECT_EQ(error_text(run(Object::dictionary(attachments_only("Identity", "DocOpen")))),
            "the document is protected by a password");
  EXPECT_EQ(error_text(run(Object::dictionary(attachments_only("Identity", nullptr)))),
            "the document is protected by a password");
  EXPECT_EQ(error_text(run(Object::dictionary(attachments_only("StdCF")), "")), "the password is incorrect");
  // Two cipher filters, one without /AuthEvent.
  Dictionary two = attachments_only();
  Dictionary cf = *two.get("CF")->as_dictionary();
  cf.set("Second", Object::dictionary(dict_of({{"CFM", name("V2")}})));
  two.set("CF", Object::dictionary(cf));
  EXPECT_FALSE(only_attachments_encrypted(two, r));
  // Non-cipher entries are skipped, but at least one cipher filter must count.
  const Dictionary none_cipher = dict_of(
      {{"CF", Object::dictionary(dict_of({{"X", Object::dictionary(dict_of({{"CFM", name("None")}}))}}))}});
  EXPECT_FALSE(only_attachments_encrypted(none_cipher, r));
}

TEST_F(Setup, ExemptObjects) {
  // /Encrypt 12 0 R whose /CF is 13 0 R, with a stream reached from the dictionary and the /ID in
  // object 14.
  Dictionary enc = attachments_only();
  enc.set("CF", Object::reference(13, 0));
  enc.set("Extra", Object::reference(15, 0));
  r.objects[13] = *attachments_only().get("CF");
  r.objects[12] = Object::dictionary(enc);
  r.objects[15] = Object::stream(Stream(dict_of({{"Inner", Object::reference(16, 0)}}), nullptr, 0, 0));
  r.objects[16] = integer(1);
  r.objects[14] = Object::array({Object::string("id"), Object::string("id")});
  trailer.set("ID", Object::reference(14, 0));
  auto s = run(Object::reference(12, 0));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->encrypt_number, 12u);
  EXPECT_EQ(*s->exempt_objects, (std::unordered_set<std::uint32_t>{12, 13, 14}));
}

TEST_F(Setup, ExemptSetStopsAt64Objects) {
  // A chain of arrays, each referring to the next.
  for (std::uint32_t n = 100; n < 200; ++n) r.objects[n] = Object::array({Object::reference(n + 1, 0)});
  Dictionary enc = attachments_only();
  enc.set("Chain", Object::reference(100, 0));
  r.objects[99] = Object::dictionary(enc);
  auto s = run(Object::reference(99, 0));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->exempt_objects->size(), 64u);
  EXPECT_TRUE(s->exempt_objects->contains(99));
  EXPECT_TRUE(s->exempt_objects->contains(162));
  EXPECT_FALSE(s->exempt_objects->contains(163));
  EXPECT_LE(r.loads, 70);
}

TEST_F(Setup, ReuseNeedsTheSameEncryptionAndFileId) {
  trailer.set("ID", Object::array({Object::string("first"), Object::string("second")}));
  const Object encrypt = Object::dictionary(attachments_only());
  auto first = run(encrypt);
  ASSERT_TRUE(first);
  auto reuse = prepare_security(encrypt, trailer, ReuseCredentials{"first", first->handler}, r);
  ASSERT_TRUE(reuse);
  EXPECT_EQ(reuse->handler, first->handler);  // shared, not copied
  EXPECT_EQ(error_text(prepare_security(encrypt, trailer, ReuseCredentials{"other", first->handler}, r)),
            "the document is protected by a password");
  Dictionary changed = attachments_only();
  changed.set("U", Object::string(std::string(32, 'x')));
  EXPECT_EQ(error_text(prepare_security(Object::dictionary(changed), trailer,
                                        ReuseCredentials{"first", first->handler}, r)),
            "the document is protected by a password");
}

// ---- Files encrypted by qpdf

std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(QUILO_TEST_DATA) / "crypt" / name;
}

// The objects and trailer of a small file with a classic cross-reference table.
struct FixtureFile {
  SharedBytes bytes;
  MapResolver objects;
  Dictionary trailer;

  explicit FixtureFile(const std::string& name) {
    std::ifstream in(fixture(name), std::ios::binary);
    bytes =
        std::make_shared<const Bytes>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const std::string text(bytes->begin(), bytes->end());
    // Every "n 0 obj" at the start of a line.
    for (std::size_t pos = 0; pos < text.size();
         pos = text.find('\n', pos) == std::string::npos ? text.size() : text.find('\n', pos) + 1) {
      std::size_t end = pos;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      if (end == pos || text.compare(end, 6, " 0 obj") != 0) continue;
      auto parsed = parse_indirect_object(*bytes, bytes, pos, LengthResolver{}, nullptr);
      if (parsed) objects.objects[parsed->number] = parsed->object;
    }
    Parser p(*bytes, text.rfind("trailer") + 7);
    auto t = parse_object(p, 0);
    if (t && t->as_dictionary()) trailer = *t->as_dictionary();
  }

  [[nodiscard]] PdfResult<SecuritySetup> open(std::optional<std::string> password) {
    return prepare_security(*trailer.get("Encrypt"), trailer, PasswordCredentials{std::move(password)},
                            objects);
  }
  // Object n decrypted with the handler.
  Object decrypted(const SecurityHandler& h, std::uint32_t n) {
    return decrypt_object(objects, h, objects.objects.at(n), n, 0);
  }
};

std::string stream_text(const Object& o) {
  const auto data = o.as_stream()->data();
  return std::string(data.begin(), data.end());
}

struct FixtureCase {
  const char* file;
  std::int64_t revision;
  std::size_t key_length;
  const char* user;
  bool metadata_encrypted;
};

class EncryptedFile : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(EncryptedFile, PasswordsAndDecryption) {
  const FixtureCase& c = GetParam();
  FixtureFile file(c.file);
  ASSERT_NE(file.trailer.get("Encrypt"), nullptr) << c.file;

  for (const auto& [password, owner] : {std::pair<std::string, bool>{c.user, false}, {"owner", true}}) {
    auto s = file.open(password);
    ASSERT_TRUE(s) << c.file << " " << password << ": " << s.error().text();
    const SecurityHandler& h = *s->handler;
    EXPECT_EQ(h.params.revision, c.revision);
    EXPECT_EQ(h.file_key.size(), c.key_length);
    EXPECT_EQ(h.restricted, !owner);
    if (owner && c.revision <= 4) {
      ASSERT_TRUE(h.derived_user_password);
      EXPECT_EQ(std::string(h.derived_user_password->begin(), h.derived_user_password->end()), c.user);
    } else {
      EXPECT_FALSE(h.derived_user_password);
    }
    // The encryption dictionary (object 8) is exempt; the Info strings and the page content are
    // decrypted.
    EXPECT_EQ(s->encrypt_number, 8u);
    EXPECT_TRUE(s->exempt_objects->contains(8));
    const Object info = file.decrypted(h, 2);
    EXPECT_EQ(info.as_dictionary()->get("Title")->as_string()->bytes, "Quilo test");
    EXPECT_EQ(stream_text(file.decrypted(h, 6)), "BT /F1 12 Tf 72 720 Td (Hello tarvel) Tj ET\n");
    const std::string metadata = stream_text(file.decrypted(h, 3));
    EXPECT_EQ(metadata.rfind("<?xpacket begin", 0), 0u) << c.file;
    if (!c.metadata_encrypted) { EXPECT_EQ(metadata, stream_text(file.objects.objects.at(3))); }
  }

  if (std::string(c.user).empty()) {
    auto s = file.open(std::nullopt);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->handler->restricted);
  } else {
    auto none = file.open(std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "the document is protected by a password");
    for (const char* wrong : {"", "wrong", "users"}) {
      auto bad = file.open(std::string(wrong));
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().text(), "the password is incorrect");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EncryptedFile,
                         ::testing::Values(FixtureCase{"rc4-40.pdf", 2, 5, "user", true},
                                           FixtureCase{"rc4-128.pdf", 3, 16, "user", true},
                                           FixtureCase{"rc4-128-empty-user.pdf", 3, 16, "", true},
                                           FixtureCase{"aes-128.pdf", 4, 16, "user", true},
                                           FixtureCase{"aes-128-clear-metadata.pdf", 4, 16, "user", false},
                                           FixtureCase{"aes-256-r5.pdf", 5, 32, "user", true},
                                           FixtureCase{"aes-256.pdf", 6, 32, "user", true},
                                           FixtureCase{"aes-256-unicode.pdf", 6, 32,
                                                       "p\u00e4ssw\u00f6rd\u20ac", true}),
                         [](const ::testing::TestParamInfo<FixtureCase>& info) {
                           std::string name = info.param.file;
                           name = name.substr(0, name.find('.'));
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

TEST(EncryptedFileDamage, Revision6ShortUserKeyOnlyMattersForTheRightPassword) {
  FixtureFile file("aes-256.pdf");
  Dictionary enc = *file.objects.objects.at(8).as_dictionary();
  const std::string ue = enc.get("UE")->as_string()->bytes;
  enc.set("UE", Object::string(ue.substr(0, 31)));
  enc.set("Perms", Object::string("damaged"));
  file.objects.objects[8] = Object::dictionary(enc);
  auto right = file.open("user");
  ASSERT_FALSE(right);
  EXPECT_EQ(right.error().text(),
            "unsupported security: malformed encryption dictionary: /OE or /UE must be 32 bytes");
  auto wrong = file.open("nope");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "the password is incorrect");
  // /Perms is never consulted: the owner still opens it.
  EXPECT_TRUE(file.open("owner"));
}

TEST(EncryptedFileDamage, MetadataFlagRetryForWritersThatSkipTheStep) {
  // The file's /U was computed with metadata encrypted; claiming /EncryptMetadata false makes the
  // first key computation fail and the retry succeed. The handler keeps the flag as written.
  FixtureFile file("aes-128.pdf");
  Dictionary enc = *file.objects.objects.at(8).as_dictionary();
  enc.set("EncryptMetadata", Object::boolean(false));
  file.objects.objects[8] = Object::dictionary(enc);
  for (const char* password : {"user", "owner"}) {
    auto s = file.open(std::string(password));
    ASSERT_TRUE(s) << password;
    EXPECT_FALSE(s->handler->encrypt_metadata());
    EXPECT_EQ(stream_text(file.decrypted(*s->handler, 6)), "BT /F1 12 Tf 72 720 Td (Hello tarvel) Tj ET\n");
  }
}

TEST(EncryptedFileDamage, PasswordWithoutPdfDocCodesTriesTheEmptyCandidate) {
  // Every character lacks a PDFDocEncoding code: the first candidate is empty, which is the user
  // password of this file.
  FixtureFile file("rc4-128-empty-user.pdf");
  auto s = file.open("\u4e2d\u6587");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->handler->restricted);
}

TEST(EncryptedFileDamage, Revision3KeyLengths) {
  FixtureFile file("rc4-128.pdf");
  EncryptionParams p = read_encryption_params(*file.objects.objects.at(8).as_dictionary(), file.objects);
  for (const auto& [bits, length] :
       {std::pair<std::int64_t, std::size_t>{128, 16}, {56, 7}, {0, 5}, {100, 12}, {300, 16}}) {
    p.key_bits = bits;
    EXPECT_EQ(rc4_key_length(p), length) << bits;
  }
  p.revision = 2;
  p.key_bits = 128;
  EXPECT_EQ(rc4_key_length(p), 5u);
}

}  // namespace
}  // namespace tarvel
