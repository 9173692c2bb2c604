// Saved copies of documents the interface holds, the PDF maker check, printing and video
// thumbnails.
#include <gtest/gtest.h>

#include "commands/source_commands/documents.hpp"
#include "support/source_commands_harness.hpp"

namespace quilo::desktop::testing {
namespace {

namespace sc = cmd::source_commands;
namespace media = ingest::media;

ipc::Bytes bytes_of(std::string_view text) { return ipc::Bytes(text.begin(), text.end()); }

class SourceDocumentsTest : public SourceCommandsTest {
 protected:
  Answer save_copy(std::string_view body, std::vector<std::pair<std::string, std::string>> headers) {
    return call("document_save_copy", ipc::Payload(ipc::RawBody{bytes_of(body), std::move(headers)}));
  }
};

// A maker whose availability and result the test decides.
class FakeMaker : public media::LocalOfficeConverter {
 public:
  FakeMaker(bool installed, bool works) : installed_(installed), works_(works) {}
  std::string name() const override { return "Fake"; }
  bool handles(media::OfficeKind kind) const override { return kind == media::OfficeKind::Document; }
  bool is_installed() const override { return installed_; }
  media::Cancellable<fs::path> convert(const fs::path& input, const fs::path& out, std::chrono::nanoseconds,
                                       const media::ProgressFn&, const media::CancelProbe&) const override {
    if (!works_) return std::unexpected(core::CoreError::invalid("Fake: it made no PDF"));
    EXPECT_TRUE(fs::exists(input));
    EXPECT_TRUE(base::write_atomic(out / "document.pdf", "%PDF-1.7 made"));
    return std::optional<fs::path>(out / "document.pdf");
  }

 private:
  bool installed_;
  bool works_;
};

TEST_F(SourceDocumentsTest, ACopyIsSavedWhereTheDialogSaysUnderAProposedName) {
  fs::path target = dir_ / "saves" / "saved.pdf";
  fs::create_directories(target.parent_path());
  ASSERT_TRUE(base::write_atomic(target, "an older file"));
  shell_.answer(Json(target.string()));
  auto saved =
      save_copy("%PDF-1.7 body", {{"x-title", "Caf%C3%A9%20notes.PDF"}, {"x-from", "pdf"}, {"x-to", "pdf"}});
  ASSERT_TRUE(saved.ok) << saved.message();
  EXPECT_EQ(saved.json(), target.string());
  EXPECT_EQ(base::read_file(target).value_or(""), "%PDF-1.7 body");
  auto asked = shell_.asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, shell::DialogRequest::Kind::Save);
  EXPECT_EQ(asked[0].title, "Save a copy");
  EXPECT_EQ(asked[0].default_name, "Café notes.pdf");
  EXPECT_EQ(asked[0].filters, (std::vector<std::string>{"PDF", "pdf"}));
  // Nothing but the saved file is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target.parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"saved.pdf"});

  shell_.answer(std::nullopt);
  auto cancelled = save_copy("%PDF-1.7 other", {{"x-title", "t"}, {"x-from", "pdf"}, {"x-to", "pdf"}});
  ASSERT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.json().is_null());
  EXPECT_EQ(base::read_file(target).value_or(""), "%PDF-1.7 body");
}

TEST_F(SourceDocumentsTest, BadRequestsAreRefusedBeforeTheDialog) {
  shell_.answer(Json((dir_ / "never.pdf").string()));
  const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>> cases = {
      {{{"x-from", "pdf"}, {"x-to", "pdf"}}, "invalid input: missing x-title header"},
      {{{"x-title", "Caf\xc3\xa9"}, {"x-from", "pdf"}, {"x-to", "pdf"}},
       "invalid input: missing x-title header"},
      {{{"x-title", "t"}, {"x-to", "pdf"}}, "invalid input: missing x-from header"},
      {{{"x-title", "t"}, {"x-from", "pdf"}, {"x-to", "PDF"}}, "invalid input: can't save a copy as PDF"},
  };
  for (const auto& [headers, message] : cases) {
    auto refused = save_copy("%PDF-1.7", headers);
    EXPECT_EQ(refused.kind(), "invalid") << message;
    EXPECT_EQ(refused.message(), message);
  }
  EXPECT_EQ(call("document_save_copy", Json::object()).message(),
            "invalid input: expected the document as a raw body");
  EXPECT_TRUE(shell_.asked().empty());
}

TEST_F(SourceDocumentsTest, TheBodyMustBeWhatItClaims) {
  fs::path target = dir_ / "copy";
  shell_.answer(Json(target.string()));
  EXPECT_EQ(save_copy("<html>", {{"x-title", "t"}, {"x-from", "pdf"}, {"x-to", "pdf"}}).message(),
            "invalid input: this isn't a pdf file");
  EXPECT_EQ(save_copy("P", {{"x-title", "t"}, {"x-from", "docx"}, {"x-to", "docx"}}).message(),
            "invalid input: this isn't a docx file");
  EXPECT_EQ(save_copy("%PDF-1.7", {{"x-title", "t"}, {"x-from", "pdf"}, {"x-to", "docx"}}).message(),
            "invalid input: a pdf file can't be saved as docx");
  EXPECT_FALSE(fs::exists(target));
}

TEST(DocumentCopyTest, AWordDocumentBecomesAPdfWithTheFirstMakerThatWorks) {
  fs::path dir = fs::path(QUILO_TEST_TMP) / ("copy-" + std::to_string(platform::process_id()));
  fs::create_directories(dir);
  const std::string docx = "PK\x03\x04 a document";
  std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(docx.data()), docx.size());
  auto none =
      sc::write_document_copy(body, "docx", "pdf", dir / "a.pdf", {std::make_shared<FakeMaker>(false, true)});
  EXPECT_EQ(none.error().display(), "invalid input: no_pdf_maker");
  auto failed =
      sc::write_document_copy(body, "docx", "pdf", dir / "a.pdf", {std::make_shared<FakeMaker>(true, false)});
  EXPECT_EQ(failed.error().display(),
            "invalid input: This computer couldn't make the PDF. Save the .docx instead");
  EXPECT_FALSE(fs::exists(dir / "a.pdf"));
  auto made = sc::write_document_copy(
      body, "docx", "pdf", dir / "a.pdf",
      {std::make_shared<FakeMaker>(true, false), std::make_shared<FakeMaker>(true, true)});
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(base::read_file(dir / "a.pdf").value_or(""), "%PDF-1.7 made");
  EXPECT_FALSE(sc::pdf_maker_available_in({std::make_shared<FakeMaker>(false, true)}));
  EXPECT_TRUE(sc::pdf_maker_available_in(
      {std::make_shared<FakeMaker>(false, true), std::make_shared<FakeMaker>(true, true)}));
  fs::remove_all(dir);
}

TEST(DocumentCopyTest, ProposedNamesDropTheDocumentsOwnEnding) {
  EXPECT_EQ(sc::copy_file_name("Thesis.DOCX", "pdf"), "Thesis.pdf");
  EXPECT_EQ(sc::copy_file_name("Thesis.tex", "docx"), "Thesis.docx");
  EXPECT_EQ(sc::copy_file_name("a/b: c", "pdf").find('/'), std::string::npos);
}

TEST_F(SourceDocumentsTest, PrintingAndTheMakerCheckNeedNoProfile) {
  ASSERT_TRUE(call("print_page").ok);
  ASSERT_TRUE(call("print_page").ok);
  EXPECT_EQ(shell_.printed(), (std::vector<std::string>{"main", "main"}));
  auto maker = call("pdf_maker_available");
  ASSERT_TRUE(maker.ok) << maker.message();
  EXPECT_TRUE(maker.json().is_boolean());
}

TEST_F(SourceDocumentsTest, AThumbnailIsTheStoredFileExactly) {
  sign_in();
  std::string video = base::new_uuid_v7();
  exec(fmt::format(
      "INSERT INTO sources (id, kind, title, storage_mode, origin, added_at, deleted_at) VALUES "
      "('{}', 'youtube', 'A talk', 'copy', 'link', '2026-01-01T00:00:00Z', '2026-02-01T00:00:00Z')",
      video));
  fs::create_directories(db().dir() / "sources" / video);
  const std::string jpeg("\xff\xd8\xff\xe0\0\x10JFIF", 10);
  ASSERT_TRUE(base::write_atomic(db().dir() / "sources" / video / "thumbnail.jpg", jpeg));
  auto thumb = call("read_source_thumbnail", Json{{"id", video}});
  ASSERT_TRUE(thumb.ok) << thumb.message();
  EXPECT_EQ(std::string(thumb.bytes().begin(), thumb.bytes().end()), jpeg);

  std::string pdf = add_stored("paper.pdf", "%PDF-1.4");
  EXPECT_EQ(call("read_source_thumbnail", Json{{"id", pdf}}).message(),
            fmt::format("not found: thumbnail for source {}", pdf));
  fs::create_directories(db().dir() / "sources" / pdf / "thumbnail.jpg");
  EXPECT_EQ(call("read_source_thumbnail", Json{{"id", pdf}}).message(),
            fmt::format("not found: thumbnail for source {}", pdf));
  EXPECT_EQ(call("read_source_thumbnail", Json{{"id", "nope"}}).message(), "not found: source nope");
}

}  // namespace
}  // namespace quilo::desktop::testing
