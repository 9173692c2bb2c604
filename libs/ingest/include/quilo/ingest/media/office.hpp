#pragma once
// Office files to PDF: the local converters (LibreOffice; Word and PowerPoint, which need
// Windows), the maker's conversion service, and the converter set that tries them in order.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/ingest/media/audio.hpp"
#include "quilo/ingest/media/program.hpp"
#include "quilo/net/client.hpp"

namespace quilo::ingest::media {

// The kind of an Office file by its lower-case extension.
enum class OfficeKind : std::uint8_t { Presentation = 0, Document = 1, Other = 2 };
// ppt, pps, odp, pptx, ppsx: Presentation; doc, odt, rtf, docx: Document; else Other.
OfficeKind office_kind(std::string_view extension);

// One program on this computer that makes PDFs of Office files.
class LocalOfficeConverter {
 public:
  virtual ~LocalOfficeConverter() = default;
  // Its name; the converter set remembers a converter that worked by it.
  virtual std::string name() const = 0;
  virtual bool handles(OfficeKind kind) const = 0;
  // Whether it can run here: worked out on the first question, then kept.
  virtual bool is_installed() const = 0;
  // Makes a PDF of `input` in `output_dir` within `limit`; the PDF's path. An error's text
  // says what went wrong, after the converter's name ("it made no PDF"); an empty result
  // means cancelled.
  virtual Cancellable<std::filesystem::path> convert(const std::filesystem::path& input,
                                                     const std::filesystem::path& output_dir,
                                                     std::chrono::nanoseconds limit,
                                                     const ProgressFn& progress,
                                                     const CancelProbe& cancelled) const = 0;
};

// LibreOffice without a user interface: `soffice --headless --convert-to pdf`, with a fresh
// profile folder for every run (so runs never share or lock one). Takes every kind.
class LibreOfficeConverter final : public LocalOfficeConverter {
 public:
  // The program is looked for on the first question: "soffice" in PATH, then LibreOffice's
  // own program folder. `program` replaces the search.
  explicit LibreOfficeConverter(std::optional<std::filesystem::path> program = std::nullopt);
  std::string name() const override { return "LibreOffice"; }
  bool handles(OfficeKind) const override { return true; }
  bool is_installed() const override;
  // The program found, if any.
  [[nodiscard]] std::optional<std::filesystem::path> program() const;
  Cancellable<std::filesystem::path> convert(const std::filesystem::path& input,
                                             const std::filesystem::path& output_dir,
                                             std::chrono::nanoseconds limit, const ProgressFn& progress,
                                             const CancelProbe& cancelled) const override;

 private:
  std::optional<std::filesystem::path> given_;
  mutable std::once_flag searched_;
  mutable std::optional<std::filesystem::path> found_;
};

// A Microsoft Office application driven by automation. Automation exists only on Windows:
// here it is never installed, and a conversion says so.
class OfficeAppConverter final : public LocalOfficeConverter {
 public:
  OfficeAppConverter(std::string name, std::string prog_id, OfficeKind kind)
      : name_(std::move(name)), prog_id_(std::move(prog_id)), kind_(kind) {}
  std::string name() const override { return name_; }
  const std::string& prog_id() const { return prog_id_; }
  bool handles(OfficeKind kind) const override { return kind == kind_; }
  bool is_installed() const override { return false; }
  Cancellable<std::filesystem::path> convert(const std::filesystem::path& input,
                                             const std::filesystem::path& output_dir,
                                             std::chrono::nanoseconds limit, const ProgressFn& progress,
                                             const CancelProbe& cancelled) const override;

 private:
  std::string name_;
  std::string prog_id_;
  OfficeKind kind_;
};

using LocalConverters = std::vector<std::shared_ptr<const LocalOfficeConverter>>;

// LibreOffice, Microsoft PowerPoint (presentations), Microsoft Word (documents), in that
// order. Builds them only: nothing is searched or started.
LocalConverters office_converters();
// The converters for the application's own documents: LibreOffice alone.
LocalConverters local_pdf_converter();

// The maker's conversion service.
struct ConversionService {
  std::string base_url;    // without trailing "/"
  std::string install_id;  // lower case
  net::Client client;
};
// The service at `base_url` (trimmed of white space and trailing "/"), with a client whose
// requests take at most 180 s; none for an empty address.
[[nodiscard]] std::optional<ConversionService> conversion_service(std::string_view base_url,
                                                                  std::string_view install_id);

// The service's explanation of a failed request.
struct ErrorBody {
  std::string code;
};
// Fails (with the reader's message) on anything but an object whose `code`, when present
// once, is a text.
[[nodiscard]] std::expected<ErrorBody, std::string> read_error_body(std::string_view body);

// Sends the file to the service ("/v1/convert", with X-File-Name and X-Install-Id) and gives
// the PDF's bytes, or a sentence; an empty result means cancelled.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> convert_via_server(
    const ConversionService& service, const std::filesystem::path& file, std::string_view file_name,
    const CancelProbe& cancelled);

enum class OfficeConvertMode : std::uint8_t { Auto, LocalOnly, ServerOnly };
// "auto" and "local" (trimmed, ASCII case ignored) choose the first two; anything else, or
// nothing, the service only.
OfficeConvertMode office_convert_mode(std::optional<std::string_view> value);

// The converter set every Office conversion uses; shared, one per process.
class OfficeConverter {
 public:
  OfficeConverter(LocalConverters converters, std::optional<ConversionService> server, OfficeConvertMode mode,
                  std::chrono::nanoseconds attempt_limit = std::chrono::seconds(90));

  const LocalConverters& converters() const { return converters_; }
  const std::optional<ConversionService>& server() const { return server_; }
  OfficeConvertMode mode() const { return mode_; }
  std::chrono::nanoseconds attempt_limit() const { return attempt_limit_; }
  // The converter that last worked for the kind.
  [[nodiscard]] std::optional<std::string> last_working(OfficeKind kind) const;
  void remember(OfficeKind kind, std::string name) const;

 private:
  LocalConverters converters_;
  std::optional<ConversionService> server_;
  OfficeConvertMode mode_;
  std::chrono::nanoseconds attempt_limit_;
  mutable std::mutex mutex_;
  mutable std::map<OfficeKind, std::string> last_working_;
};

// The converter set with the three local converters and the mode from QUILO_OFFICE_CONVERT,
// read now only.
std::shared_ptr<const OfficeConverter> office_converter_from_env(std::optional<ConversionService> server);

// Why no PDF came: each converter tried with its message, or a cancellation.
struct ConversionFailure {
  std::vector<std::string> messages;
  bool cancelled = false;
  // "cancelled", the messages joined with "; ", or "no converter is available".
  std::string display() const;
};

// A PDF of an Office file given as its lower-case extension and its bytes: the local
// converters that take its kind and are installed (the one that last worked first), then the
// service, as the mode allows. The work happens in a temporary folder of its own, removed
// afterwards. Blocks until done.
[[nodiscard]] std::expected<std::string, ConversionFailure> convert_office_to_pdf(
    const OfficeConverter& converter, std::string_view extension, std::string_view bytes,
    const CancelProbe& cancelled);

}  // namespace quilo::ingest::media
