// Build step: writes a C++ source holding the files of an interface folder as one constant
// table of Brotli streams, with the script hashes the security policy needs.
//   quilo-embed-files FOLDER OUT.cpp FUNCTION
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quilo/base/encoding.hpp"
#include "quilo/base/fs.hpp"

namespace fs = std::filesystem;

namespace {

std::string hash_item(std::string_view bytes) {
  auto digest = quilo::base::sha256(bytes);
  return "'sha256-" + quilo::base::base64_encode(digest) + "'";
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The hash items of the scripts written inline in a page (script elements without src).
std::vector<std::string> inline_script_hashes(const std::string& page) {
  std::vector<std::string> out;
  std::string low = lower(page);
  std::size_t at = 0;
  while ((at = low.find("<script", at)) != std::string::npos) {
    std::size_t open_end = low.find('>', at);
    if (open_end == std::string::npos) break;
    std::string attributes = low.substr(at, open_end - at);
    std::size_t close = low.find("</script", open_end);
    if (close == std::string::npos) break;
    if (attributes.find("src=") == std::string::npos)
      out.push_back(hash_item(std::string_view(page).substr(open_end + 1, close - open_end - 1)));
    at = close;
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

void write_bytes(std::ostream& o, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  o << "alignas(8) constexpr std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) o << "\n ";
    o << ' ' << static_cast<unsigned>(bytes[i]) << ',';
  }
  o << "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: quilo-embed-files FOLDER OUT.cpp FUNCTION\n", stderr);
    return 2;
  }
  fs::path folder = argv[1];
  fs::path out_path = argv[2];
  std::string function = argv[3];

  std::map<std::string, fs::path> files;  // ascending by path in byte order
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string rel = "/" + fs::relative(it->path(), folder).generic_string();
    files.emplace(rel, it->path());
  }
  if (ec) {
    std::fprintf(stderr, "quilo-embed-files: cannot read %s: %s\n", folder.c_str(), ec.message().c_str());
    return 1;
  }

  std::ostringstream o;
  o << "// Written by quilo-embed-files from the interface folder; do not edit.\n"
       "#include <cstdint>\n\n#include \"quilo/gtk/embedded.hpp\"\n\nnamespace {\n"
       "using quilo::gtk::EmbeddedFile;\nusing quilo::gtk::HashKind;\nusing quilo::gtk::PageHashes;\n"
       "using quilo::gtk::PolicyHash;\n\n";
  std::vector<std::string> scripts;
  std::map<std::string, std::vector<std::string>> pages;
  std::size_t index = 0;
  std::ostringstream entries;
  for (const auto& [rel, path] : files) {
    auto read = quilo::base::read_file(path);
    if (!read) {
      std::fprintf(stderr, "quilo-embed-files: cannot read %s\n", path.c_str());
      return 1;
    }
    std::string plain = std::move(*read);
    std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
    std::size_t packed_size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const std::uint8_t*>(plain.data()), &packed_size,
                               packed.data())) {
      std::fprintf(stderr, "quilo-embed-files: cannot compress %s\n", path.c_str());
      return 1;
    }
    packed.resize(packed_size);
    std::string name = "file" + std::to_string(index++);
    write_bytes(o, name, packed);
    entries << "    EmbeddedFile{\"" << escaped(rel) << "\", " << name << "},\n";
    if (rel.ends_with(".js") || rel.ends_with(".mjs")) scripts.push_back(hash_item(plain));
    if (rel.ends_with(".html")) pages.emplace(rel, inline_script_hashes(plain));
  }
  std::sort(scripts.begin(), scripts.end());
  scripts.erase(std::unique(scripts.begin(), scripts.end()), scripts.end());

  if (!files.empty()) o << "constexpr EmbeddedFile kFiles[] = {\n" << entries.str() << "};\n";
  if (!scripts.empty()) {
    o << "constexpr PolicyHash kScripts[] = {\n";
    for (const auto& s : scripts) o << "    PolicyHash{HashKind::Script, \"" << s << "\"},\n";
    o << "};\n";
  }
  std::size_t page_index = 0;
  std::ostringstream page_entries;
  for (const auto& [page, hashes] : pages) {
    std::string name = "kPage" + std::to_string(page_index++);
    if (hashes.empty()) {
      page_entries << "    PageHashes{\"" << escaped(page) << "\", {}},\n";
      continue;
    }
    o << "constexpr PolicyHash " << name << "[] = {\n";
    for (const auto& h : hashes) o << "    PolicyHash{HashKind::Script, \"" << h << "\"},\n";
    o << "};\n";
    page_entries << "    PageHashes{\"" << escaped(page) << "\", " << name << "},\n";
  }
  if (!pages.empty()) o << "constexpr PageHashes kPages[] = {\n" << page_entries.str() << "};\n";
  o << "}  // namespace\n\n"
    << "const quilo::gtk::EmbeddedFileTable& " << function << "() {\n"
    << "  static const quilo::gtk::EmbeddedFileTable table{" << (files.empty() ? "{}" : "kFiles") << ", "
    << (scripts.empty() ? "{}" : "kScripts") << ", " << (pages.empty() ? "{}" : "kPages") << "};\n"
    << "  return table;\n}\n";

  std::string text = o.str();
  // Rewritten only when it changes, so that an unchanged interface compiles nothing again.
  if (auto old = quilo::base::read_file(out_path); old && *old == text) return 0;
  fs::create_directories(out_path.parent_path(), ec);
  std::ofstream(out_path, std::ios::binary) << text;
  return 0;
}
