#pragma once
// The small readers every inspection section shares, the tree walkers, and the sections
// themselves. Internal to the inspector; public for its tests.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarvel/inspect/report.hpp"
#include "tarvel/inspect/source.hpp"

namespace tarvel::inspect {

inline constexpr std::uint64_t kContentBudget = 16777216;

// ---- text ----
// A PDF text string to UTF-8 (UTF-16BE after FE FF, UTF-8 after EF BB BF, else PDFDocEncoding).
std::string decode_text(std::string_view bytes);
// Bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Removes Unicode white space at both ends.
std::string_view trim_white(std::string_view text);
std::string_view trim_nul(std::string_view text);
// The runs of valid UTF-8 text between Unicode white space.
std::vector<std::string_view> split_white(std::string_view text);
void charge(std::uint64_t& budget, std::uint64_t n);

// ---- values ----
struct BudgetExhausted {};
using BudgetedText = std::variant<std::monostate, std::string, BudgetExhausted>;

[[nodiscard]] std::optional<std::string> object_text(const Object& object);
[[nodiscard]] std::optional<std::string> text_value(InspectContext& ctx, const Dictionary& dict,
                                                    std::string_view key);
BudgetedText text_value_budgeted(InspectContext& ctx, const Dictionary& dict, std::string_view key,
                                 std::uint64_t& budget);
// The text of a budgeted read, absent and exhausted alike giving nothing.
[[nodiscard]] std::optional<std::string> budgeted_text(BudgetedText value);
[[nodiscard]] std::optional<std::string> decode_budgeted(std::string_view bytes, std::uint64_t& budget);
[[nodiscard]] std::optional<std::string> name_value(InspectContext& ctx, const Dictionary& dict,
                                                    std::string_view key);
// The finite number under the key (an integer or a finite real), or nothing.
[[nodiscard]] std::optional<float> finite_number(InspectContext& ctx, const Dictionary& dict,
                                                 std::string_view key);
// An integer or a real read directly (references are not followed), as a 32-bit float.
[[nodiscard]] std::optional<float> number_of(const Object& object);
// A colour component: a number that is not NaN (a NaN is read like any unreadable component).
[[nodiscard]] std::optional<float> color_component(const Object& object);
Rect4 rect_of(const Object* object);
[[nodiscard]] std::optional<std::uint64_t> page_index_of(InspectContext& ctx, const Object& object);
[[nodiscard]] std::optional<Destination> resolve_destination(InspectContext& ctx, const Object& object,
                                                             unsigned depth);
DestinationView view_from(const std::optional<std::string>& name,
                          const std::array<std::optional<float>, 4>& params);
std::vector<std::pair<std::string, std::string>> custom_info_entries(InspectContext& ctx,
                                                                     const Dictionary& info,
                                                                     std::size_t limit);
void collect_named_destinations(InspectContext& ctx, const Resolved& node, unsigned depth, PtrSet& visited,
                                std::uint64_t& budget);
struct NameTreeEntry {
  std::string key;
  Object value;
};
void collect_name_tree(InspectContext& ctx, const Resolved& node, PtrSet& visited, unsigned depth,
                       std::uint64_t& budget, std::vector<NameTreeEntry>& out);
void collect_layer_order(InspectContext& ctx, std::span<const Object> items, std::uint64_t depth,
                         const RefMap<std::uint64_t>& layers, RefSet& visited, RefMap<std::string>& cache,
                         std::vector<LayerOrderItem>& out);
[[nodiscard]] std::optional<std::string> xml_path_text(std::string_view text,
                                                       const std::vector<std::string_view>& path);

// ---- actions ----
[[nodiscard]] std::optional<std::string> budgeted_lossy_text(std::string_view bytes, std::uint64_t& budget);
[[nodiscard]] std::optional<ActionInfo> inspect_action(InspectContext& ctx, const Dictionary& action,
                                                       std::uint64_t& budget);
[[nodiscard]] std::optional<std::string> file_spec_name(InspectContext& ctx, const Dictionary& dict);
[[nodiscard]] std::optional<bool> read_new_window(InspectContext& ctx, const Dictionary& dict);

// ---- form fields ----
struct FieldInheritance {
  std::optional<std::string> full_name;
  std::optional<std::string> field_type;
  std::optional<std::uint32_t> flags;
};
// A /Kids array as the field walker reads it, kept because many fields may share one.
struct FieldKids {
  std::vector<std::size_t> fields;                          // positions of the child fields
  std::vector<std::size_t> widgets;                         // positions of the widget annotations
  bool fields_walked = false;                               // every child field was walked or met before
  std::optional<std::optional<std::uint64_t>> widget_page;  // of the first widget listed on a page
  std::optional<bool> widget_action;                        // some widget has an action
};
struct FieldWalkState {
  RefSet visited;
  PtrSet visited_direct;  // field dictionaries stored directly in a shared /Kids array
  std::vector<ObjectId> ancestors;
  std::unordered_map<const void*, FieldKids, SeededHash> kids;
  // What was already read of objects that many fields may share, so each is read once:
  // whether an /A or /AA value holds an action; the positions of the names and strings of
  // a /V array; and, while no skipped field had an action below it, the smallest depth at
  // which a field reference or a /Kids array was examined without finding one.
  std::unordered_map<const void*, bool, SeededHash> holds_action;
  std::unordered_map<const void*, std::vector<std::size_t>, SeededHash> value_texts;
  RefMap<unsigned> action_free_fields;
  std::unordered_map<const void*, unsigned, SeededHash> action_free_kids;
};
void walk_field(InspectContext& ctx, const Object& node, const FieldInheritance& inherited,
                std::vector<FormFieldInfo>& out, FieldWalkState& state, unsigned depth);
bool has_action(InspectContext& ctx, const Dictionary& dict, FieldWalkState& state);
// From a widget annotation up its /Parent chain to the field tree's root.
[[nodiscard]] std::optional<ObjectId> find_field_root(DocumentSource& source, ObjectId widget,
                                                      const RefSet& inspected);

// The size of a file specification's embedded file: /Params /Size, else the stored length.
[[nodiscard]] std::optional<std::uint64_t> attachment_size(DocumentSource& source, const Resolved& spec);

// ---- sections, in the order the structure inspection runs them ----
void read_document_info(InspectContext& ctx, InspectionReport& report);
void read_mark_info(InspectContext& ctx, const Dictionary& catalog, InspectionReport& report);
void read_page_labels(InspectContext& ctx, const Dictionary& catalog, InspectionReport& report);
void read_base_uri(InspectContext& ctx, const Dictionary& catalog, InspectionReport& report);
void read_outline(InspectContext& ctx, const Dictionary& catalog, InspectionReport& report,
                  std::uint64_t& content_budget);
void inspect_annotations(InspectContext& ctx, InspectionReport& report, std::uint64_t& content_budget);
void read_transitions(InspectContext& ctx, InspectionReport& report);
void inspect_form_entry(InspectContext& ctx, const Dictionary& catalog, InspectionReport& report);
void read_optional_content(InspectContext& ctx, const Dictionary& catalog, InspectionReport& report);
void collect_fonts(InspectContext& ctx, InspectionReport& report);
void read_embedded_files(InspectContext& ctx, const Dictionary& catalog, InspectionReport& report,
                         std::uint64_t& content_budget);
void read_portfolio(InspectContext& ctx, const Dictionary& catalog, InspectionReport& report);
void read_open_action(InspectContext& ctx, const Dictionary& catalog, InspectionReport& report);
void inspect_structure(InspectContext& ctx, InspectionReport& report);

// A relative link URI joined to the document's base URI, when the join applies.
[[nodiscard]] std::optional<std::string> join_uri(std::string_view base, std::string_view relative);

}  // namespace tarvel::inspect
