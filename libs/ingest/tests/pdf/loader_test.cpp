// Loading the engine library: where it is looked for, what a failure says, and that the first
// outcome stays for the whole process. What depends on the process's environment or its one
// engine runs in a child process (this test program again, one test selected).

#include <gtest/gtest.h>

#include "pdf_builder.hpp"
#include "quilo/ingest/pdf/page_images.hpp"
#include "quilo/ingest/pdf/page_thread.hpp"
#include "quilo/platform/dirs.hpp"
#include "quilo/platform/file.hpp"
#include "quilo/platform/process.hpp"
#include "tools.hpp"

namespace quilo::ingest::testing {
namespace {

constexpr const char* kChildVariable = "QUILO_TEST_LOADER_CHILD";

bool in_child() { return platform::env_var(kChildVariable).has_value(); }

// Runs one LoaderChild test in a new process with the given environment; true when it ran and
// passed.
bool child_passes(const std::string& test,
                  std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  auto self = platform::executable_path();
  if (!self) return false;
  env.emplace_back(kChildVariable, "1");
  platform::SpawnOptions options;
  options.argv = {self->string(), "--gtest_filter=LoaderChild." + test};
  options.env = std::move(env);
  const fs::path output = scratch_dir() / "child.txt";
  options.stdout_file = output;
  auto child = platform::spawn(options);
  if (!child) return false;
  const auto status = child->wait();
  auto printed = platform::read_regular_file(output, 1 << 20);
  const std::string text = printed ? std::string(printed->begin(), printed->end()) : std::string();
  return status.code && *status.code == 0 && text.find("[  PASSED  ] 1 test.") != std::string::npos;
}

TEST(Loader, BindingFailuresNameTheirCause) {
  const fs::path empty = scratch_dir();
  const fs::path damaged = scratch_dir();
  write_file(damaged / kPdfiumFile, "not a shared library");
  struct Case {
    fs::path folder;
    std::string error;
  };
  for (const Case& c : {
           Case{empty, (empty / kPdfiumFile).string() +
                           ": cannot open shared object file: No such file or directory"},
           Case{damaged, (damaged / kPdfiumFile).string() + ": file too short"},
           Case{stub_engine_dir(),
                (stub_engine_dir() / kPdfiumFile).string() + " has no function FPDFText_GetFontWeight"},
       }) {
    auto bound = bind_pdfium(c.folder);
    ASSERT_FALSE(bound) << c.folder;
    EXPECT_EQ(bound.error(), c.error);
  }
  auto real = bind_pdfium(engine_dir());
  ASSERT_TRUE(real) << real.error();
  EXPECT_NE((*real)->api().FPDFImageObj_GetBitmap, nullptr);
}

TEST(Loader, TheCallersFolderWinsOverTheEnvironment) {
  EXPECT_TRUE(child_passes("FolderOverEnvironment", {{kPdfiumDirVariable, stub_engine_dir().string()}}));
}

TEST(Loader, TheEnvironmentNamesTheFolderWhenTheCallerGivesNone) {
  EXPECT_TRUE(child_passes("EnvironmentFolder", {{kPdfiumDirVariable, engine_dir().string()}}));
}

TEST(Loader, WithoutAFolderTheSystemsLibrarySearchFindsTheEngine) {
  EXPECT_TRUE(child_passes("SystemSearch",
                           {{kPdfiumDirVariable, std::nullopt}, {"LD_LIBRARY_PATH", engine_dir().string()}}));
}

TEST(Loader, AFailedLoadStaysForTheProcess) {
  EXPECT_TRUE(child_passes("FailureStays", {{kPdfiumDirVariable, std::nullopt}}));
}

// ---- run in the child process only ----

TEST(LoaderChild, FolderOverEnvironment) {
  if (!in_child()) GTEST_SKIP();
  EXPECT_TRUE(bind_pdfium(engine_dir()));
  auto from_environment = bind_pdfium(std::nullopt);
  ASSERT_FALSE(from_environment);
  EXPECT_EQ(from_environment.error(),
            (stub_engine_dir() / kPdfiumFile).string() + " has no function FPDFText_GetFontWeight");
}

TEST(LoaderChild, EnvironmentFolder) {
  if (!in_child()) GTEST_SKIP();
  auto bound = bind_pdfium(std::nullopt);
  EXPECT_TRUE(bound) << bound.error();
}

TEST(LoaderChild, SystemSearch) {
  if (!in_child()) GTEST_SKIP();
  auto bound = bind_pdfium(std::nullopt);
  EXPECT_TRUE(bound) << bound.error();
}

TEST(LoaderChild, FailureStays) {
  if (!in_child()) GTEST_SKIP();
  const fs::path folder = scratch_dir();
  const std::string expected =
      "invalid input: the PDF engine (PDFium) could not be loaded: " + (folder / kPdfiumFile).string() +
      ": cannot open shared object file: No such file or directory; reinstall Quilo";
  auto first = ensure_pdfium(folder);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), expected);
  // Putting the engine back changes nothing until the process starts again; every PDF
  // operation fails the same way.
  fs::copy_file(engine_dir() / kPdfiumFile, folder / kPdfiumFile);
  const fs::path pdf = folder / "one.pdf";
  write_file(pdf, pages_pdf({text_page("one")}));
  auto again = ensure_pdfium(folder);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), expected);
  auto count = pdf_page_count(pdf, folder);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().display(), expected);
  auto png = request_page_image(pdf, 1, 400, folder);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().display(), expected);
  EXPECT_EQ(pdfium_engine(), nullptr);
}

}  // namespace
}  // namespace quilo::ingest::testing
