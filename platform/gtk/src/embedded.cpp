#include "quilo/gtk/embedded.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "quilo/base/text.hpp"
#include "quilo/base/url.hpp"
#include "quilo/gtk/security.hpp"

namespace quilo::gtk {
namespace {

constexpr std::size_t kWindow = 4096;

// One whole Brotli stream through fixed 4 KiB windows; nothing when it is corrupt, ends
// early, goes on past its end or would decode past the bound.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_stream(std::span<const std::uint8_t> data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(std::min(data.size(), kMaxPlainFileBytes));
  std::array<std::uint8_t, kWindow> window{};
  std::size_t offset = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  bool ok = false;
  for (;;) {
    std::size_t chunk = std::min(kWindow, data.size() - offset);
    const std::uint8_t* next_in = data.data() + offset;
    std::size_t avail_in = chunk;
    do {
      std::uint8_t* next_out = window.data();
      std::size_t avail_out = window.size();
      result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      std::size_t produced = window.size() - avail_out;
      if (out.size() + produced > kMaxPlainFileBytes) {
        result = BROTLI_DECODER_RESULT_ERROR;
        break;
      }
      out.insert(out.end(), window.data(), window.data() + produced);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += chunk - avail_in;
    if (result == BROTLI_DECODER_RESULT_ERROR) break;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      ok = offset == data.size();  // bytes after the stream's end make it corrupt
      break;
    }
    if (offset == data.size()) break;  // the stream ended early
  }
  BrotliDecoderDestroyInstance(state);
  if (!ok) return std::nullopt;
  return out;
}

template <class Entry, class Key>
const Entry* find_sorted(std::span<const Entry> entries, std::string_view path, Key key) {
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [&](const Entry& e, std::string_view p) { return key(e) < p; });
  if (it == entries.end() || key(*it) != path) return nullptr;
  return &*it;
}

bool starts_with_bytes(std::span<const std::uint8_t> body, std::string_view sig, std::size_t at = 0) {
  if (body.size() < at + sig.size()) return false;
  return std::memcmp(body.data() + at, sig.data(), sig.size()) == 0;
}

bool starts_with_tag(std::span<const std::uint8_t> body) {
  std::size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
  static constexpr std::string_view kTags[] = {
      "<!doctype html", "<html",  "<head", "<body",  "<script", "<title", "<iframe", "<h1", "<div",
      "<font",          "<table", "<a",    "<style", "<b",      "<p",     "<br",     "<!--"};
  for (std::string_view tag : kTags) {
    if (body.size() < i + tag.size() + 1) continue;
    bool same = true;
    for (std::size_t k = 0; k < tag.size() && same; ++k) {
      auto c = static_cast<char>(body[i + k]);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == tag[k];
    }
    if (!same) continue;
    if (tag == "<!--") return true;
    char after = static_cast<char>(body[i + tag.size()]);
    if (after == ' ' || after == '>') return true;
  }
  return false;
}

// The type of a known file signature at the body's start, if any.
[[nodiscard]] std::optional<std::string_view> signature_type(std::span<const std::uint8_t> body) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(body, "\0asm"sv)) return "application/wasm";
  if (starts_with_bytes(body, "wOFF"sv) || starts_with_bytes(body, "wOF2"sv)) return "application/font-woff";
  if (starts_with_bytes(body, "\0\1\0\0\0"sv) || starts_with_bytes(body, "OTTO"sv))
    return "application/font-sfnt";
  if (starts_with_bytes(body, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(body, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts_with_bytes(body, "GIF87a"sv) || starts_with_bytes(body, "GIF89a"sv)) return "image/gif";
  if (starts_with_bytes(body, "RIFF"sv) && starts_with_bytes(body, "WEBP"sv, 8)) return "image/webp";
  if (starts_with_bytes(body, "RIFF"sv) && starts_with_bytes(body, "WAVE"sv, 8)) return "audio/wav";
  if (starts_with_bytes(body, "ID3"sv)) return "audio/mpeg";
  if (starts_with_bytes(body, "OggS"sv)) return "audio/ogg";
  if (starts_with_bytes(body, "ftyp"sv, 4)) return "video/mp4";
  if (starts_with_bytes(body, "\x1a\x45\xdf\xa3"sv)) return "video/webm";
  if (starts_with_bytes(body, "%PDF-"sv)) return "application/pdf";
  if (starts_with_bytes(body, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"sv)) return "application/msword";
  if (starts_with_bytes(body, "PK\3\4"sv)) return "application/zip";
  if (starts_with_bytes(body, "\x1f\x8b"sv)) return "application/gzip";
  if (starts_with_bytes(body,
                        "\x7f"
                        "ELF"sv))
    return "application/x-executable";
  if (starts_with_bytes(body, "MZ"sv)) return "application/vnd.microsoft.portable-executable";
  if (starts_with_bytes(body, "<?xml"sv)) return "text/xml";
  if (starts_with_bytes(body, "#!"sv)) return "text/x-shellscript";
  if (starts_with_tag(body)) return "text/html";
  return std::nullopt;
}

std::string key_of(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  return key.empty() ? std::string("/") : key;
}

}  // namespace

std::optional<std::string> AppAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    if (same) return v;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> find_file(const EmbeddedFileTable& table, std::string_view path) {
  const EmbeddedFile* file = find_sorted(table.files, path, [](const EmbeddedFile& f) { return f.path; });
  if (!file) return std::nullopt;
  return decode_stream(file->data);
}

std::vector<PolicyHash> policy_hashes_for(const EmbeddedFileTable& table, std::string_view page) {
  std::vector<PolicyHash> out(table.script_hashes.begin(), table.script_hashes.end());
  if (const PageHashes* own =
          find_sorted(table.page_hashes, page, [](const PageHashes& p) { return p.page; }))
    out.insert(out.end(), own->hashes.begin(), own->hashes.end());
  return out;
}

std::string content_type_for(std::string_view path, std::span<const std::uint8_t> body) {
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (auto sig = signature_type(body); sig && *sig != "text/plain") return std::string(*sig);
  std::size_t dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"bin", "application/octet-stream"}};
  for (const auto& [e, type] : kByExtension)
    if (e == ext) return std::string(type);
  return "text/html";
}

std::string embedded_key(std::string_view path) { return key_of(base::percent_decode(path)); }

AppAnswer serve_app_request(const EmbeddedFileTable& table, const AppRequest& request) {
  std::string_view url = request.url;
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view rest;
  if (url.starts_with(request.origin)) {
    rest = url.substr(request.origin.size());
    // "quilo://application" is not a path of "quilo://app".
    if (!rest.empty() && rest.front() != '/') rest = {};
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string path = text::to_valid_utf8(base::percent_decode(rest));
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  AppAnswer answer;
  std::string answered_key;
  std::optional<std::vector<std::uint8_t>> body;
  for (const std::string& key :
       {key_of(path), key_of(path + ".html"), key_of(path + "/index.html"), std::string("/index.html")}) {
    if ((body = find_file(table, key))) {
      answered_key = key;
      break;
    }
  }
  answer.headers.emplace_back("Access-Control-Allow-Origin", std::string(request.window_origin));
  if (!body) {
    answer.status = 500;
    answer.headers.emplace_back("Content-Type", "text/plain");
    std::string text = "asset not found: " + path;
    answer.body.assign(text.begin(), text.end());
    return answer;
  }
  answer.headers.emplace_back("Content-Type", content_type_for(path, *body));
  if (answered_key.ends_with(".html") && request.policy && *request.policy) {
    std::string page(body->begin(), body->end());
    auto hashes = policy_hashes_for(table, answered_key);
    std::string policy =
        complete_policy(**request.policy, hashes, request.locked_directives, page, random_nonce);
    body->assign(page.begin(), page.end());
    answer.headers.emplace_back("Content-Security-Policy", std::move(policy));
  }
  answer.body = std::move(*body);
  return answer;
}

}  // namespace quilo::gtk
