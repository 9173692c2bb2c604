#pragma once
// What the OCR tests share beyond the pages: scratch folders, files and captured log lines.

#include <gtest/gtest.h>

#include <cstdio>

#include "ocr_support.hpp"
#include "quilo/log/log.hpp"

namespace quilo::ingest::ocr_support {

// A fresh folder of the test's own below the build's scratch folder.
inline fs::path scratch_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir =
      fs::path(QUILO_TEST_TMP) / "ingest-ocr" / (std::string(info->test_suite_name()) + "." + info->name());
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  return dir;
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Captures the log lines written while it lives.
class LogCapture {
 public:
  LogCapture()
      : file_(std::tmpfile()),
        logger_(log::Filter::parse("trace"), log::Writer::File, file_, false),
        guard_(logger_) {}
  ~LogCapture() { std::fclose(file_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Lines that contain `needle`.
  std::size_t count(std::string_view needle) const {
    std::fflush(file_);
    std::fseek(file_, 0, SEEK_SET);
    std::string all;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) all.append(buffer, n);
    std::fseek(file_, 0, SEEK_END);
    std::size_t found = 0;
    for (std::size_t at = 0; at < all.size();) {
      auto end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      found += std::string_view(all).substr(at, end - at).find(needle) != std::string_view::npos;
      at = end + 1;
    }
    return found;
  }

 private:
  std::FILE* file_;
  log::Logger logger_;
  log::ScopedLoggerOverride guard_;
};

}  // namespace quilo::ingest::ocr_support
