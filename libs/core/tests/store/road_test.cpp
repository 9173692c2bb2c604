// One source walked along its whole road through the store, against a real database file.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "fixture.hpp"
#include "quilo/core/store/details_gaps.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/fingerprints.hpp"
#include "quilo/core/store/organize.hpp"

namespace quilo::core::testing {
namespace {

class SourceRoad : public StoreTest {};

TEST_F(SourceRoad, FromAddToPurge) {
  const std::string id = base::new_uuid_v7();
  const std::string hash = std::string(64, 'a');
  ASSERT_TRUE(
      insert_file_source(db(), {id, "pdf", "draft title", "sources/" + id + "/paper.pdf", hash, "import"}));

  // Added with pending statuses and the defaults of a new row.
  auto s = source_by_id(db(), id);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->text_status, "pending");
  EXPECT_EQ(s->index_status, "pending");
  EXPECT_EQ(value<std::string>("SELECT metadata_status FROM sources"), "pending");
  EXPECT_EQ(s->authors_json, "[]");
  EXPECT_EQ(s->total_active_seconds, 0);
  EXPECT_FALSE(s->section);

  // The extractor replaces segments and figures, then writes what it found.
  std::vector<Segment> first = {{SegmentKind::Page, 1, {}, {}, {}, {}, "old text"}};
  ASSERT_TRUE(replace_segments(db(), id, first));
  std::vector<Segment> segments = {
      {SegmentKind::Page, 1, {}, {}, {}, "Intro", "A study of quiet libraries."},
      {SegmentKind::Page, 2, {}, {}, {}, {}, "Second page."},
      {SegmentKind::Page, 3, {}, {}, {}, {}, "Third page, beyond the details text."}};
  ASSERT_TRUE(replace_segments(db(), id, segments));
  EXPECT_EQ(load_segments(db(), id).value(), segments);
  ASSERT_TRUE(replace_figures(
      db(), id,
      {{"fig-" + id, 1, Bbox{0.1, 0.2, 0.5, 0.25}, "sources/" + id + "/f1.webp", "Figure 1", 640, 480}}));
  SourceFieldUpdate found;
  found.title = "A Study of Quiet Libraries";
  found.page_count = 3;
  found.text_status = "ok";
  ASSERT_TRUE(update_source_fields(db(), id, found));

  // Indexing stores the chunks, the language and the status.
  std::vector<NewChunk> chunks;
  for (int i = 0; i < 3; ++i)
    chunks.push_back({"Intro", "quiet libraries chunk " + std::to_string(i), 12, 1, 1, {}, {}, {}});
  ASSERT_TRUE(replace_chunks(db(), id, chunks));
  ASSERT_TRUE(set_source_language(db(), id, "en"));
  ASSERT_TRUE(set_index_status(db(), id, IndexStatus::Ready));
  EXPECT_EQ(load_chunks(db(), id)->size(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'quiet'"), 3);

  // Sorting stores the fingerprint and the section.
  Fingerprint fp{4, {1, 2, 3, 4}};
  ASSERT_TRUE(upsert_source_fingerprint(db(), id, fp));
  ASSERT_TRUE(set_source_section(db(), id, "paper"));
  EXPECT_EQ(find_similar_source(db(), fp).value(), id);

  // The details host fills the missing authors and year from the first two pages.
  auto candidates = details_gap_candidates(db()).value();
  EXPECT_EQ(candidates, std::vector<std::string>{id});
  auto text = details_source_text(db(), id).value();
  EXPECT_EQ(text, "A study of quiet libraries.\nSecond page.\n");
  EXPECT_TRUE(apply_found_details(db(), id, {{{"Kel", "Varno"}}, 2021, {"Journal of Rooms"}}).value());
  ASSERT_TRUE(mark_details_tried(db(), id));
  EXPECT_TRUE(details_gap_candidates(db())->empty());
  auto meta = get_source_metadata(db(), id).value();
  EXPECT_EQ(meta.authors, (std::vector<Author>{{"Kel", "Varno"}}));
  EXPECT_EQ(meta.year, 2021);
  EXPECT_EQ(meta.venue, "Journal of Rooms");

  // The user files and tags it.
  auto parent = insert_folder(db(), "Reading", std::nullopt).value();
  auto child = insert_folder(db(), "Quiet", parent.id).value();
  auto tag = insert_tag(db(), "method", "#AA0000").value();
  ASSERT_TRUE(file_sources_in_folder(db(), child.id, {id}, false));
  ASSERT_TRUE(add_tag_to_sources(db(), tag.id, {id}));
  s = source_by_id(db(), id);
  EXPECT_EQ(s->folder_ids, std::vector<std::string>{child.id});
  EXPECT_EQ(s->tag_ids, std::vector<std::string>{tag.id});
  EXPECT_EQ(s->title, "A Study of Quiet Libraries");
  EXPECT_EQ(s->language, "en");
  EXPECT_EQ(s->index_status, "ready");

  // A question in chat reaches it through its scope.
  for (const Scope& scope : {Scope{scope::Library{}}, Scope{scope::Folder{parent.id}},
                             Scope{scope::Tag{tag.id}}, Scope{scope::Source{id}}}) {
    auto ids = scope_source_ids(db(), scope);
    ASSERT_TRUE(ids) << ids.error().display();
    EXPECT_EQ(*ids, std::unordered_set<std::string>{id}) << scope_to_json(scope);
  }

  // To the trash: invisible to scopes and counts, memberships kept.
  ASSERT_TRUE(soft_delete_source(db(), id));
  EXPECT_TRUE(scope_source_ids(db(), Scope{scope::Folder{parent.id}})->empty());
  EXPECT_EQ(load_tag_by_id(db(), tag.id)->source_count, 0);
  EXPECT_FALSE(find_similar_source(db(), fp).value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_folders"), 1);

  // Restored: everything is back.
  EXPECT_TRUE(restore_source(db(), id).value());
  EXPECT_EQ(scope_source_ids(db(), Scope{scope::Tag{tag.id}})->size(), 1u);
  EXPECT_EQ(load_folder_by_id(db(), child.id)->source_count, 1);

  // Purged: the row goes and every derived row with it, through the schema's cascades.
  ASSERT_TRUE(soft_delete_source(db(), id));
  exec("DELETE FROM sources WHERE deleted_at IS NOT NULL");
  for (std::string_view table :
       {"source_segments", "figures", "chunks", "source_fingerprints", "source_folders", "source_tags"})
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'quiet'"), 0);
  EXPECT_TRUE(fails_with(source_by_id(db(), id), CoreErrorKind::NotFound, "source " + id));
  // Folders and tags stay.
  EXPECT_EQ(query_folders(db())->size(), 2u);
  EXPECT_EQ(query_tags(db())->size(), 1u);
}

}  // namespace
}  // namespace quilo::core::testing
