// Office files to PDF: the converter list, the mode, the conversion service (faked), the order
// in which converters are tried, and real conversions through LibreOffice.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>

#include "media_support.hpp"
#include "quilo/ingest/media/office.hpp"
#include "quilo/net/testing/fake_server.hpp"

namespace quilo::ingest::media {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::fake::Recorded;
using net::fake::Reply;

constexpr std::string_view kPdf = "%PDF-1.4\n% a stand-in\n";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OfficeKindTest, ByExtension) {
  for (const char* e : {"ppt", "pps", "odp", "pptx", "ppsx"})
    EXPECT_EQ(office_kind(e), OfficeKind::Presentation) << e;
  for (const char* e : {"doc", "odt", "rtf", "docx"}) EXPECT_EQ(office_kind(e), OfficeKind::Document) << e;
  for (const char* e : {"", "pdf", "PPTX", "xlsx", "docx "})
    EXPECT_EQ(office_kind(e), OfficeKind::Other) << e;
}

TEST(OfficeConvertersTest, TheListAndWhatEachTakes) {
  LocalConverters list = office_converters();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->name(), "LibreOffice");
  EXPECT_EQ(list[1]->name(), "Microsoft PowerPoint");
  EXPECT_EQ(list[2]->name(), "Microsoft Word");
  EXPECT_EQ(dynamic_cast<const OfficeAppConverter&>(*list[1]).prog_id(), "PowerPoint.Application");
  EXPECT_EQ(dynamic_cast<const OfficeAppConverter&>(*list[2]).prog_id(), "Word.Application");
  for (OfficeKind k : {OfficeKind::Presentation, OfficeKind::Document, OfficeKind::Other}) {
    EXPECT_TRUE(list[0]->handles(k));
    EXPECT_EQ(list[1]->handles(k), k == OfficeKind::Presentation);
    EXPECT_EQ(list[2]->handles(k), k == OfficeKind::Document);
  }
  // Word and PowerPoint need Windows: never installed here, and a conversion says why.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_FALSE(list[i]->is_installed());
    auto r = list[i]->convert("/x/document.docx", "/x/out", 1s, {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "it needs Windows, so it can't run on this computer");
  }
  LocalConverters own = local_pdf_converter();
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]->name(), "LibreOffice");
  EXPECT_TRUE(LibreOfficeConverter().is_installed());
  EXPECT_FALSE(LibreOfficeConverter(fs::path("/no/such/soffice")).is_installed());
}

TEST(OfficeConvertersTest, ModesAndServiceSettings) {
  struct Case {
    std::optional<std::string> value;
    OfficeConvertMode mode;
  } cases[] = {{std::nullopt, OfficeConvertMode::ServerOnly},
               {" auto ", OfficeConvertMode::Auto},
               {"AUTO", OfficeConvertMode::Auto},
               {"local", OfficeConvertMode::LocalOnly},
               {"\tLocal\n", OfficeConvertMode::LocalOnly},
               {"server", OfficeConvertMode::ServerOnly},
               {"", OfficeConvertMode::ServerOnly},
               {"auto\xff", OfficeConvertMode::ServerOnly}};
  for (const auto& c : cases)
    EXPECT_EQ(office_convert_mode(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt), c.mode)
        << c.value.value_or("(unset)");

  auto service = conversion_service("  https://convert.example/api// ", " ABC-def ");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->base_url, "https://convert.example/api");
  EXPECT_EQ(service->install_id, "abc-def");
  EXPECT_EQ(service->client.settings().total_timeout, std::chrono::milliseconds(180000));
  EXPECT_FALSE(conversion_service(" / ", "x"));
}

TEST(ConversionServiceTest, ErrorReplies) {
  struct Case {
    const char* body;
    std::optional<std::string> code;  // none: unreadable
  } cases[] = {{R"({})", ""},
               {R"({"code":"too_large","detail":{"limit":1},"code_hint":5})", "too_large"},
               {R"({"code":5})", std::nullopt},
               {R"({"code":null})", std::nullopt},
               {R"({"code":"a","code":"b"})", std::nullopt},
               {R"(["code"])", std::nullopt},
               {"<html>502</html>", std::nullopt}};
  for (const auto& c : cases) {
    auto body = read_error_body(c.body);
    EXPECT_EQ(body ? std::optional<std::string>(body->code) : std::nullopt, c.code) << c.body;
  }
}

TEST(ConversionServiceTest, TheFileGoesUpAndThePdfComesBack) {
  net::fake::Server service;
  service.route("POST", "/api/v1/convert", [&](const Recorded& r) {
    if (r.header("X-File-Name") == "document.pptx") return Reply::ok(std::string(kPdf), "application/pdf");
    if (r.header("X-File-Name") == "document.doc") return Reply::with_status(413, R"({"code":"too_large"})");
    if (r.header("X-File-Name") == "document.odt") return Reply::with_status(500, R"({"code":"disk_full"})");
    if (r.header("X-File-Name") == "document.rtf") return Reply::with_status(502, "<html>bad gateway</html>");
    return Reply::ok("<html>not a pdf</html>", "text/html");
  });
  fs::path dir = testing::scratch_dir("media-office", "service");
  std::ofstream(dir / "document.bin", std::ios::binary) << std::string("PK\x03\x04 deck bytes", 14);
  auto service_settings = *conversion_service(service.url("/api/"), "Install-1");

  auto ok = convert_via_server(service_settings, dir / "document.bin", "document.pptx", {});
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_TRUE(*ok);
  EXPECT_EQ(**ok, std::string(kPdf));
  auto sent = service.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("X-Install-Id"), "install-1");
  EXPECT_EQ(sent.body, std::string("PK\x03\x04 deck bytes", 14));

  struct Case {
    const char* name;
    const char* message;
  } failures[] = {
      {"document.doc", "the file is too large for the conversion service"},
      {"document.odt", "the conversion service failed (disk_full)"},
      {"document.rtf", "the conversion service answered HTTP 502"},
      {"document.ppt", "the conversion service sent something that isn't a PDF"},
  };
  for (const auto& c : failures) {
    auto r = convert_via_server(service_settings, dir / "document.bin", c.name, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }

  net::fake::ClosedPort closed;
  auto unreachable =
      convert_via_server(*conversion_service(closed.url(""), "x"), dir / "document.bin", "d.pptx", {});
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("couldn't reach the conversion service: "))
      << unreachable.error();

  net::fake::Server slow;
  slow.route("POST", "/v1/convert", Reply::ok(std::string(kPdf), "application/pdf").delay(5s));
  auto cancelled = convert_via_server(*conversion_service(slow.url(""), "x"), dir / "document.bin", "d.pptx",
                                      [] { return true; });
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
}

// A local converter that does what it is told and notes what it was asked.
class FakeConverter final : public LocalOfficeConverter {
 public:
  enum class Does { Succeed, Fail, Cancel };
  FakeConverter(std::string name, bool installed, std::vector<OfficeKind> kinds, Does does)
      : does_(does), name_(std::move(name)), installed_(installed), kinds_(std::move(kinds)) {}
  std::string name() const override { return name_; }
  bool handles(OfficeKind k) const override {
    return std::find(kinds_.begin(), kinds_.end(), k) != kinds_.end();
  }
  bool is_installed() const override {
    ++installed_asked;
    return installed_;
  }
  Cancellable<fs::path> convert(const fs::path& input, const fs::path& out, std::chrono::nanoseconds limit,
                                const ProgressFn&, const CancelProbe&) const override {
    inputs.push_back(input);
    input_bytes = slurp(input);
    limits.push_back(limit);
    if (does_ == Does::Cancel) return std::optional<fs::path>();
    if (does_ == Does::Fail) return std::unexpected(core::CoreError::invalid("it made no PDF"));
    fs::create_directories(out);
    std::ofstream(out / "document.pdf") << kPdf << name_;
    return std::optional<fs::path>(out / "document.pdf");
  }
  Does does_;
  mutable int installed_asked = 0;
  mutable std::vector<fs::path> inputs;
  mutable std::string input_bytes;
  mutable std::vector<std::chrono::nanoseconds> limits;

 private:
  std::string name_;
  bool installed_;
  std::vector<OfficeKind> kinds_;
};

using Does = FakeConverter::Does;
constexpr std::array<OfficeKind, 2> kBoth{OfficeKind::Presentation, OfficeKind::Document};

struct ConverterSet {
  std::shared_ptr<OfficeConverter> set;
  std::shared_ptr<FakeConverter> a, b, absent, words;
};

TEST(OfficeConversionTest, WhichConvertersAreTriedAndInWhatOrder) {
  net::fake::Server service;
  service.route("POST", "/v1/convert", Reply::ok(std::string(kPdf) + "service", "application/pdf"));
  auto make = [&](OfficeConvertMode mode, bool with_server, Does a_does, Does b_does) {
    auto a = std::make_shared<FakeConverter>("A", true, std::vector<OfficeKind>(kBoth.begin(), kBoth.end()),
                                             a_does);
    auto b =
        std::make_shared<FakeConverter>("B", true, std::vector<OfficeKind>{OfficeKind::Presentation}, b_does);
    auto absent = std::make_shared<FakeConverter>(
        "Absent", false, std::vector<OfficeKind>(kBoth.begin(), kBoth.end()), Does::Succeed);
    auto words = std::make_shared<FakeConverter>("Words", true, std::vector<OfficeKind>{OfficeKind::Document},
                                                 Does::Succeed);
    auto set = std::make_shared<OfficeConverter>(
        LocalConverters{a, absent, words, b},
        with_server ? conversion_service(service.url(""), "id") : std::nullopt, mode, 7s);
    return ConverterSet{set, a, b, absent, words};
  };

  {  // Not an Office file: nothing is asked, whatever the mode.
    auto [set, a, b, absent, words] = make(OfficeConvertMode::Auto, true, Does::Succeed, Does::Succeed);
    auto r = convert_office_to_pdf(*set, "pdf", "x", {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().messages.empty());
    EXPECT_EQ(r.error().display(), "no converter is available");
    EXPECT_EQ(a->installed_asked + absent->installed_asked, 0);
    EXPECT_EQ(service.count("/v1/convert"), 0u);
  }
  {  // Service only: no local converter is even asked.
    auto [set, a, b, absent, words] = make(OfficeConvertMode::ServerOnly, true, Does::Succeed, Does::Succeed);
    auto r = convert_office_to_pdf(*set, "pptx", "deck", {});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::string(kPdf) + "service");
    EXPECT_EQ(a->installed_asked, 0);
    EXPECT_EQ(service.count("/v1/convert"), 1u);
  }
  {  // Local converters that take the kind and are installed, in order; then the service.
    auto [set, a, b, absent, words] = make(OfficeConvertMode::Auto, true, Does::Fail, Does::Fail);
    auto r = convert_office_to_pdf(*set, "pptx", "deck bytes", {});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::string(kPdf) + "service");
    EXPECT_EQ(a->inputs.size(), 1u);
    EXPECT_EQ(b->inputs.size(), 1u);
    EXPECT_EQ(words->installed_asked, 0);  // it does not take presentations
    EXPECT_TRUE(absent->inputs.empty());
    EXPECT_EQ(a->inputs[0].filename(), "document.pptx");
    EXPECT_EQ(a->input_bytes, "deck bytes");
    EXPECT_EQ(a->limits[0], 7s);
    EXPECT_TRUE(a->inputs[0].parent_path().filename().string().starts_with("quilo-office-"));
    EXPECT_FALSE(fs::exists(a->inputs[0].parent_path()));  // the temporary folder is gone
    EXPECT_EQ(service.count("/v1/convert"), 2u);
  }
  {  // Local only never reaches the service; the failure lists each converter tried.
    auto [set, a, b, absent, words] = make(OfficeConvertMode::LocalOnly, true, Does::Fail, Does::Fail);
    auto r = convert_office_to_pdf(*set, "ppsx", "deck", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "A: it made no PDF; B: it made no PDF");
    EXPECT_EQ(service.count("/v1/convert"), 2u);
  }
  {  // Auto without a service: the local converters only.
    auto [set, a, b, absent, words] = make(OfficeConvertMode::Auto, false, Does::Fail, Does::Fail);
    auto r = convert_office_to_pdf(*set, "pptx", "deck", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().messages.size(), 2u);
  }
  {  // The converter that worked last for a kind is tried first next time.
    auto [set, a, b, absent, words] = make(OfficeConvertMode::Auto, false, Does::Fail, Does::Succeed);
    ASSERT_EQ(*convert_office_to_pdf(*set, "pptx", "one", {}), std::string(kPdf) + "B");
    EXPECT_EQ(set->last_working(OfficeKind::Presentation), "B");
    EXPECT_EQ(set->last_working(OfficeKind::Document), std::nullopt);
    ASSERT_EQ(*convert_office_to_pdf(*set, "pptx", "two", {}), std::string(kPdf) + "B");
    EXPECT_EQ(a->inputs.size(), 1u);  // not asked the second time
    ASSERT_EQ(*convert_office_to_pdf(*set, "docx", "three", {}), std::string(kPdf) + "Words");
    EXPECT_EQ(a->inputs.size(), 2u);
  }
  {  // A cancelled attempt ends the conversion.
    auto [set, a, b, absent, words] = make(OfficeConvertMode::Auto, true, Does::Cancel, Does::Succeed);
    auto r = convert_office_to_pdf(*set, "pptx", "deck", {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().cancelled);
    EXPECT_EQ(r.error().display(), "cancelled");
    EXPECT_TRUE(b->inputs.empty());
  }
}

TEST(LibreOfficeTest, ADocumentAndADeckBecomePdfs) {
  LibreOfficeConverter libreoffice;
  ASSERT_TRUE(libreoffice.is_installed());
  struct Case {
    const char* file;
    std::vector<std::string> texts;
  } cases[] = {
      {"essay.docx",
       {"Glacial valleys", "Rivers carve V-shaped valleys", "Moraines mark where the ice once stood."}},
      {"deck.pptx", {"Erosion by ice", "Moraines mark old ice margins"}},
  };
  for (const auto& c : cases) {
    fs::path dir = testing::scratch_dir("media-office", std::string("libreoffice-") + c.file);
    fs::copy_file(testing::office_file(c.file), dir / c.file);
    std::vector<float> progress;
    auto pdf =
        libreoffice.convert(dir / c.file, dir / "out", 120s, [&](float f) { progress.push_back(f); }, {});
    ASSERT_TRUE(pdf) << c.file << ": " << pdf.error().display();
    ASSERT_TRUE(*pdf);
    EXPECT_EQ((*pdf)->parent_path(), dir / "out");
    std::string text = testing::pdf_text(**pdf);
    for (const auto& t : c.texts)
      EXPECT_NE(text.find(t), std::string::npos) << c.file << ": " << t << "\n" << text;
    EXPECT_EQ(progress, (std::vector<float>{0.0f, 1.0f}));
  }
}

TEST(LibreOfficeTest, AFileItCannotLoadGivesNoPdfDespiteItsSuccess) {
  fs::path dir = testing::scratch_dir("media-office", "unloadable");
  std::ofstream(dir / "cut.docx", std::ios::binary)
      << slurp(testing::office_file("essay.docx")).substr(0, 2000);
  auto pdf = LibreOfficeConverter().convert(dir / "cut.docx", dir / "out", 120s, {}, {});
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error().text, "it made no PDF (Error: source file could not be loaded)");
}

TEST(LibreOfficeTest, TimeOutAndCancellationEndTheProgram) {
  fs::path dir = testing::scratch_dir("media-office", "limits");
  fs::copy_file(testing::office_file("essay.docx"), dir / "essay.docx");
  auto late = LibreOfficeConverter().convert(dir / "essay.docx", dir / "out", 50ms, {}, {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "it took longer than 0 s");
  auto cancelled =
      LibreOfficeConverter().convert(dir / "essay.docx", dir / "out", 120s, {}, [] { return true; });
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_FALSE(fs::exists(dir / "out" / "essay.pdf"));
}

TEST(LibreOfficeTest, TheConverterSetMakesPdfBytesLocally) {
  auto set = std::make_shared<OfficeConverter>(office_converters(), std::nullopt,
                                               OfficeConvertMode::LocalOnly, 120s);
  for (const char* file : {"deck.pptx", "essay.docx"}) {
    std::string ext = fs::path(file).extension().string().substr(1);
    auto pdf = convert_office_to_pdf(*set, ext, slurp(testing::office_file(file)), {});
    ASSERT_TRUE(pdf) << file << ": " << pdf.error().display();
    EXPECT_TRUE(pdf->starts_with("%PDF-"));
    EXPECT_EQ(set->last_working(office_kind(ext)), "LibreOffice");
    fs::path dir = testing::scratch_dir("media-office", std::string("set-") + file);
    std::ofstream(dir / "out.pdf", std::ios::binary) << *pdf;
    EXPECT_NE(testing::pdf_text(dir / "out.pdf").find("Moraines"), std::string::npos) << file;
  }
}

}  // namespace
}  // namespace quilo::ingest::media
