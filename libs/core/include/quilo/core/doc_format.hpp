#pragma once
// A document format asked for on an open Word draft: fonts and sizes, spacing, alignment,
// indent, margins, page size and the sizes of pictures and tables. Unset fields leave that
// setting of the document as it is. Validation bounds, rounds and normalises every field;
// applying turns a valid format into a short description and the event that carries it
// to the interface. Nothing here touches the document itself.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/base/json.hpp"
#include "quilo/core/error.hpp"

namespace quilo::core {

// Inches.
struct Margins {
  std::optional<double> top;
  std::optional<double> right;
  std::optional<double> bottom;
  std::optional<double> left;
  friend bool operator==(const Margins&, const Margins&) = default;
};

// One sizing of pictures ("image") or tables ("table").
struct ObjectSize {
  std::string kind;
  std::vector<std::uint32_t> which;  // numbered from 1 in document order; empty: all of that kind
  std::optional<double> scale;
  std::optional<double> width_in;
  std::optional<double> width_percent;
  std::optional<std::vector<double>> column_widths_percent;
  friend bool operator==(const ObjectSize&, const ObjectSize&) = default;
};

struct DocFormat {
  std::optional<std::string> body_font;
  std::optional<std::string> heading_font;
  std::optional<double> font_size_pt;
  std::optional<std::vector<double>> heading_sizes_pt;  // levels 1, 2, 3
  std::optional<double> line_spacing;                   // a multiple of single spacing
  std::optional<double> space_before_pt;
  std::optional<double> space_after_pt;
  std::optional<std::string> alignment;  // "left", "justify", "center", "right"
  std::optional<double> first_line_indent_in;
  std::optional<Margins> margins_in;
  std::optional<std::string> page_size;  // "letter", "a4"
  std::optional<std::vector<ObjectSize>> objects;

  // The format with every set field checked, rounded and normalised, or Invalid with the
  // message of the first failing field.
  [[nodiscard]] Result<DocFormat> validate() const;
  // No field is set.
  bool is_empty() const noexcept;

  friend bool operator==(const DocFormat&, const DocFormat&) = default;
};

// The JSON form: set fields only (an empty `which` left out), in declaration order.
Json doc_format_to_json(const DocFormat& format);
// Every member optional (absent or null: unset), other members ignored; a member of the
// wrong type fails with the reader's sentence.
[[nodiscard]] std::expected<DocFormat, std::string> doc_format_from_json(const JsonValue& value);

// The number with exactly two decimals (ties to even), trailing zeros and point dropped.
std::string compact_number(double value);

// The "format" event: what reaches the interface and, through it, the open document.
struct FormatEvent {
  std::string draft_id;
  DocFormat format;
  std::string summary;  // the description
};
Json format_event_to_json(const FormatEvent& event);

// What the formatting and sizing operations answer.
struct AppliedFormat {
  FormatEvent event;
  std::string summary_line;  // "{prefix}: {description}"
  std::string result;  // for the model: {"format":"{description}","status":"applied; the user can undo it"}
};

// The description of a validated format and the result of applying it; cannot fail.
std::string describe_doc_format(const DocFormat& format);
AppliedFormat apply_document_format(std::string_view draft_id, const DocFormat& format,
                                    std::string_view prefix);

}  // namespace quilo::core
