// Document formats: validation, description, JSON and the applied result.

#include "quilo/core/doc_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quilo::core {
namespace {

// The format read from JSON and validated; the error's text when either fails.
[[nodiscard]] std::expected<DocFormat, std::string> valid(std::string_view json) {
  auto read = doc_format_from_json(JsonValue::parse(json));
  if (!read) return std::unexpected("read: " + read.error());
  auto checked = read->validate();
  if (!checked) return std::unexpected(checked.error().text);
  return *checked;
}

std::string described(std::string_view json) {
  auto f = valid(json);
  return f ? describe_doc_format(*f) : "error: " + f.error();
}

TEST(DocFormat, ValidationMessages) {
  struct Case {
    std::string json, message;
  };
  const Case cases[] = {
      {R"({"font_size_pt":72.01})", "font_size_pt 72.01 is outside 6 to 72"},
      {R"({"font_size_pt":80})", "font_size_pt 80 is outside 6 to 72"},
      {R"({"font_size_pt":5.999})", "font_size_pt 5.999 is outside 6 to 72"},
      {R"({"heading_sizes_pt":[18,14,12,10]})", "heading_sizes_pt has at most 3 sizes"},
      {R"({"heading_sizes_pt":[18,100]})", "heading size 100 is outside 6 to 96"},
      {R"({"line_spacing":0.5})", "line_spacing 0.5 is outside 0.8 to 4"},
      {R"({"space_before_pt":-1})", "space_before_pt -1 is outside 0 to 96"},
      {R"({"space_after_pt":97})", "space_after_pt 97 is outside 0 to 96"},
      {R"({"alignment":" Middle "})", "alignment \"middle\" isn't one of left, justify, center, right"},
      {R"({"alignment":""})", "alignment \"\" isn't one of left, justify, center, right"},
      {R"({"first_line_indent_in":3.5})", "first_line_indent_in 3.5 is outside 0 to 3"},
      {R"({"margins_in":{"top":1,"left":4.5}})", "left margin 4.5 is outside 0 to 4"},
      {R"({"page_size":"legal"})", "page_size \"legal\" isn't one of letter, a4"},
      {R"({"body_font":"Comic Sans!"})", "body_font \"Comic Sans!\" isn't a font name"},
      {R"({"heading_font":"A\"B\\C\nD"})", "heading_font \"A\\\"B\\\\C\\nD\" isn't a font name"},
      {R"({"objects":[{"kind":"image","which":[0],"scale":2}]})", "which numbers pictures or tables from 1"},
      {R"({"objects":[{"kind":"chart","width_percent":50}]})", "kind \"chart\" isn't image or table"},
      {R"({"objects":[{"kind":"image","scale":0.01}]})", "scale 0.01 is outside 0.05 to 10"},
      {R"({"objects":[{"kind":"image","scale":2,"width_in":3}]})",
       "a picture takes one of scale, width_in or width_percent"},
      {R"({"objects":[{"kind":"image"}]})", "a picture takes one of scale, width_in or width_percent"},
      {R"({"objects":[{"kind":"image","scale":2,"column_widths_percent":[1]}]})",
       "a picture takes one of scale, width_in or width_percent"},
      {R"({"objects":[{"kind":"table","scale":2}]})",
       "a table takes width_percent and/or column_widths_percent"},
      {R"({"objects":[{"kind":"table"}]})", "a table takes width_percent and/or column_widths_percent"},
      {R"({"objects":[{"kind":"table","column_widths_percent":[0,1]}]})",
       "column_widths_percent: a positive share per column"},
      {R"({"objects":[{"kind":"table","column_widths_percent":[]}]})",
       "column_widths_percent: a positive share per column"},
      {R"({"objects":[{"kind":"table","column_widths_percent":[150,60]}]})",
       "column_widths_percent: a positive share per column"},
      {R"({"objects":[{"kind":"table","column_widths_percent":[0.5]}]})",
       "column_widths_percent: a positive share per column"},
      // The first failing field in field order decides.
      {R"({"page_size":"x","font_size_pt":1})", "font_size_pt 1 is outside 6 to 72"},
  };
  for (const auto& c : cases) {
    auto f = valid(c.json);
    ASSERT_FALSE(f) << c.json;
    EXPECT_EQ(f.error(), c.message) << c.json;
  }

  std::string too_many = R"({"objects":[)";
  for (int i = 0; i < 21; ++i) too_many += std::string(i ? "," : "") + R"({"kind":"image","scale":1})";
  EXPECT_EQ(valid(too_many + "]}").error(), "at most 20 sizings at once");

  std::string columns = R"({"objects":[{"kind":"table","column_widths_percent":[)";
  for (int i = 0; i < 64; ++i) columns += std::string(i ? "," : "") + "1";
  EXPECT_EQ(valid(columns + "]}]}").error(), "column_widths_percent: a positive share per column");

  std::string which = R"({"objects":[{"kind":"image","scale":1,"which":[)";
  for (int i = 1; i <= 501; ++i) which += std::string(i > 1 ? "," : "") + std::to_string(i);
  EXPECT_EQ(valid(which + "]}]}").error(), "which numbers pictures or tables from 1");

  DocFormat nan;
  nan.line_spacing = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(nan.validate().error().display(), "invalid input: line_spacing nan is outside 0.8 to 4");
}

TEST(DocFormat, NormalisesAndDescribes) {
  struct Case {
    std::string json, description;
  };
  const Case cases[] = {
      {R"({"body_font":"Times New Roman","font_size_pt":12,"line_spacing":1.5,"page_size":"a4"})",
       "Times New Roman 12 pt \u00b7 1.5 spacing \u00b7 A4"},
      {R"({"font_size_pt":11.999})", "12 pt text"},
      {R"({"font_size_pt":72})", "72 pt text"},
      {R"({"body_font":"  Garamond  "})", "Garamond"},
      {R"({"heading_font":"Noto Sans CJK & Co._2-b","heading_sizes_pt":[18,14.5,12]})",
       "headings in Noto Sans CJK & Co._2-b \u00b7 headings 18/14.5/12 pt"},
      {R"({"line_spacing":2})", "double spacing"},
      {R"({"line_spacing":1})", "single spacing"},
      {R"({"line_spacing":1.15})", "1.15 line spacing"},
      {R"({"space_before_pt":6,"space_after_pt":0})", "6 pt before paragraphs \u00b7 0 pt after paragraphs"},
      {R"({"alignment":" Center "})", "center-aligned"},
      {R"({"alignment":"JUSTIFY"})", "justified"},
      {R"({"first_line_indent_in":0.5})", "0.5\" first-line indent"},
      {R"({"margins_in":{"left":1.25}})", "margins changed"},
      {R"({"margins_in":{"top":1,"right":1,"bottom":1,"left":1}})", "1\" margins"},
      {R"({"margins_in":{"top":1,"right":1,"bottom":1,"left":1.5}})", "margins changed"},
      {R"({"page_size":"A4"})", "A4"},
      {R"({"page_size":"Letter"})", "Letter"},
      {R"({"objects":[{"kind":"Image","which":[3,1,3],"width_percent":50}]})", "figures 1, 3 50% wide"},
      {R"({"objects":[{"kind":"image","which":[2],"scale":1.5}]})", "figure 2 1.5\u00d7"},
      {R"({"objects":[{"kind":"image","width_in":4.25}]})", "pictures 4.25\" wide"},
      {R"({"objects":[{"kind":"table","width_percent":100,"column_widths_percent":[3,7]}]})",
       "tables 100% wide, columns 30%/70%"},
      {R"({"objects":[{"kind":"table","which":[1,2],"column_widths_percent":[1,3]}]})",
       "tables 1, 2 columns 25%/75%"},
      {R"({"objects":[{"kind":"table","which":[4],"column_widths_percent":[1,1,1]}]})",
       "table 4 columns 33.33%/33.33%/33.33%"},
  };
  for (const auto& c : cases) EXPECT_EQ(described(c.json), c.description) << c.json;

  auto f = valid(R"({"alignment":" Center ","page_size":"A4","font_size_pt":11.999,
                     "objects":[{"kind":" TABLE ","which":[2,1],"column_widths_percent":[1,3]}]})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->alignment, "center");
  EXPECT_EQ(f->page_size, "a4");
  EXPECT_EQ(f->font_size_pt, 12);
  EXPECT_EQ((*f->objects)[0].kind, "table");
  EXPECT_EQ((*f->objects)[0].which, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ((*f->objects)[0].column_widths_percent, (std::vector<double>{25, 75}));
  EXPECT_EQ(f->validate().value(), *f);  // validating again changes nothing
}

TEST(DocFormat, EmptyFormats) {
  EXPECT_TRUE(DocFormat{}.is_empty());
  for (const char* json : {R"({"body_font":"   "})", R"({"heading_sizes_pt":[]})", R"({"objects":[]})",
                           R"({"margins_in":{}})", R"({"body_font":null,"unknown":1})"}) {
    auto f = valid(json);
    ASSERT_TRUE(f) << json;
    EXPECT_TRUE(f->is_empty()) << json;
  }
  EXPECT_FALSE(valid(R"({"page_size":"a4"})")->is_empty());
  // A font name of 64 characters is one; 65 are not.
  EXPECT_TRUE(valid(R"({"body_font":")" + std::string(64, 'F') + R"("})"));
  EXPECT_FALSE(valid(R"({"body_font":")" + std::string(65, 'F') + R"("})"));
}

TEST(DocFormat, CompactNumber) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {{12, "12"},   {1.5, "1.5"}, {1.15, "1.15"},    {0.125, "0.12"}, {0.375, "0.38"},
                        {100, "100"}, {0, "0"},     {33.333, "33.33"}, {2.999, "3"}};
  for (const auto& c : cases) EXPECT_EQ(compact_number(c.value), c.text) << c.value;
}

TEST(DocFormat, JsonFormAndReading) {
  auto f = valid(R"({"objects":[{"kind":"image","which":[],"scale":2}],"margins_in":{"left":1},
                     "font_size_pt":12,"body_font":"Arial"})");
  ASSERT_TRUE(f);
  EXPECT_EQ(doc_format_to_json(*f).dump(),
            R"({"body_font":"Arial","font_size_pt":12.0,"margins_in":{"left":1.0},)"
            R"("objects":[{"kind":"image","scale":2.0}]})");
  auto back = doc_format_from_json(JsonValue::parse(doc_format_to_json(*f).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *f);

  for (const char* bad : {R"({"font_size_pt":"12"})", R"({"objects":[{"which":[-1]}]})",
                          R"({"objects":[{"which":[4294967296]}]})", R"({"margins_in":[1]})", R"([])",
                          R"({"heading_sizes_pt":[12,"x"]})", R"({"objects":{}})"})
    EXPECT_FALSE(doc_format_from_json(JsonValue::parse(bad))) << bad;
}

TEST(DocFormat, ApplyDocumentFormat) {
  auto f = valid(R"({"body_font":"Times New Roman","font_size_pt":12,"page_size":"a4"})");
  ASSERT_TRUE(f);
  AppliedFormat applied = apply_document_format("draft-1", *f, "Formatted the document");
  EXPECT_EQ(applied.summary_line, "Formatted the document: Times New Roman 12 pt \u00b7 A4");
  EXPECT_EQ(applied.result,
            "{\"format\":\"Times New Roman 12 pt \u00b7 A4\",\"status\":\"applied; the user can undo it\"}");
  EXPECT_EQ(applied.event.draft_id, "draft-1");
  EXPECT_EQ(applied.event.format, *f);
  EXPECT_EQ(
      format_event_to_json(applied.event).dump(),
      R"({"draft_id":"draft-1","format":{"body_font":"Times New Roman","font_size_pt":12.0,"page_size":"a4"},)"
      "\"summary\":\"Times New Roman 12 pt \u00b7 A4\"}");
}

}  // namespace
}  // namespace quilo::core
