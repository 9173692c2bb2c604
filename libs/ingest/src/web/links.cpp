#include "quilo/ingest/web/links.hpp"

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "quilo/base/text.hpp"
#include "quilo/base/url.hpp"
#include "quilo/ingest/web/paper_pdf.hpp"

namespace quilo::ingest::web {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

bool path_ends_with_pdf(std::string_view url) {
  auto parsed = base::parse_url(url);
  if (!parsed) return false;
  std::string path = parsed->pathname();
  return path.size() >= 4 && iequals(std::string_view(path).substr(path.size() - 4), ".pdf");
}

[[nodiscard]] std::optional<std::string> last_path_segment(std::string_view url) {
  auto parsed = base::parse_url(url);
  if (!parsed || parsed->has_opaque_path()) return std::nullopt;
  const auto& segments = parsed->path_segments();
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    if (!it->empty()) return text::to_valid_utf8(base::percent_decode(*it));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> content_disposition_file_name(std::string_view value) {
  // Parameters split on ";" outside quotes.
  std::optional<std::string> plain, extended;
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t semi = i;
    bool quoted = false;
    while (semi < value.size() && (quoted || value[semi] != ';')) {
      if (value[semi] == '"') quoted = !quoted;
      if (quoted && value[semi] == '\\' && semi + 1 < value.size()) ++semi;
      ++semi;
    }
    std::string_view param = trim_ascii(value.substr(i, semi - i));
    i = semi + 1;
    auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim_ascii(param.substr(0, eq));
    std::string_view val = trim_ascii(param.substr(eq + 1));
    if (iequals(name, "filename*")) {
      // charset'language'percent-encoded
      auto q1 = val.find('\'');
      auto q2 = q1 == std::string_view::npos ? q1 : val.find('\'', q1 + 1);
      if (q2 == std::string_view::npos) continue;
      std::string charset = ascii_lowered(val.substr(0, q1));
      std::string decoded = base::percent_decode(val.substr(q2 + 1));
      if (charset == "utf-8" || charset.empty()) {
        extended = text::to_valid_utf8(decoded);
      } else {
        extended = decode_html_bytes(decoded, "text/plain; charset=" + charset);
      }
    } else if (iequals(name, "filename")) {
      std::string v;
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') {
        std::string_view inner = val.substr(1, val.size() - 2);
        for (std::size_t k = 0; k < inner.size(); ++k) {
          if (inner[k] == '\\' && k + 1 < inner.size()) ++k;
          v.push_back(inner[k]);
        }
      } else {
        v = std::string(val);
      }
      plain = text::to_valid_utf8(v);
    }
  }
  auto pick = extended ? extended : plain;
  if (!pick) return std::nullopt;
  // Only the last component of a name that carries a path.
  auto slash = pick->find_last_of("/\\");
  if (slash != std::string::npos) pick = pick->substr(slash + 1);
  if (text::is_blank(*pick)) return std::nullopt;
  return pick;
}

std::string transport_failure_sentence(const net::NetError& error) {
  const std::string host = error.host_or_server();
  switch (error.kind) {
    case net::NetErrorKind::InvalidUrl: return "This isn't a web address Quilo can open.";
    case net::NetErrorKind::RefusedScheme:
      return "The link led to an address that isn't a web page (only http and https links can be read).";
    case net::NetErrorKind::Timeout: return fmt::format("{} took too long to answer. Try again later.", host);
    case net::NetErrorKind::TooManyRedirects:
      return fmt::format("{} sent Quilo from one address to the next too many times.", host);
    case net::NetErrorKind::Tls:
      return fmt::format("Quilo couldn't open a secure connection to {}: {}.", host, error.detail);
    case net::NetErrorKind::Cancelled: return "The download was stopped.";
    case net::NetErrorKind::TooLarge: return fmt::format("{} sent more than Quilo reads.", host);
    default: return fmt::format("Quilo couldn't reach {}. Check your connection and try again.", host);
  }
}

LinkOutcome fetch_link(const FetchClient& client, std::string_view url, const StopCheck& stop) {
  FetchRequest request;
  request.url = std::string(url);
  request.accept = std::string(kLinkAccept);
  request.body_limit = [](std::optional<std::string_view> type) -> std::uint64_t {
    if (type) {
      std::string lower = ascii_lowered(*type);
      if (lower.find("pdf") != std::string::npos || lower.find("octet-stream") != std::string::npos)
        return kPdfBodyLimit;
    }
    return kPageBodyLimit;
  };
  request.stop = stop;
  auto reply = client.get(request);
  if (!reply) {
    bool cancelled = reply.error().kind == net::NetErrorKind::Cancelled;
    return LinkFailure{cancelled ? LinkFailure::Reason::Cancelled : LinkFailure::Reason::Transport, 0,
                       transport_failure_sentence(reply.error())};
  }
  if (reply->status < 200 || reply->status > 299) {
    return LinkFailure{
        LinkFailure::Reason::Status, reply->status,
        fmt::format("The site answered with an error (HTTP {}). Try again later.", reply->status)};
  }
  std::optional<std::string> type;
  if (reply->content_type) type = ascii_lowered(*reply->content_type);
  bool pdf = false;
  if (type && type->find("pdf") != std::string::npos) {
    pdf = true;
  } else if (path_ends_with_pdf(url) && (!type || type->find("octet-stream") != std::string::npos)) {
    pdf = true;
  }
  if (!pdf) return LinkPage{std::move(*reply)};
  if (reply->cut) return LinkFailure{LinkFailure::Reason::PdfTooLarge, 0, std::string(kPdfTooLarge)};
  if (!has_pdf_marker(reply->body)) return LinkFailure{LinkFailure::Reason::NotPdf, 0, std::string(kNotAPdf)};
  LinkPdf out;
  out.final_url = reply->final_url;
  if (reply->content_disposition) out.file_name = content_disposition_file_name(*reply->content_disposition);
  if (!out.file_name) {
    out.file_name = last_path_segment(reply->final_url.empty() ? url : std::string_view(reply->final_url));
  }
  out.bytes = std::move(reply->body);
  return out;
}

bool has_pdf_marker(std::string_view body) noexcept {
  return body.substr(0, 1024).find("%PDF-") != std::string_view::npos;
}

bool is_acceptable_pdf_body(std::string_view body) noexcept {
  return body.size() >= kMinPdfBody && body.size() <= kMaxPdfBody && has_pdf_marker(body);
}

bool is_bot_challenge(std::string_view body) {
  static constexpr std::array<std::string_view, 9> kMarks = {"just a moment...",
                                                             "attention required! | cloudflare",
                                                             "cf-chl-",
                                                             "checking your browser",
                                                             "enable javascript and cookies to continue",
                                                             "px-captcha",
                                                             "are you a robot",
                                                             "access denied",
                                                             "verify you are human"};
  std::string lower = text::to_lower(text::to_valid_utf8(body.substr(0, 65'536)));
  return std::any_of(kMarks.begin(), kMarks.end(),
                     [&](std::string_view mark) { return lower.find(mark) != std::string::npos; });
}

// ---- character sets ----

std::optional<std::string> charset_for_label(std::string_view raw) {
  std::string label = ascii_lowered(trim_ascii(raw));
  if (label.empty()) return std::nullopt;
  struct Alias {
    std::string_view label;
    std::string_view name;
  };
  // Labels whose browser meaning differs from what a converter library would read for them.
  static constexpr Alias kAliases[] = {
      {"unicode-1-1-utf-8", "utf-8"},
      {"utf8", "utf-8"},
      {"x-unicode20utf8", "utf-8"},
      {"us-ascii", "windows-1252"},
      {"ascii", "windows-1252"},
      {"iso-8859-1", "windows-1252"},
      {"iso8859-1", "windows-1252"},
      {"latin1", "windows-1252"},
      {"l1", "windows-1252"},
      {"iso_8859-1", "windows-1252"},
      {"cp1252", "windows-1252"},
      {"x-cp1252", "windows-1252"},
      {"cp819", "windows-1252"},
      {"ibm819", "windows-1252"},
      {"iso-ir-100", "windows-1252"},
      {"iso-8859-9", "windows-1254"},
      {"latin5", "windows-1254"},
      {"iso8859-9", "windows-1254"},
      {"iso-8859-11", "windows-874"},
      {"tis-620", "windows-874"},
      {"dos-874", "windows-874"},
      {"gb2312", "gbk"},
      {"x-gbk", "gbk"},
      {"chinese", "gbk"},
      {"csgb2312", "gbk"},
      {"gb_2312-80", "gbk"},
      {"iso-ir-58", "gbk"},
      {"ks_c_5601-1987", "windows-949"},
      {"euc-kr", "windows-949"},
      {"korean", "windows-949"},
      {"x-sjis", "shift_jis"},
      {"sjis", "shift_jis"},
      {"ms_kanji", "shift_jis"},
      {"windows-31j", "shift_jis"},
      {"big5-hkscs", "big5"},
      {"x-x-big5", "big5"},
      {"utf-16", "utf-16le"},
      {"x-user-defined", "windows-1252"},
  };
  for (const auto& alias : kAliases)
    if (alias.label == label) return std::string(alias.name);
  if (label == "utf-8" || label == "utf-16le" || label == "utf-16be") return label;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(label.c_str(), &status);
  if (U_FAILURE(status) || conv == nullptr) return std::nullopt;
  ucnv_close(conv);
  return label;
}

namespace {

// The charset parameter of a content type, or a charset= declaration in a page's start.
[[nodiscard]] std::optional<std::string_view> charset_value_after(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size() && is_ascii_space(text[i])) ++i;
  if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
    char q = text[i++];
    auto end = text.find(q, i);
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(i, end - i);
  }
  std::size_t start = i;
  while (i < text.size() && !is_ascii_space(text[i]) && text[i] != ';' && text[i] != '"' && text[i] != '\'' &&
         text[i] != '>' && text[i] != '/' && text[i] != ',')
    ++i;
  if (i == start) return std::nullopt;
  return text.substr(start, i - start);
}

[[nodiscard]] std::optional<std::string_view> find_charset(std::string_view text) {
  std::string lower = ascii_lowered(text);
  std::size_t at = 0;
  while ((at = lower.find("charset", at)) != std::string::npos) {
    std::size_t i = at + 7;
    while (i < lower.size() && is_ascii_space(lower[i])) ++i;
    if (i < lower.size() && lower[i] == '=') {
      if (auto v = charset_value_after(text, i + 1)) return v;
    }
    at += 7;
  }
  return std::nullopt;
}

std::string convert_to_utf8(std::string_view bytes, const std::string& name) {
  if (name == "utf-8") return text::to_valid_utf8(bytes);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(name.c_str(), &status), &ucnv_close);
  if (U_FAILURE(status) || !conv) return text::to_valid_utf8(bytes);
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  status = U_ZERO_ERROR;
  // Converted in pieces through UTF-16 so that memory stays a small multiple of the input.
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  std::array<UChar, 8192> buffer{};
  const char* src = bytes.data();
  const char* src_end = bytes.data() + bytes.size();
  for (;;) {
    UChar* target = buffer.data();
    status = U_ZERO_ERROR;
    ucnv_toUnicode(conv.get(), &target, buffer.data() + buffer.size(), &src, src_end, nullptr, true, &status);
    // UTF-16 to UTF-8, pairing surrogates.
    for (UChar* p = buffer.data(); p < target; ++p) {
      char32_t c = *p;
      if (c >= 0xD800 && c <= 0xDBFF && p + 1 < target && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
        ++p;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        c = text::kReplacementCharacter;
      }
      if (c == 0x1A) c = text::kReplacementCharacter;  // single-byte converters' substitute
      text::append_utf8(out, c);
    }
    if (status == U_BUFFER_OVERFLOW_ERROR) continue;
    break;
  }
  return out;
}

}  // namespace

std::string decode_html_bytes(std::string_view body, std::optional<std::string_view> content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return text::to_valid_utf8(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return convert_to_utf8(body.substr(2), "utf-16le");
  if (body.starts_with("\xFE\xFF")) return convert_to_utf8(body.substr(2), "utf-16be");
  if (content_type) {
    if (auto label = find_charset(*content_type)) {
      if (auto name = charset_for_label(*label)) return convert_to_utf8(body, *name);
    }
  }
  // A declaration in the page itself; a page that says it is UTF-16 was decoded as bytes to
  // find it, so it is not.
  if (auto label = find_charset(body.substr(0, 1024))) {
    if (auto name = charset_for_label(*label)) {
      if (*name == "utf-16le" || *name == "utf-16be") return text::to_valid_utf8(body);
      return convert_to_utf8(body, *name);
    }
  }
  return text::to_valid_utf8(body);
}

}  // namespace quilo::ingest::web
