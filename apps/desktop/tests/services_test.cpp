// The desktop services that commands and background hosts call: notifications, the chart
// value reader and document export.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "app/routes.hpp"
#include "app/state.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/core/db.hpp"
#include "quilo/ingest/media/office.hpp"
#include "services/chart_values.hpp"
#include "services/document_export.hpp"
#include "services/notifications.hpp"
#include "services_fixture.hpp"

namespace quilo::desktop {
namespace {
namespace fs = std::filesystem;

class NotificationTest : public testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    routes_ = std::make_shared<RouteStore>();
    app_->manage(routes_);
    auto db = core::Db::open(dir_ / "library");
    ASSERT_TRUE(db) << db.error().display();
    db_.emplace(std::move(*db));
  }
  std::vector<Json> rows() {
    auto r = db_->read([](core::Conn& c) -> core::Result<std::vector<Json>> {
      std::vector<Json> out;
      auto st = c.prepare(
          "SELECT id, kind, title, body, route, created_at, read_at FROM notifications ORDER BY "
          "created_at, id");
      if (!st) return std::unexpected(st.error());
      while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        out.push_back(Json{{"id", st->column_text(0)},
                           {"kind", st->column_text(1)},
                           {"title", st->column_text(2)},
                           {"body", st->column_text(3)},
                           {"route", st->column_text(4)},
                           {"created_at", st->column_text(5)},
                           {"read_at", nullptr}});
      }
      return out;
    });
    EXPECT_TRUE(r);
    return r.value_or(std::vector<Json>{});
  }
  std::shared_ptr<RouteStore> routes_;
  std::optional<core::Db> db_;
};

TEST_F(NotificationTest, StoresTrimmedTextAndACleanRouteAndAnnouncesIt) {
  auto note = send_notification(*app_, *db_, " found ", "  Papers & <notes>  ", "\t\u00a0 ", "/library/");
  ASSERT_TRUE(note) << note.error().display();
  EXPECT_EQ(note->kind, " found ") << "the kind is stored unchanged";
  EXPECT_EQ(note->title, "Papers & <notes>");
  EXPECT_EQ(note->body, "");
  EXPECT_EQ(note->route, "library");
  EXPECT_EQ(note->id.size(), 36u);
  EXPECT_EQ(note->created_at.size(), 27u);
  EXPECT_TRUE(note->created_at.ends_with('Z'));
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], Json(*note));
  auto announced = events("notification:new");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], Json(*note));
  EXPECT_TRUE(announced[0]["read_at"].is_null());

  // The main window is not focused: the desktop shows it with its link.
  auto shown = backend_.linked_notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].launch, "quilolink://library");
  EXPECT_EQ(shown[0].title, "Papers & <notes>");

  for (const char* refused : {"library/../x", "nowhere", "library/a b"}) {
    auto r = send_notification(*app_, *db_, "k", "t", "b", refused);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->route, "home") << refused;
    EXPECT_EQ(backend_.linked_notifications().back().launch, "quilolink://home");
  }
}

TEST_F(NotificationTest, ABlankTitleIsRefusedAndNothingHappens) {
  auto r = send_notification(*app_, *db_, "test", " \u3000\n", "body", "notifications");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid input: a notification needs a title");
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(events("notification:new").empty());
  EXPECT_TRUE(backend_.linked_notifications().empty());
  EXPECT_TRUE(backend_.notifications().empty());
}

TEST_F(NotificationTest, WhoIsLookingDecidesWhatIsShown) {
  backend_.show_window("main");
  backend_.set_focused("main", true);
  ASSERT_TRUE(send_notification(*app_, *db_, "k", "Seen in the window", "", "found"));
  EXPECT_TRUE(backend_.linked_notifications().empty());
  EXPECT_TRUE(backend_.notifications().empty());
  EXPECT_FALSE(lock_anyway(routes_->fallback)->has_value());
  EXPECT_EQ(events("notification:new").size(), 1u);

  backend_.hide_window("main");  // focused but hidden
  ASSERT_TRUE(send_notification(*app_, *db_, "k", "Hidden", "", "found"));
  backend_.show_window("main");
  backend_.fail("focus", "no answer");  // a failed question counts as "not looking"
  ASSERT_TRUE(send_notification(*app_, *db_, "k", "Unknown", "", "found"));
  EXPECT_EQ(backend_.linked_notifications().size(), 2u);

  // Without a linked notification, a plain one is shown and the route waits for the focus.
  backend_.fail("notify_linked", "no notification daemon");
  ASSERT_TRUE(send_notification(*app_, *db_, "k", "Plain", "body", "new-this-week"));
  EXPECT_EQ(backend_.notifications(), (std::vector<std::pair<std::string, std::string>>{{"Plain", "body"}}));
  auto remembered = *lock_anyway(routes_->fallback);
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->first, "new-this-week");
  EXPECT_EQ(events("notification:new").size(), 4u);
}

TEST_F(NotificationTest, TheNewestTwoHundredRowsAreKept) {
  // Older rows with one shared time: the smaller id goes first.
  ASSERT_TRUE(db_->write([](core::Tx& tx) -> core::Result<void> {
    for (int i = 0; i < 200; ++i) {
      auto id = fmt::format("00000000-0000-7000-8000-{:012}", i);
      auto done = tx->execute(
          "INSERT INTO notifications (id, kind, title, created_at) VALUES (?1, 'k', 't', "
          "'2020-01-01T00:00:00.000000Z')",
          id);
      if (!done) return std::unexpected(done.error());
    }
    return {};
  }));
  ASSERT_TRUE(send_notification(*app_, *db_, "k", "Newest", "", "home"));
  auto kept = rows();
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept[0]["id"], "00000000-0000-7000-8000-000000000001");
  EXPECT_EQ(kept.back()["title"], "Newest");
}

TEST(EscapeXmlTest, EveryMarkupCharacterOnceAndTheAmpersandFirst) {
  EXPECT_EQ(shell::escape_xml(R"(a & b <c> "d" 'e' &amp;)"),
            "a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos; &amp;amp;");
  EXPECT_EQ(shell::escape_xml("caf\u00e9"), "caf\u00e9");
}

TEST(ChartValuesTest, NumbersAndTextForPeopleKeepTheChartsShape) {
  Json values = Json::parse(
      R"j([1, -2, 2.5, "1,000.5", "3,5", "\u22123", " 12 500 ", "+4", "1e3", "INF", "NaN", "5%", "$3", "", "kg",
         null, true, [1], {"a":1}, "+-1", "nan(1)", "--1"])j");
  auto read = read_chart_values(values);
  ASSERT_EQ(read.size(), values.size());
  std::vector<std::optional<double>> expected = {1,
                                                 -2,
                                                 2.5,
                                                 1000.5,
                                                 35,
                                                 -3,
                                                 12500,
                                                 4,
                                                 1000,
                                                 INFINITY,
                                                 std::nullopt,
                                                 std::nullopt,
                                                 std::nullopt,
                                                 std::nullopt,
                                                 std::nullopt,
                                                 std::nullopt,
                                                 std::nullopt,
                                                 std::nullopt,
                                                 std::nullopt,
                                                 std::nullopt,
                                                 std::nullopt,
                                                 std::nullopt};
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (i == 10) {  // "NaN" is a number that equals nothing
      ASSERT_TRUE(read[i]);
      EXPECT_TRUE(std::isnan(*read[i]));
      continue;
    }
    EXPECT_EQ(read[i], expected[i]) << values[i];
  }
  for (const char* not_a_list : {"null", "3", R"("1,2")", R"({"values":[1]})", "false"})
    EXPECT_TRUE(read_chart_values(Json::parse(not_a_list)).empty()) << not_a_list;
}

TEST(DocumentExportTest, FileNamesLoseOneKnownEndingAndAreSafe) {
  struct Case {
    std::string title, target, name;
  } cases[] = {
      {"Thesis.DOCX", "pdf", "Thesis.pdf"},
      {"notes.tex.pdf", "docx", "notes.tex.docx"},
      {".pdf", "pdf", "Untitled.pdf"},
      {"a/b:c*?", "pdf", "a b c.pdf"},
      {"  con  ", "docx", "con_.docx"},
      {"nul.txt", "pdf", "nul.txt_.pdf"},
      {"COM10 draft", "pdf", "COM10 draft.pdf"},
      {"...Report\t\u3000final...", "pdf", "Report final.pdf"},
      {std::string(130, 'x') + ".pdf", "pdf", std::string(120, 'x') + ".pdf"},
      {"\u00e9t\u00e9.Pdf", "docx", "\u00e9t\u00e9.docx"},
  };
  for (const auto& c : cases) EXPECT_EQ(export_file_name(c.title, c.target), c.name) << c.title;
  // 119 characters then a space and more: the cut leaves no trailing space.
  EXPECT_EQ(safe_path_component(std::string(119, 'y') + " zz"), std::string(119, 'y'));
}

TEST(DocumentExportTest, BytesAreCheckedOrConvertedBeforeAnythingIsWritten) {
  fs::path dir = testing::scratch_folder("desktop-services");
  int conversions = 0;
  DocxToPdf convert = [&](std::string_view docx) -> core::Result<std::string> {
    ++conversions;
    if (docx == "PK broken") return std::unexpected(core::CoreError::invalid("no_pdf_maker"));
    return std::string("%PDF-1.7 from ") + std::string(docx);
  };
  struct Case {
    std::string bytes, source, target;
    std::optional<std::string> written;  // none: fails with `error`
    std::string error;
  } cases[] = {
      {"%PDF-1.4 body", "pdf", "pdf", "%PDF-1.4 body", ""},
      {"%PDF", "pdf", "pdf", std::nullopt, "invalid input: this isn't a pdf file"},
      {"PK\x03\x04", "docx", "docx", "PK\x03\x04", ""},
      {"P", "docx", "docx", std::nullopt, "invalid input: this isn't a docx file"},
      {"PK doc", "docx", "pdf", "%PDF-1.7 from PK doc", ""},
      {"PK broken", "docx", "pdf", std::nullopt, "invalid input: no_pdf_maker"},
      {"%PDF-1.4", "pdf", "docx", std::nullopt, "invalid input: a pdf file can't be saved as docx"},
      {"\\documentclass", "tex", "tex", std::nullopt, "invalid input: this isn't a tex file"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path out = dir / fmt::format("out-{}", n++);
    auto r = export_document({c.bytes, c.source, c.target, out}, convert);
    if (c.written) {
      ASSERT_TRUE(r) << c.source << "->" << c.target << ": " << r.error().display();
      EXPECT_EQ(base::read_file(out).value_or("(none)"), *c.written);
    } else {
      ASSERT_FALSE(r) << c.source << "->" << c.target;
      EXPECT_EQ(r.error().display(), c.error);
      EXPECT_FALSE(fs::exists(out));
    }
  }
  EXPECT_EQ(conversions, 2);
  // A destination that cannot be written keeps what was there.
  auto r = export_document({"%PDF-1.4", "pdf", "pdf", dir / "missing" / "x.pdf"}, convert);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::CoreErrorKind::Io);
}

TEST(DocumentExportTest, AFailedConversionSaysWhetherAnyConverterWasThere) {
  fs::path dir = testing::scratch_folder("desktop-services");
  using ingest::media::OfficeConverter, ingest::media::LibreOfficeConverter, ingest::media::OfficeConvertMode;
  auto with_program = [](fs::path program) {
    return docx_to_pdf_with(std::make_shared<const OfficeConverter>(
        ingest::media::LocalConverters{std::make_shared<LibreOfficeConverter>(std::move(program))},
        std::nullopt, OfficeConvertMode::LocalOnly));
  };
  auto none = with_program(dir / "no-such-soffice")("PK docx");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "invalid input: no_pdf_maker");

  fs::path failing = dir / "soffice";
  {
    std::ofstream script(failing);
    script << "#!/bin/sh\necho 'source file could not be loaded' >&2\nexit 1\n";
  }
  fs::permissions(failing, fs::perms::owner_all);
  auto failed = with_program(failing)("PK docx");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "invalid input: This computer couldn't make the PDF. Save the .docx instead");
}

}  // namespace
}  // namespace quilo::desktop
