// The document-facing entries of the security code: set-up at open time and decryption of loaded
// objects, both reaching other objects through the document's loader.

#include <memory>

#include "tarvel/crypt/decrypt.hpp"
#include "tarvel/crypt/security_handler.hpp"
#include "tarvel/document.hpp"

namespace tarvel {
namespace {

// Plain resolution while the document is being opened (no handler is installed yet).
class OpeningResolver final : public ObjectResolver {
 public:
  explicit OpeningResolver(const Document& doc) : doc_(doc) {}
  SharedObject resolve(const Object& value) override {
    SharedObject out = tarvel::resolve(doc_, value);
    return out ? out : share(Object::null());
  }
  SharedObject load(ObjectId id) override {
    auto loaded = get_object(doc_, id);
    if (!loaded || !*loaded) return share(Object::null());
    return *loaded;
  }

 private:
  const Document& doc_;
};

// Resolution within the loader's per-thread budget.
class BudgetResolver final : public ObjectResolver {
 public:
  explicit BudgetResolver(const Document& doc) : doc_(doc) {}
  SharedObject resolve(const Object& value) override {
    SharedObject out = resolve_within_budget(doc_, value);
    return out ? out : share(Object::null());
  }
  std::uint32_t refusals() const override { return resolve_budget_refusals(); }

 private:
  const Document& doc_;
};

}  // namespace

PdfResult<void> setup_security_handler(Document& doc, const Object& encrypt_value,
                                       const OpenCredentials& credentials) {
  doc.marker = std::make_shared<const int>(0);
  OpeningResolver resolver(doc);
  auto setup = prepare_security(encrypt_value, doc.trailer, credentials, resolver);
  if (!setup) return std::unexpected(std::move(setup.error()));
  if (setup->missing_dictionary) {
    doc.warnings.emplace_back(kMissingEncryptWarning);
    doc.trailer.remove("Encrypt");
    return {};
  }
  doc.security = std::move(setup->handler);
  doc.encrypt_number = setup->encrypt_number;
  doc.no_decrypt = std::move(setup->exempt_objects);
  // Nothing loaded before the handler existed may be served undecrypted.
  reset_loader_stores(doc);
  return {};
}

PdfResult<void> set_up_security_handler(Document& doc, const Object& encrypt_value,
                                        std::optional<std::string> password) {
  PasswordCredentials credentials{std::move(password)};
  auto result = setup_security_handler(doc, encrypt_value, credentials);
  // Both copies are ours: the moved-to one and what a short password left in the moved-from one.
  wipe_password(credentials.password);
  wipe_password(password);
  return result;
}

Object decrypt_object(const Document& doc, const SecurityHandler& handler, const Object& object,
                      std::uint32_t number, std::uint16_t generation) {
  ResolveNesting nesting;
  BudgetResolver resolver(doc);
  return decrypt_object(resolver, handler, object, number, generation);
}

}  // namespace tarvel
