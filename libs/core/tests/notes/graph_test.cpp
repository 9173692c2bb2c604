// Tags, graph nodes and unlinked mentions.

#include "quilo/core/notes/graph.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../store/fixture.hpp"

namespace quilo::core {
namespace {

using ::testing::ElementsAre;
using testing::fails_with;
using ::testing::IsEmpty;
using testing::StoreTest;

TEST(NoteTags, FrontMatterAndInlineTags) {
  struct Case {
    std::string body;
    std::vector<std::string> tags;
  };
  const Case cases[] = {
      {"---\ntags: [Alpha, 'beta', \"gamma\"]\n---\nText with #alpha and #delta.",
       {"Alpha", "beta", "gamma", "delta"}},
      {"---\ntitle: x\ntags:\n  - one\n  - \"two\"\nauthor: me\n  - three\n---\n", {"one", "two"}},
      {"---\ntags: []\n- listed\n---\n", {"listed"}},
      {"---\ntags: two words\n---\n", {}},
      {"---\ntags: two,words\n---\n", {"two", "words"}},
      {"---   \ntag: single\n---  \nrest", {"single"}},
      // Without a closing line there is no front matter: "tags:" is text.
      {"---\ntags: [x]\nno closing line #y", {"y"}},
      {"intro\n---\ntags: [x]\n---\n", {}},
      {"```\n#fenced\n```\nafter `#code` and #real", {"real"}},
      {"   ```python\n#no\n  ```\n#yes", {"yes"}},
      {"#trailing/ #nested/tag/ #2024 #v2 #\u00e9t\u00e9 #\u65e5\u672c",
       {"trailing", "nested/tag", "v2", "\u00e9t\u00e9", "\u65e5\u672c"}},
      {"(#paren) word#not 1#no # heading ## two #", {"paren"}},
      {"# Heading\n## Sub", {}},
      {"#Tag #TAG #tag", {"Tag"}},
      {"\u2003#em-space #a.b", {"em-space", "a"}},
      {"#\u00c9T\u00c9 #\u00e9t\u00e9", {"\u00c9T\u00c9"}},  // full lower-casing compares them
      {"---\r\ntags: [crlf]\r\n---\r\n#also\r\n", {"crlf", "also"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_note_tags(c.body), c.tags) << c.body;
}

TEST(NoteTags, AddNoteTagRefusals) {
  std::vector<std::string> tags;
  for (std::string_view candidate : {" ##x// ", "", "###", "123", "a b", "a!", "X", "\u0661\u0662"})
    add_note_tag(tags, candidate);
  // Arabic-Indic digits are not ASCII digits, so they make a tag.
  EXPECT_THAT(tags, ElementsAre("x", "\u0661\u0662"));
}

class MentionsTest : public StoreTest {
 protected:
  Note make(std::string_view title, std::string_view body, std::string_view stamp) {
    auto n = insert_note(db(), title, body, {});
    EXPECT_TRUE(n) << n.error().display();
    exec(fmt::format("UPDATE notes SET updated_at = '{}' WHERE id = '{}'", stamp, n->id));
    return *n;
  }
  std::vector<std::string> titles(std::string_view id) {
    auto r = find_unlinked_mentions(db(), id);
    EXPECT_TRUE(r) << r.error().display();
    std::vector<std::string> out;
    if (r)
      for (const auto& s : *r) out.push_back(s.title + ": " + s.preview);
    return out;
  }
};

TEST_F(MentionsTest, WordMentionsOutsideLinks) {
  Note graph = make("Graph", "the target mentions graph itself", "2025-01-01T00:00:00.000000Z");
  make("Word", "# Notes\nabout graph theory\nmore", "2025-01-09T00:00:00.000000Z");
  make("Plural", "graphs and subgraph", "2025-01-08T00:00:00.000000Z");
  make("InLink", "see [[Big Graph Ideas]] today", "2025-01-07T00:00:00.000000Z");
  make("Linked", "graph here but also [[graph|alias]]", "2025-01-06T00:00:00.000000Z");
  make("Open", "[[unclosed graph", "2025-01-05T00:00:00.000000Z");
  make("OpenNewline", "[[unclosed\nthen GRAPH.", "2025-01-04T00:00:00.000000Z");
  make("Punct", "(graph) first", "2025-01-03T00:00:00.000000Z");
  make("Later", "subgraph, then #graph_ in the end", "2025-01-03T00:00:00.000000Z");
  Note trashed = make("Trashed", "graph", "2025-01-10T00:00:00.000000Z");
  exec(fmt::format("UPDATE notes SET folder = '.trash' WHERE id = '{}'", trashed.id));

  // Newest change first, equal times by id (Punct was made before Later).
  EXPECT_THAT(titles(graph.id),
              ElementsAre("Word: about graph theory", "OpenNewline: then GRAPH.", "Punct: (graph) first",
                          "Later: subgraph, then #graph_ in the end"));

  // The target may be in the trash itself.
  exec(fmt::format("UPDATE notes SET folder = '.trash/x' WHERE id = '{}'", graph.id));
  EXPECT_EQ(titles(graph.id).size(), 4u);
}

TEST_F(MentionsTest, ShortTitlesAndUnicodeCase) {
  Note ai = make("AI", "x", "2025-01-01T00:00:00.000000Z");
  make("Says", "ai is everywhere, AI too", "2025-01-02T00:00:00.000000Z");
  EXPECT_THAT(titles(ai.id), IsEmpty());

  Note ecole = make("\u00c9cole", "x", "2025-01-01T00:00:00.000000Z");
  make("Lower", "\u00e0 l'\u00e9cole", "2025-01-02T00:00:00.000000Z");
  make("Accent", "\u00e9coles", "2025-01-03T00:00:00.000000Z");
  EXPECT_THAT(titles(ecole.id), ElementsAre("Lower: \u00e0 l'\u00e9cole"));

  EXPECT_TRUE(fails_with(find_unlinked_mentions(db(), "gone"), CoreErrorKind::NotFound, "note gone"));
}

TEST_F(MentionsTest, LinksInACycle) {
  // Alpha -> Beta -> Gamma -> Alpha, and Beta also links itself.
  Note alpha = make("Alpha", "see [[Beta]]", "2025-01-01T00:00:00.000000Z");
  Note beta = make("Beta", "on to [[Gamma]] and back to [[Beta]]", "2025-01-02T00:00:00.000000Z");
  Note gamma = make("Gamma", "round to [[alpha|the start]]; Beta again", "2025-01-03T00:00:00.000000Z");
  auto backlink_titles = [&](const Note& n) {
    std::vector<std::string> out;
    auto links = find_note_backlinks(db(), n.id);
    EXPECT_TRUE(links) << links.error().display();
    if (links)
      for (const auto& s : *links) out.push_back(s.title);
    return out;
  };
  EXPECT_THAT(backlink_titles(alpha), ElementsAre("Gamma"));
  EXPECT_THAT(backlink_titles(beta), ElementsAre("Alpha"));  // its own link does not count
  EXPECT_THAT(backlink_titles(gamma), ElementsAre("Beta"));
  // Gamma names Beta without linking it; Alpha links it, so only Gamma is an unlinked mention.
  EXPECT_THAT(titles(beta.id), ElementsAre("Gamma: round to alpha|the start; Beta again"));

  auto nodes = db().read([&](Conn& c) -> Result<std::vector<NoteGraphNode>> {
    std::vector<NoteGraphNode> out;
    auto stmt = QUILO_TRY(c.prepare("SELECT id, title, folder, source_id, body FROM notes ORDER BY title"));
    while (QUILO_TRY(stmt.step())) out.push_back(QUILO_TRY(read_graph_node(stmt)));
    return out;
  });
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[0].links, std::vector<std::string>{"Beta"});
  EXPECT_EQ((*nodes)[1].links, (std::vector<std::string>{"Gamma", "Beta"}));
  EXPECT_EQ((*nodes)[2].links, std::vector<std::string>{"alpha"});  // as written, not resolved
}

TEST_F(MentionsTest, GraphNodesFromRows) {
  Note a = make("A", "---\ntags: [t1]\n---\n[[B]] [[A]] [[Nowhere]] #t2", "2025-01-01T00:00:00.000000Z");
  exec(fmt::format("UPDATE notes SET source_id = 'src' WHERE id = '{}'", a.id));
  auto node = db().read([&](Conn& c) -> Result<NoteGraphNode> {
    auto stmt = QUILO_TRY(c.prepare("SELECT id, title, folder, source_id, body FROM notes"));
    if (!QUILO_TRY(stmt.step())) return std::unexpected(CoreError::not_found("row"));
    return read_graph_node(stmt);
  });
  ASSERT_TRUE(node) << node.error().display();
  EXPECT_EQ(node->links, (std::vector<std::string>{"B", "A", "Nowhere"}));
  EXPECT_EQ(node->tags, (std::vector<std::string>{"t1", "t2"}));
  Json j = *node;
  EXPECT_EQ(j.dump(), fmt::format(R"({{"id":"{}","title":"A","folder":"","source_id":"src",)"
                                  R"("links":["B","A","Nowhere"],"tags":["t1","t2"]}})",
                                  a.id));
}

}  // namespace
}  // namespace quilo::core
