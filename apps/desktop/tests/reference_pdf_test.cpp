// A reference given its paper's PDF from the scholarly services, through the dispatcher, with
// the import services scripted.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "commands/metadata_commands/reference_pdf.hpp"
#include "library_commands.hpp"
#include "quilo/core/store/sources.hpp"

namespace quilo::desktop::testing {
namespace {

using cmd::metadata_commands::FetchedPaper;
using cmd::metadata_commands::PaperLookup;
using cmd::metadata_commands::ReferenceLookupItem;
using cmd::metadata_commands::ReferencePdfServices;

class ScriptedImports final : public ReferencePdfServices {
 public:
  core::Result<PaperLookup> enrich_imported_item(const ReferenceLookupItem& item) override {
    std::lock_guard lock(mutex);
    asked.push_back(item);
    return lookup;
  }
  core::Result<core::Source> upsert_imported_reference(const core::Db& db, std::string_view id,
                                                       const FetchedPaper& pdf) override {
    {
      std::lock_guard lock(mutex);
      attached.push_back(std::string(id) + " " + pdf.file_name + " " + std::to_string(pdf.bytes.size()));
    }
    return core::source_by_id(db, attached_source);
  }
  void queue_imported_sources(const core::Db&, const core::Source& source) override {
    std::lock_guard lock(mutex);
    queued.push_back(source.id);
  }

  std::mutex mutex;
  core::Result<PaperLookup> lookup = PaperLookup{std::nullopt, "not_found", std::nullopt};
  std::string attached_source;
  std::vector<ReferenceLookupItem> asked;
  std::vector<std::string> attached;
  std::vector<std::string> queued;
};

constexpr const char* kRef = "0192a000-0000-7000-8000-00000000000a";
constexpr const char* kFile = "0192a000-0000-7000-8000-00000000000b";

class ReferencePdf : public LibraryCommands {
 protected:
  void SetUp() override {
    LibraryCommands::SetUp();
    imports_ = std::make_shared<ScriptedImports>();
    ASSERT_TRUE(
        core::insert_file_source(db(), core::NewFileSource{kRef, "reference", "Attention", "", "", ""}));
    ASSERT_TRUE(db().with_writer([](core::sql::Connection& c) -> core::Result<void> {
      QUILO_TRY_VOID(c.exec(
          "UPDATE sources SET file_path = NULL, authors_json = '[{\"given\":\"Ashish\",\"family\":\"Vaswani\"},"
          "{\"given\":\"Noam\",\"family\":\"Shazeer\"}]', year = 2017, doi = '10.1000/att', "
          "url = 'https://example.org/paper' WHERE id = '0192a000-0000-7000-8000-00000000000a'"));
      return {};
    }));
  }
  std::shared_ptr<ScriptedImports> imports_;
};

TEST_F(ReferencePdf, WithoutTheImportServicesTheBuildSaysSo) {
  EXPECT_EQ(
      call("reference_find_pdf", {{"id", kRef}}),
      Json::parse(
          R"({"err":{"kind":"internal","message":"Finding a paper's PDF is not part of this build."}})"));
}

TEST_F(ReferencePdf, APaperWithoutAFreePdfLeavesTheReferenceAsItWas) {
  app_->manage<ReferencePdfServices>(imports_);
  for (const char* status : {"not_found", "blocked", "no_free_pdf"}) {
    imports_->lookup = PaperLookup{std::nullopt, status, std::string("https://doi.org/10.1000/att")};
    EXPECT_EQ(call("reference_find_pdf", {{"id", kRef}}),
              (Json{{"ok", {{"status", status}, {"id", nullptr}, {"url", "https://doi.org/10.1000/att"}}}}));
  }
  imports_->lookup = PaperLookup{std::nullopt, "not_found", std::nullopt};
  EXPECT_EQ(call("reference_find_pdf", {{"id", kRef}}),
            Json::parse(R"({"ok":{"status":"not_found","id":null,"url":null}})"));
  EXPECT_TRUE(imports_->attached.empty());
  EXPECT_TRUE(imports_->queued.empty());
  EXPECT_EQ(core::source_by_id(db(), kRef)->kind, "reference");

  // The lookup is given the reference's details, its first author and its address.
  ASSERT_FALSE(imports_->asked.empty());
  const ReferenceLookupItem& item = imports_->asked.front();
  EXPECT_EQ(item.details.title, "Attention");
  EXPECT_EQ(item.details.year, 2017);
  EXPECT_EQ(item.details.doi, "10.1000/att");
  ASSERT_TRUE(item.first_author);
  EXPECT_EQ(item.first_author->family, "Vaswani");
  EXPECT_EQ(item.url, "https://example.org/paper");
}

TEST_F(ReferencePdf, AFetchedPdfIsAttachedAndItsIntakeStarts) {
  app_->manage<ReferencePdfServices>(imports_);
  ASSERT_TRUE(
      core::insert_file_source(db(), core::NewFileSource{kFile, "pdf", "Attention", "x.pdf", "h", ""}));
  imports_->attached_source = kFile;
  imports_->lookup = PaperLookup{FetchedPaper{std::string(4096, 'p'), "attention.pdf"}, "", std::nullopt};
  EXPECT_EQ(call("reference_find_pdf", {{"id", kRef}}),
            (Json{{"ok", {{"status", "attached"}, {"id", kFile}, {"url", nullptr}}}}));
  EXPECT_EQ(imports_->attached, std::vector<std::string>{std::string(kRef) + " attention.pdf 4096"});
  EXPECT_EQ(imports_->queued, std::vector<std::string>{kFile});
}

TEST_F(ReferencePdf, OnlyAReferenceIsLookedUp) {
  app_->manage<ReferencePdfServices>(imports_);
  ASSERT_TRUE(core::insert_file_source(db(), core::NewFileSource{kFile, "pdf", "Has one", "x.pdf", "h", ""}));
  EXPECT_EQ(call("reference_find_pdf", {{"id", kFile}}), invalid("Has one already has a file"));
  EXPECT_EQ(call("reference_find_pdf", {{"id", "nope"}}), not_found("source nope"));
  // A reference in the trash is looked up all the same.
  ASSERT_TRUE(core::soft_delete_source(db(), kRef));
  EXPECT_EQ(call("reference_find_pdf", {{"id", kRef}})["ok"]["status"], "not_found");
  EXPECT_EQ(imports_->asked.size(), 1u);

  // A lookup that fails says why.
  imports_->lookup = std::unexpected(core::CoreError::from_io({}, "the metadata service did not answer"));
  EXPECT_EQ(
      call("reference_find_pdf", {{"id", kRef}}),
      Json::parse(R"({"err":{"kind":"io","message":"io error: the metadata service did not answer"}})"));
}

}  // namespace
}  // namespace quilo::desktop::testing
