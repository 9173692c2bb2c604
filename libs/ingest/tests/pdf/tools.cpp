#include "tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "quilo/platform/file.hpp"
#include "quilo/platform/process.hpp"

namespace quilo::ingest::testing {

fs::path engine_dir() { return QUILO_PDFIUM_ENGINE_DIR; }
fs::path stub_engine_dir() { return QUILO_PDFIUM_STUB_DIR; }

const PdfiumEngine& engine() {
  auto loaded = ensure_pdfium(engine_dir());
  if (!loaded) {
    ADD_FAILURE() << loaded.error().display();
    std::abort();
  }
  return *pdfium_engine();
}

fs::path texlive_doc(std::string_view name) {
  return fs::path("/usr/share/doc/texlive-doc/latex/base") / std::string(name);
}

fs::path fixture(std::string_view name) { return fs::path(QUILO_TEST_DATA) / "pdf" / std::string(name); }

fs::path scratch_dir() {
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? fmt::format("{}.{}", info->test_suite_name(), info->name()) : "pdf";
  for (char& c : name)
    if (c == '/') c = '_';
  fs::path dir = fs::path(QUILO_TEST_TMP) / "ingest-pdf" /
                 fmt::format("{}-{}-{}", name, platform::process_id(), counter++);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void replace_file(const fs::path& path, std::string_view bytes) {
  fs::path part = path;
  part += ".part";
  write_file(part, bytes);
  fs::rename(part, path);
}

int run_program(const std::vector<std::string>& argv, const std::optional<fs::path>& stdout_file) {
  platform::SpawnOptions options;
  options.argv = argv;
  options.stdout_file = stdout_file;
  options.stderr_file = fs::path("/dev/null");
  auto child = platform::spawn(options);
  if (!child) return -1;
  auto status = child->wait();
  return status.code ? *status.code : -1;
}

RgbaImage mutool_render(const fs::path& pdf, int page, float dpi) {
  const fs::path out = scratch_dir() / "page.png";
  const int rc = run_program({"mutool", "draw", "-q", "-r", std::to_string(dpi), "-F", "png", "-o",
                              out.string(), pdf.string(), std::to_string(page)});
  EXPECT_EQ(rc, 0) << "mutool draw failed on " << pdf;
  auto bytes = platform::read_regular_file(out, 1u << 30);
  if (!bytes) return {};
  auto image = decode_image(*bytes);
  EXPECT_TRUE(image) << (image ? "" : image.error());
  return image ? *image : RgbaImage{};
}

namespace {

std::string attribute(std::string_view tag, std::string_view name) {
  const std::string key = fmt::format(" {}=\"", name);
  const std::size_t at = tag.find(key);
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + key.size();
  const std::size_t end = tag.find('"', start);
  return std::string(tag.substr(start, end - start));
}

char32_t unescape_char(const std::string& text) {
  if (text.empty()) return 0;
  if (text[0] == '&') {
    if (text == "&amp;") return '&';
    if (text == "&lt;") return '<';
    if (text == "&gt;") return '>';
    if (text == "&quot;") return '"';
    if (text == "&apos;") return '\'';
    if (text.rfind("&#x", 0) == 0) return static_cast<char32_t>(std::stoul(text.substr(3), nullptr, 16));
    if (text.rfind("&#", 0) == 0) return static_cast<char32_t>(std::stoul(text.substr(2)));
  }
  // One UTF-8 character.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  if (s[0] < 0x80) return s[0];
  if ((s[0] & 0xE0) == 0xC0) return ((s[0] & 0x1Fu) << 6) | (s[1] & 0x3Fu);
  if ((s[0] & 0xF0) == 0xE0) return ((s[0] & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
  return ((s[0] & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
}

}  // namespace

std::vector<ReferenceChar> mutool_chars(const fs::path& pdf, int page, bool inhibit_spaces) {
  const fs::path out = scratch_dir() / "page.xml";
  std::string options = "preserve-ligatures=yes,preserve-whitespace=yes";
  if (inhibit_spaces) options += ",inhibit-spaces=yes";
  const int rc = run_program({"mutool", "convert", "-F", "stext", "-O", options, "-o", out.string(),
                              pdf.string(), std::to_string(page)});
  EXPECT_EQ(rc, 0) << "mutool convert -F stext failed on " << pdf;
  std::ifstream in(out, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string xml = text.str();
  std::vector<ReferenceChar> chars;
  std::string font;
  float size = 0;
  int line = -1;
  for (std::size_t at = xml.find('<'); at != std::string::npos; at = xml.find('<', at + 1)) {
    const std::size_t end = xml.find('>', at);
    const std::string_view tag(xml.data() + at, end - at + 1);
    if (tag.starts_with("<line ")) {
      ++line;
    } else if (tag.starts_with("<font ")) {
      font = attribute(tag, "name");
      size = std::stof(attribute(tag, "size"));
    } else if (tag.starts_with("<char ")) {
      ReferenceChar c;
      std::istringstream quad(attribute(tag, "quad"));
      float q[8];
      for (float& v : q) quad >> v;
      c.x0 = std::min({q[0], q[2], q[4], q[6]});
      c.x1 = std::max({q[0], q[2], q[4], q[6]});
      c.y0 = std::min({q[1], q[3], q[5], q[7]});
      c.y1 = std::max({q[1], q[3], q[5], q[7]});
      c.origin_x = std::stof(attribute(tag, "x"));
      c.origin_y = std::stof(attribute(tag, "y"));
      c.c = unescape_char(attribute(tag, "c"));
      c.font = font;
      c.size = size;
      c.line = line;
      chars.push_back(c);
    }
  }
  return chars;
}

double mean_difference(const RgbaImage& a, const RgbaImage& b) {
  const std::uint32_t w = std::min(a.width, b.width);
  const std::uint32_t h = std::min(a.height, b.height);
  if (w == 0 || h == 0) return 255;
  double total = 0;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        total += std::abs(static_cast<int>(a.at(x, y)[c]) - static_cast<int>(b.at(x, y)[c]));
  return total / (static_cast<double>(w) * h * 3);
}

double ink(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0) return 0;
  std::size_t marked = 0;
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4)
    if (image.pixels[i] < 250 || image.pixels[i + 1] < 250 || image.pixels[i + 2] < 250) ++marked;
  return static_cast<double>(marked) / (static_cast<double>(image.width) * image.height);
}

}  // namespace quilo::ingest::testing
