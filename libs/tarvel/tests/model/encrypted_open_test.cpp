// The encrypted files of tests/data/crypt (made by qpdf from plain.pdf, see make_fixtures.sh)
// opened through open_pdf_document with every kind of password, then read object by object
// through the loader, which decrypts as it loads.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tarvel/crypt/decrypt.hpp"
#include "tarvel/crypt/security_handler.hpp"
#include "tarvel/document.hpp"
#include "tarvel/loader.hpp"
#include "tarvel/parser.hpp"

namespace tarvel {
namespace {

constexpr std::string_view kContent = "BT /F1 12 Tf 72 720 Td (Hello tarvel) Tj ET\n";

SharedBytes fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(QUILO_TEST_DATA) / "crypt" / name, std::ios::binary);
  return std::make_shared<const Bytes>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string text_of(ByteView data) { return std::string(data.begin(), data.end()); }

SharedObject child(const Document& doc, const Object& holder, std::string_view key) {
  const Dictionary* dict = holder.dictionary_or_stream_dict();
  const Object* value = dict ? dict->get(key) : nullptr;
  return resolve(doc, value ? *value : Object::null());
}

std::string string_at(const Document& doc, const Object& holder, std::string_view key) {
  SharedObject value = child(doc, holder, key);
  const PdfString* s = value->as_string();
  return s ? s->bytes : "<not a string>";
}

std::string stream_at(const Document& doc, const Object& holder, std::string_view key) {
  SharedObject value = child(doc, holder, key);
  const Stream* s = value->as_stream();
  return s ? text_of(s->data()) : "<not a stream>";
}

struct Fixture {
  const char* file;
  const char* user;
  bool metadata_encrypted;
};

// Opens, loads every listed object, and checks the decrypted Info string, page content and
// metadata, and that the encryption dictionary itself stays as stored.
void expect_readable(const Fixture& f, std::optional<std::string> password, bool owner) {
  SCOPED_TRACE(fmt::format("{} with {}", f.file, password ? "\"" + *password + "\"" : "no password"));
  const SharedBytes bytes = fixture(f.file);
  ASSERT_FALSE(bytes->empty());
  auto doc = open_pdf_document(bytes, password);
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_TRUE(doc->security);
  EXPECT_EQ(doc->security->restricted, !owner);
  EXPECT_TRUE(doc->warnings.empty()) << doc->warnings.front();

  const auto live = list_live_objects(*doc);
  ASSERT_GE(live.size(), 8u);
  for (std::uint32_t n : live) {
    auto obj = load_object(*doc, n);
    ASSERT_TRUE(obj) << "object " << n << ": " << obj.error().text();
  }

  const Object root = *child(*doc, Object::dictionary(doc->trailer), "Root");
  const Object info = *child(*doc, Object::dictionary(doc->trailer), "Info");
  EXPECT_EQ(string_at(*doc, info, "Title"), "Quilo test");
  EXPECT_EQ(string_at(*doc, info, "Producer"), "tarvel fixtures");

  SharedObject kids = child(*doc, *child(*doc, root, "Pages"), "Kids");
  ASSERT_TRUE(kids->as_array() && !kids->as_array()->empty());
  EXPECT_EQ(stream_at(*doc, *resolve(*doc, kids->as_array()->front()), "Contents"), kContent);

  const std::string metadata = stream_at(*doc, root, "Metadata");
  EXPECT_TRUE(metadata.starts_with("<?xpacket begin")) << metadata.substr(0, 40);

  // The encryption dictionary is exempt: its hashes come back as stored, not decrypted.
  ASSERT_TRUE(doc->encrypt_number);
  auto encrypt = load_object(*doc, *doc->encrypt_number);
  ASSERT_TRUE(encrypt);
  const std::string stored_u = string_at(*doc, **encrypt, "U");
  EXPECT_EQ(stored_u, doc->security->params.user_hash);
  const auto revision = doc->security->params.revision;
  EXPECT_EQ(stored_u.size(), revision >= 5 ? 48u : 32u);
  // A loaded object's strings are decrypted once: reading it again gives the same text.
  EXPECT_EQ(string_at(*doc, *child(*doc, Object::dictionary(doc->trailer), "Info"), "Title"), "Quilo test");
}

class EncryptedOpen : public ::testing::TestWithParam<Fixture> {};

TEST_P(EncryptedOpen, UserAndOwnerPasswordsReadEveryObject) {
  const Fixture& f = GetParam();
  expect_readable(f, std::string(f.user), false);
  expect_readable(f, std::string("owner"), true);
}

TEST_P(EncryptedOpen, MissingAndWrongPasswords) {
  const Fixture& f = GetParam();
  const SharedBytes bytes = fixture(f.file);
  if (std::string_view(f.user).empty()) {
    // An empty user password opens without asking.
    expect_readable(f, std::nullopt, false);
  } else {
    auto none = open_pdf_document(bytes);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), PdfError::Kind::PasswordRequired);
    EXPECT_EQ(none.error().text(), "the document is protected by a password");
  }
  for (const char* wrong : {"wrong", "users", "Owner"}) {
    auto bad = open_pdf_document(bytes, std::string(wrong));
    ASSERT_FALSE(bad) << f.file << " opened with " << wrong;
    EXPECT_EQ(bad.error().kind(), PdfError::Kind::WrongPassword);
    EXPECT_EQ(bad.error().text(), "the password is incorrect");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, EncryptedOpen,
    ::testing::Values(Fixture{"rc4-40.pdf", "user", true}, Fixture{"rc4-128.pdf", "user", true},
                      Fixture{"rc4-128-empty-user.pdf", "", true}, Fixture{"aes-128.pdf", "user", true},
                      Fixture{"aes-128-clear-metadata.pdf", "user", false},
                      Fixture{"aes-256-r5.pdf", "user", true}, Fixture{"aes-256.pdf", "user", true},
                      Fixture{"aes-256-unicode.pdf", "p\u00e4ssw\u00f6rd\u20ac", true}),
    [](const ::testing::TestParamInfo<Fixture>& info) {
      std::string name = info.param.file;
      name = name.substr(0, name.find('.'));
      for (char& ch : name)
        if (ch == '-') ch = '_';
      return name;
    });

TEST(EncryptedOpen, UnencryptedSourceOpensWithoutAHandler) {
  auto doc = open_pdf_document(fixture("plain.pdf"), std::string("anything"));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_FALSE(doc->security);
  for (std::uint32_t n : list_live_objects(*doc)) EXPECT_TRUE(load_object(*doc, n)) << n;
}

TEST(EncryptedOpen, NonAsciiPasswordNeedsItsExactCharacters) {
  const SharedBytes bytes = fixture("aes-256-unicode.pdf");
  // The same letters decomposed (a + combining diaeresis) are the same password after SASLprep.
  EXPECT_TRUE(open_pdf_document(bytes, std::string("pa\u0308ssw\u00f6rd\u20ac")));
  for (const char* wrong : {"passwort", "p\u00e4ssw\u00f6rd", "P\u00c4SSW\u00d6RD\u20ac"}) {
    auto bad = open_pdf_document(bytes, std::string(wrong));
    ASSERT_FALSE(bad) << wrong;
    EXPECT_EQ(bad.error().kind(), PdfError::Kind::WrongPassword);
  }
}

TEST(ResolveBudget, RefusalsCountPerOutermostScope) {
  const SharedBytes bytes = fixture("plain.pdf");
  auto doc = open_pdf_document(bytes);
  ASSERT_TRUE(doc);
  const Object value = Object::integer(7);
  {
    ResolveNesting outer;
    for (std::uint32_t i = 0; i < kResolveBudget; ++i)
      EXPECT_EQ(resolve_within_budget(*doc, value)->as_integer(), 7);
    EXPECT_EQ(resolve_budget_refusals(), 0u);
    EXPECT_TRUE(resolve_within_budget(*doc, value)->is_null());
    EXPECT_TRUE(resolve_within_budget(*doc, value)->is_null());
    EXPECT_EQ(resolve_budget_refusals(), 2u);
  }
  ResolveNesting next;  // a new outermost scope starts a fresh budget
  EXPECT_EQ(resolve_budget_refusals(), 0u);
  EXPECT_EQ(resolve_within_budget(*doc, value)->as_integer(), 7);
}

// A stream that names its crypt filter through /DecodeParms, decrypted inside a load that has
// already spent some of its resolution budget. When the budget gives out on the way to the
// name, the name counts as unknown and the document's stream method applies; it must not read
// as "Identity", which would hand out the encrypted bytes as they are.
TEST(ResolveBudget, RefusedCryptFilterNameFallsBackToTheStreamMethod) {
  const SharedBytes bytes = fixture("aes-128.pdf");
  auto doc = open_pdf_document(bytes, std::string("user"));
  ASSERT_TRUE(doc) << doc.error().text();
  const SecurityHandler& handler = *doc->security;
  ASSERT_EQ(handler.version(), 4);

  // The page content as stored in the file: still encrypted with the stream method.
  SharedObject root = resolve(*doc, *doc->trailer.get("Root"));
  SharedObject pages = resolve(*doc, *root->as_dictionary()->get("Pages"));
  SharedObject page = resolve(*doc, pages->as_dictionary()->get("Kids")->as_array()->front());
  const ObjectId contents = *page->as_dictionary()->get("Contents")->as_reference();
  auto entry = lookup_xref_entry(*doc, contents.number);
  ASSERT_TRUE(entry);
  auto stored = parse_indirect_object(*bytes, bytes, entry->offset, LengthResolver{}, nullptr);
  ASSERT_TRUE(stored);
  const std::string encrypted = text_of(stored->object.as_stream()->data());
  ASSERT_NE(encrypted, kContent);

  // /Filter [/Crypt] with /DecodeParms [<< /Name /Identity >>]: without the budget running out
  // this stream is left as it is.
  Dictionary parms;
  parms.set("Name", Object::name("Identity"));
  Dictionary dict;
  dict.set("Filter", Object::array({Object::name("Crypt")}));
  dict.set("DecodeParms", Object::array({Object::dictionary(parms)}));
  const Object crafted =
      Object::stream(Stream(dict, stored->object.as_stream()->buffer, stored->object.as_stream()->start,
                            stored->object.as_stream()->end));

  struct Case {
    std::uint32_t spent;  // resolutions made by the load before the decryption
    std::string_view expected;
  } cases[] = {
      // Five resolutions reach the name: /Filter, its element, /DecodeParms, its element, /Name.
      {0, encrypted},
      {kResolveBudget - 5, encrypted},
      {kResolveBudget - 4, kContent},  // /Name refused
      {kResolveBudget - 2, kContent},  // /DecodeParms refused
      {kResolveBudget - 1, kContent},  // /Filter's element refused: no Crypt entry at all
      {kResolveBudget, kContent},
  };
  for (const Case& c : cases) {
    ResolveNesting load;
    for (std::uint32_t i = 0; i < c.spent; ++i) resolve_within_budget(*doc, Object::null());
    const Object out = decrypt_object(*doc, handler, crafted, contents.number, contents.generation);
    EXPECT_EQ(text_of(out.as_stream()->data()), c.expected) << c.spent << " resolutions spent";
  }
}

}  // namespace
}  // namespace tarvel
