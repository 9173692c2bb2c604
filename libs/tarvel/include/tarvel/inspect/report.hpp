#pragma once
// The document inspector: what a PDF holds beyond its pages (information, outline,
// annotations and links, actions, form fields, layers, fonts, attachments, transitions),
// read within fixed limits whatever the file holds. Inspection never runs a script and
// never follows an action: both are only described.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tarvel/object.hpp"

namespace tarvel {

using Rect4 = std::array<float, 4>;  // left, bottom, right, top
using Rgb = std::array<float, 3>;
using Quad = std::array<float, 8>;

struct PageEntry {
  std::string label;
  Rect4 box{};                  // crop box clipped to the media box, points
  std::array<float, 2> size{};  // display width and height, points
  std::uint16_t rotation = 0;   // 0, 90, 180 or 270, clockwise
};

struct DestinationView {
  enum class Kind : std::uint8_t { XYZ, Fit, FitH, FitV, FitR, Unspecified };
  Kind kind = Kind::Unspecified;
  // XYZ: left, top, zoom; FitH: top; FitV: left; FitR: all four edges.
  std::optional<float> left, bottom, right, top, zoom;
  friend bool operator==(const DestinationView&, const DestinationView&) = default;
};

struct Destination {
  std::uint64_t page = 0;
  DestinationView view;
  friend bool operator==(const Destination&, const Destination&) = default;
};

struct OcgStateEntry {
  enum class State : std::uint8_t { On, Off, Toggle };
  State state = State::On;
  std::uint32_t object_number = 0;
  std::uint16_t generation = 0;
  friend bool operator==(const OcgStateEntry&, const OcgStateEntry&) = default;
};

struct ExplicitRemoteDestination {
  std::int64_t page = 0;
  DestinationView view;
  friend bool operator==(const ExplicitRemoteDestination&, const ExplicitRemoteDestination&) = default;
};
struct NamedRemoteDestination {
  std::string name;
  friend bool operator==(const NamedRemoteDestination&, const NamedRemoteDestination&) = default;
};
using RemoteDestination = std::variant<std::monostate, ExplicitRemoteDestination, NamedRemoteDestination>;

struct GoToAction {
  Destination destination;
  friend bool operator==(const GoToAction&, const GoToAction&) = default;
};
struct UriAction {
  std::string uri;
  friend bool operator==(const UriAction&, const UriAction&) = default;
};
struct JavaScriptAction {
  std::string source;
  friend bool operator==(const JavaScriptAction&, const JavaScriptAction&) = default;
};
struct SetOcgStateAction {
  std::vector<OcgStateEntry> entries;
  bool preserve_rb = true;
  friend bool operator==(const SetOcgStateAction&, const SetOcgStateAction&) = default;
};
// A go-to into another file, or a launch of another PDF file (launch: destination none).
struct RemoteAction {
  std::string file;
  RemoteDestination destination;
  std::optional<bool> new_window;
  bool launch = false;
  friend bool operator==(const RemoteAction&, const RemoteAction&) = default;
};
struct OtherAction {
  std::string type;
  friend bool operator==(const OtherAction&, const OtherAction&) = default;
};
using ActionInfo =
    std::variant<GoToAction, UriAction, JavaScriptAction, SetOcgStateAction, RemoteAction, OtherAction>;

struct OutlineItem {
  std::string title;
  std::optional<Destination> destination;
  std::optional<ActionInfo> action;
  std::optional<Rgb> color;
  bool open = false;
  bool italic = false;
  bool bold = false;
  std::vector<OutlineItem> children;
};

struct PopupInfo {
  Rect4 rect{};
  bool open = false;
};

struct AnnotationInfo {
  std::string subtype;
  std::uint64_t page = 0;
  std::uint64_t index = 0;
  Rect4 rect{};
  std::optional<std::string> author, contents, modified, name;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> reply_to;
  std::optional<std::string> reply_to_name;
  bool group_reply = false;
  std::optional<std::string> state, intent;
  std::optional<Rgb> color;
  std::vector<Quad> quad_points;
  std::vector<std::array<float, 2>> vertices;
  std::optional<Rect4> text_box;
  std::optional<PopupInfo> popup;
  bool locked = false;
  bool no_rotate = false;
  bool fill_sign = false;
};

struct LinkInfo {
  std::vector<Quad> quad_points;
  ActionInfo target;
  std::uint64_t page = 0;
  std::uint64_t index = 0;
  Rect4 rect{};
};

struct FormFieldInfo {
  std::string full_name;
  // 0 text, 1 check box, 2 radio button, 3 push button, 4 combo box, 5 list box,
  // 6 signature, 7 other
  std::uint8_t kind = 7;
  std::optional<std::string> value;
  std::optional<std::string> alternate_name;
  std::optional<std::uint64_t> page;
  std::optional<Rect4> rect;
  bool has_actions = false;
};

struct LayerInfo {
  std::string name;
  std::uint32_t object_number = 0;
  std::uint16_t generation = 0;
  bool visible = true;
  bool default_visible = true;
};

struct LayerOrderItem {
  // A layer (index into the report's layers) or a label.
  std::variant<std::uint64_t, std::string> item;
  std::uint64_t depth = 0;
};

struct FontInfo {
  std::string name;
  std::string subtype;
  std::optional<std::string> encoding;
  std::optional<std::string> substitute;
  std::optional<std::string> substitution_reason;
  bool embedded = false;
  bool subset = false;
};

struct AnnotationOrigin {
  std::uint64_t page = 0;
  std::uint64_t index = 0;
  friend bool operator==(const AnnotationOrigin&, const AnnotationOrigin&) = default;
};

struct AttachmentInfo {
  std::optional<std::uint64_t> size;
  std::string file_name;
  std::optional<std::string> description;
  std::variant<std::string, AnnotationOrigin> origin;  // name-tree key, or the annotation
  bool has_description_key = false;
};

struct PortfolioInfo {
  enum class View : std::uint8_t { Details, Tile, Hidden, Custom };
  std::optional<std::uint64_t> initial;
  View view = View::Details;
};

enum class TransitionStyle : std::uint8_t {
  Split,
  Blinds,
  Box,
  Wipe,
  Dissolve,
  Glitter,
  R,
  Fly,
  Push,
  Cover,
  Uncover,
  Fade
};

struct TransitionInfo {
  std::uint64_t page = 0;
  std::optional<float> duration;
  std::optional<TransitionStyle> style;
  float transition_duration = 1.0f;
  bool horizontal = true;
  bool inward = true;
  std::optional<std::uint16_t> direction;  // none when /Di is the name None
  float scale = 1.0f;
  bool opaque = false;
};

struct InspectionReport {
  std::string pdf_version;
  std::vector<PageEntry> pages;
  std::vector<std::string> notes;
  std::optional<std::string> title, author, subject, keywords, creator, producer;
  std::vector<std::pair<std::string, std::string>> custom_info;
  bool encrypted = false;
  bool tagged = false;
  std::optional<std::string> base_uri;
  std::optional<Destination> open_action;
  bool has_javascript = false;
  std::vector<OutlineItem> outline;
  bool outline_truncated = false;
  std::vector<AnnotationInfo> annotations;
  std::vector<LinkInfo> links;
  std::vector<FormFieldInfo> form_fields;
  std::optional<bool> xfa_dynamic;
  std::vector<LayerInfo> layers;
  std::vector<std::vector<ObjectId>> radio_groups;
  std::vector<LayerOrderItem> layer_order;
  std::vector<FontInfo> fonts;
  std::vector<AttachmentInfo> attachments;
  std::optional<PortfolioInfo> portfolio;
  std::vector<TransitionInfo> transitions;
};

class InspectError {
 public:
  enum class Kind : std::uint8_t { Unreadable, NeedsPassword, WrongPassword, Other };

  static InspectError unreadable(std::string message) { return {Kind::Unreadable, std::move(message)}; }
  static InspectError needs_password() { return {Kind::NeedsPassword, {}}; }
  static InspectError wrong_password() { return {Kind::WrongPassword, {}}; }
  static InspectError other(std::string message) { return {Kind::Other, std::move(message)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // What the viewer shows.
  std::string text() const;

 private:
  InspectError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// Inspects the whole file held in `bytes`. Runs on the caller's thread; never supplies a
// password.
[[nodiscard]] std::expected<InspectionReport, InspectError> inspect_document(SharedBytes bytes);

// The report as JSON text (member names are the report's field names).
std::string inspection_report_json(const InspectionReport& report, int indent = 2);

}  // namespace tarvel
