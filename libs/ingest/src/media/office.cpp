#include "quilo/ingest/media/office.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "quilo/base/text.hpp"
#include "quilo/base/uuid.hpp"
#include "quilo/platform/dirs.hpp"
#include "quilo/platform/file.hpp"
#include "strict_json.hpp"

namespace quilo::ingest::media {
namespace fs = std::filesystem;
namespace {
using namespace std::chrono_literals;

// LibreOffice's own program folder on Linux distributions.
constexpr const char* kLibreOfficeProgramDir = "/usr/lib/libreoffice/program";
// A PDF made of an Office file is rarely more than tens of megabytes.
constexpr std::uint64_t kMaxPdf = std::uint64_t{1} << 30;

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  auto status = fs::status(p, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  auto perms = status.permissions();
  return (perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
         fs::perms::none;
}

[[nodiscard]] std::optional<fs::path> find_soffice() {
  if (auto path = platform::env_var("PATH")) {
    std::string_view dirs = *path;
    while (true) {
      std::size_t colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      if (!dir.empty() && is_executable_file(fs::path(dir) / "soffice")) return fs::path(dir) / "soffice";
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  fs::path own = fs::path(kLibreOfficeProgramDir) / "soffice";
  if (is_executable_file(own)) return own;
  return std::nullopt;
}

// A file address for LibreOffice's -env: option: every byte but the unreserved ones and "/"
// percent-encoded.
std::string file_url(const fs::path& path) {
  std::string url = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
      url += static_cast<char>(c);
    else url += fmt::format("%{:02X}", c);
  }
  return url;
}

bool looks_like_pdf(std::string_view bytes) {
  return bytes.substr(0, 1024).find("%PDF-") != std::string_view::npos;
}

[[nodiscard]] std::optional<std::string> read_pdf(const fs::path& path) {
  auto bytes = platform::read_regular_file(path, kMaxPdf);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// The last line of a program's error output that says something.
std::string last_line(std::string_view text) {
  std::string_view last;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text::trim_white_space(text.substr(0, end));
    if (!line.empty()) last = line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::string(last);
}

// Removes a folder and everything in it when it goes out of scope.
struct RemoveTree {
  fs::path path;
  ~RemoveTree() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

std::string trim_ascii_lower(std::string_view value) {
  std::string out(text::trim_white_space(value));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string service_message(std::uint16_t status, std::string_view body) {
  auto error = read_error_body(body);
  std::string code = error ? error->code : std::string();
  if (code == "too_large") return "the file is too large for the conversion service";
  if (code == "unsupported") return "the conversion service can't read this file";
  if (code == "rate_limited") return "the conversion service is busy; try again later";
  if (code == "conversion_failed") return "the conversion service couldn't convert the file";
  if (!code.empty()) return fmt::format("the conversion service failed ({})", code);
  return fmt::format("the conversion service answered HTTP {}", status);
}

}  // namespace

OfficeKind office_kind(std::string_view extension) {
  for (std::string_view e : {"ppt", "pps", "odp", "pptx", "ppsx"})
    if (extension == e) return OfficeKind::Presentation;
  for (std::string_view e : {"doc", "odt", "rtf", "docx"})
    if (extension == e) return OfficeKind::Document;
  return OfficeKind::Other;
}

LibreOfficeConverter::LibreOfficeConverter(std::optional<fs::path> program) : given_(std::move(program)) {}

std::optional<fs::path> LibreOfficeConverter::program() const {
  std::call_once(searched_, [&] {
    found_ = given_ ? (is_executable_file(*given_) ? given_ : std::nullopt) : find_soffice();
  });
  return found_;
}

bool LibreOfficeConverter::is_installed() const { return program().has_value(); }

Cancellable<fs::path> LibreOfficeConverter::convert(const fs::path& input, const fs::path& output_dir,
                                                    std::chrono::nanoseconds limit,
                                                    const ProgressFn& progress,
                                                    const CancelProbe& cancelled) const {
  auto soffice = program();
  if (!soffice) return std::unexpected(core::CoreError::not_found("it isn't installed"));
  std::error_code ec;
  fs::create_directories(output_dir, ec);
  if (ec) return std::unexpected(core::CoreError::from_io(ec));
  // A profile of its own: LibreOffice refuses to start twice on one profile, and a first
  // start with a fresh one leaves no trace in the user's.
  RemoveTree profile{fs::temp_directory_path(ec) / ("quilo-libreoffice-" + base::new_uuid_v7())};
  if (progress) progress(0.0f);
  auto run = run_external_program(*soffice,
                                  {"--headless", "--invisible", "--nologo", "--norestore", "--nolockcheck",
                                   "--nodefault", "-env:UserInstallation=" + file_url(profile.path),
                                   "--convert-to", "pdf", "--outdir", output_dir.string(), input.string()},
                                  cancelled, limit);
  if (!run) {
    if (run.error().kind == core::CoreErrorKind::Invalid && run.error().text == kProgramTimeoutMessage)
      return std::unexpected(core::CoreError::invalid(fmt::format(
          "it took longer than {} s", std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
    return std::unexpected(std::move(run).error());
  }
  if (!*run) return std::optional<fs::path>();
  // LibreOffice ends with success whether or not it made the file: the file decides.
  fs::path pdf = output_dir / (input.stem().string() + ".pdf");
  auto head = platform::read_regular_file(pdf, kMaxPdf);
  if (!head || !looks_like_pdf(std::string_view(reinterpret_cast<const char*>(head->data()), head->size()))) {
    std::string detail = last_line((*run)->stderr_text);
    return std::unexpected(
        core::CoreError::invalid(detail.empty() ? "it made no PDF" : "it made no PDF (" + detail + ")"));
  }
  if (progress) progress(1.0f);
  return std::optional<fs::path>(std::move(pdf));
}

Cancellable<fs::path> OfficeAppConverter::convert(const fs::path&, const fs::path&, std::chrono::nanoseconds,
                                                  const ProgressFn&, const CancelProbe&) const {
  return std::unexpected(core::CoreError::not_found("it needs Windows, so it can't run on this computer"));
}

LocalConverters office_converters() {
  return {std::make_shared<LibreOfficeConverter>(),
          std::make_shared<OfficeAppConverter>("Microsoft PowerPoint", "PowerPoint.Application",
                                               OfficeKind::Presentation),
          std::make_shared<OfficeAppConverter>("Microsoft Word", "Word.Application", OfficeKind::Document)};
}

LocalConverters local_pdf_converter() { return {std::make_shared<LibreOfficeConverter>()}; }

std::optional<ConversionService> conversion_service(std::string_view base_url, std::string_view install_id) {
  std::string_view base = text::trim_white_space(base_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.empty()) return std::nullopt;
  net::ClientSettings settings;
  settings.total_timeout = std::chrono::seconds(180);
  return ConversionService{std::string(base), trim_ascii_lower(install_id), net::Client(settings)};
}

std::expected<ErrorBody, std::string> read_error_body(std::string_view body) {
  auto doc = detail::parse_strict(body);
  if (!doc) return std::unexpected(doc.error());
  auto fields = detail::Fields::of(*doc, "the error reply");
  if (!fields) return std::unexpected(fields.error());
  auto code = fields->text("code");
  if (!code) return std::unexpected(code.error());
  return ErrorBody{code->value_or("")};
}

std::expected<std::optional<std::string>, std::string> convert_via_server(const ConversionService& service,
                                                                          const fs::path& file,
                                                                          std::string_view file_name,
                                                                          const CancelProbe& cancelled) {
  net::Request request;
  request.method = "POST";
  request.url = service.base_url + "/v1/convert";
  request.headers.set("X-File-Name", file_name);
  request.headers.set("X-Install-Id", service.install_id);
  request.body = net::FileBody{file, "application/octet-stream"};
  request.body_limit = [](std::optional<std::string_view>) { return kMaxPdf; };
  request.cancelled = cancelled;
  auto reply = service.client.send(request);
  if (!reply) {
    if (reply.error().kind == net::NetErrorKind::Cancelled) return std::optional<std::string>();
    return std::unexpected("couldn't reach the conversion service: " + reply.error().display());
  }
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(service_message(reply->status, reply->body));
  if (!looks_like_pdf(reply->body))
    return std::unexpected(std::string("the conversion service sent something that isn't a PDF"));
  return std::optional<std::string>(std::move(reply->body));
}

OfficeConvertMode office_convert_mode(std::optional<std::string_view> value) {
  if (!value || !text::is_valid_utf8(*value)) return OfficeConvertMode::ServerOnly;
  std::string mode = trim_ascii_lower(*value);
  if (mode == "auto") return OfficeConvertMode::Auto;
  if (mode == "local") return OfficeConvertMode::LocalOnly;
  return OfficeConvertMode::ServerOnly;
}

OfficeConverter::OfficeConverter(LocalConverters converters, std::optional<ConversionService> server,
                                 OfficeConvertMode mode, std::chrono::nanoseconds attempt_limit)
    : converters_(std::move(converters)),
      server_(std::move(server)),
      mode_(mode),
      attempt_limit_(attempt_limit) {}

std::optional<std::string> OfficeConverter::last_working(OfficeKind kind) const {
  std::lock_guard lock(mutex_);
  auto it = last_working_.find(kind);
  if (it == last_working_.end()) return std::nullopt;
  return it->second;
}

void OfficeConverter::remember(OfficeKind kind, std::string name) const {
  std::lock_guard lock(mutex_);
  last_working_[kind] = std::move(name);
}

std::shared_ptr<const OfficeConverter> office_converter_from_env(std::optional<ConversionService> server) {
  auto value = platform::env_var("QUILO_OFFICE_CONVERT");
  return std::make_shared<const OfficeConverter>(
      office_converters(), std::move(server),
      office_convert_mode(value ? std::optional<std::string_view>(*value) : std::nullopt));
}

std::string ConversionFailure::display() const {
  if (cancelled) return "cancelled";
  if (messages.empty()) return "no converter is available";
  std::string joined;
  for (const auto& m : messages) joined += (joined.empty() ? "" : "; ") + m;
  return joined;
}

std::expected<std::string, ConversionFailure> convert_office_to_pdf(const OfficeConverter& converter,
                                                                    std::string_view extension,
                                                                    std::string_view bytes,
                                                                    const CancelProbe& cancelled) {
  ConversionFailure failure;
  const OfficeKind kind = office_kind(extension);
  if (kind == OfficeKind::Other) return std::unexpected(failure);

  std::error_code ec;
  RemoveTree work{fs::temp_directory_path(ec) / ("quilo-office-" + base::new_uuid_v7())};
  const std::string input_name = "document." + std::string(extension);
  const fs::path input = work.path / input_name;
  fs::create_directories(work.path, ec);
  if (ec) {
    failure.messages.push_back("the conversion's folder: " + ec.message());
    return std::unexpected(failure);
  }
  if (auto file = platform::File::open(input, platform::File::Mode::CreateNew);
      !file || !file->write_all(bytes) || !file->close()) {
    failure.messages.push_back("the conversion's folder: could not write the document");
    return std::unexpected(failure);
  }

  if (converter.mode() != OfficeConvertMode::ServerOnly) {
    LocalConverters candidates;
    for (const auto& c : converter.converters())
      if (c->handles(kind) && c->is_installed()) candidates.push_back(c);
    if (auto remembered = converter.last_working(kind)) {
      auto it = std::find_if(candidates.begin(), candidates.end(),
                             [&](const auto& c) { return c->name() == *remembered; });
      if (it != candidates.end()) std::rotate(candidates.begin(), it, it + 1);
    }
    for (const auto& c : candidates) {
      if (cancelled && cancelled()) {
        failure.cancelled = true;
        return std::unexpected(failure);
      }
      auto pdf = c->convert(input, work.path / "out", converter.attempt_limit(), {}, cancelled);
      if (pdf && !*pdf) {
        failure.cancelled = true;
        return std::unexpected(failure);
      }
      if (pdf) {
        if (auto content = read_pdf(**pdf)) {
          converter.remember(kind, c->name());
          return std::move(*content);
        }
        failure.messages.push_back(c->name() + ": its PDF could not be read");
        continue;
      }
      const core::CoreError& e = pdf.error();
      failure.messages.push_back(c->name() + ": " +
                                 (e.kind == core::CoreErrorKind::Io ? e.display() : e.text));
    }
    if (converter.mode() == OfficeConvertMode::LocalOnly) return std::unexpected(failure);
  }

  if (converter.server()) {
    auto pdf = convert_via_server(*converter.server(), input, input_name, cancelled);
    if (pdf && *pdf) return std::move(**pdf);
    if (pdf) failure.cancelled = true;
    else failure.messages.push_back(pdf.error());
  }
  return std::unexpected(failure);
}

}  // namespace quilo::ingest::media
