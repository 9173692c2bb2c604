// Every PDF of Debian's LaTeX documentation packages opens and every object loads.
// qpdf --check finds no cross-reference or stream damage in them (only duplicated
// dictionary keys, which reading tolerates silently), so no open warning is expected.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tarvel/document.hpp"

namespace tarvel {
namespace {

std::vector<std::string> package_pdfs() {
  std::vector<std::string> out;
  for (const char* list : {"/var/lib/dpkg/info/texlive-latex-base-doc.list",
                           "/var/lib/dpkg/info/texlive-latex-recommended-doc.list"}) {
    std::ifstream in(list);
    std::string line;
    while (std::getline(in, line))
      if (line.ends_with(".pdf") && std::filesystem::is_regular_file(line)) out.push_back(line);
  }
  return out;
}

std::string check_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  auto bytes = std::make_shared<Bytes>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  auto doc = open_pdf_document(bytes);
  if (!doc) return path + ": " + doc.error().text();
  if (!doc->warnings.empty()) return path + ": warning: " + doc->warnings.front();
  auto live = list_live_objects(*doc);
  if (live.empty()) return path + ": no objects";
  for (std::uint32_t n : live)
    if (auto obj = load_object(*doc, n); !obj) return path + ": " + obj.error().text();
  return {};
}

TEST(RealFiles, LatexDocumentationOpensAndLoadsEveryObject) {
  const auto files = package_pdfs();
  ASSERT_GE(files.size(), 10u)
      << "the Debian packages texlive-latex-base-doc and "
         "texlive-latex-recommended-doc are not installed (./dev setup installs them)";
  std::atomic<std::size_t> next{0};
  std::mutex lock;
  std::vector<std::string> failures;
  std::vector<std::thread> pool;
  const unsigned workers = std::max(2u, std::min(16u, std::thread::hardware_concurrency()));
  for (unsigned w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < files.size();) {
        std::string failure = check_file(files[i]);
        if (!failure.empty()) {
          std::lock_guard<std::mutex> g(lock);
          failures.push_back(std::move(failure));
        }
      }
    });
  for (auto& t : pool) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " files failed, first: " << failures.front();
}

}  // namespace
}  // namespace tarvel
