// The home screen: saved reading positions, the overview's two lists, the library graph and
// the library profile.

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "commands/library/frame.hpp"
#include "commands/organisation_commands/bodies.hpp"
#include "commands/organisation_commands/services.hpp"
#include "quilo/core/store/home.hpp"
#include "quilo/embed/embeddings.hpp"
#include "quilo/embed/graph.hpp"
#include "quilo/embed/profile.hpp"

namespace quilo::desktop::cmd::organisation_commands {

namespace {

std::string model_id_of(const OrganisationServices& services) {
  if (services.embeddings) return std::string(services.embeddings->loader().id());
  return services.model_id;
}

LibraryProfile profile_record(embed::LibraryProfile&& p) {
  LibraryProfile out;
  out.source_count = p.source_count;
  out.computed_at = std::move(p.computed_at);
  for (auto& t : p.themes)
    out.themes.push_back(
        Theme{std::move(t.label), std::move(t.keywords), std::move(t.source_ids), t.sources, t.read});
  return out;
}

GraphNode node_record(embed::GraphNode&& n) {
  return GraphNode{std::move(n.id),
                   std::move(n.title),
                   std::move(n.kind),
                   std::move(n.authors),
                   n.year,
                   std::move(n.added_at),
                   std::move(n.folder_ids),
                   std::move(n.section),
                   std::move(n.status),
                   n.topic,
                   n.degree};
}

[[nodiscard]] core::Result<LibraryGraph> assemble_graph(const core::Db& db, const std::string& model_id) {
  auto library = QUILO_TRY(core::list_library_sources(db));
  std::unordered_set<std::string_view> in_library;
  for (const auto& s : library) in_library.insert(s.id);

  std::vector<embed::GraphEdge> edges;
  for (auto& [from, to] : QUILO_TRY(core::citation_pairs(db)))
    if (in_library.contains(from) && in_library.contains(to))
      edges.push_back({std::move(from), std::move(to), embed::EdgeKind::Cites, 1.0f});

  std::vector<embed::GraphEdge> draft_edges;
  std::unordered_set<std::string> citing_drafts;
  for (auto& [draft, cited] : QUILO_TRY(core::draft_citation_pairs(db))) {
    if (!in_library.contains(cited)) continue;
    citing_drafts.insert(draft);
    draft_edges.push_back({std::move(draft), std::move(cited), embed::EdgeKind::Writes, 1.0f});
  }
  auto drafts = QUILO_TRY(core::list_sources_where(db, "s.deleted_at IS NULL AND s.kind = 'draft'"));
  std::erase_if(drafts, [&](const core::Source& d) { return !citing_drafts.contains(d.id); });

  auto similar = QUILO_TRY(embed::build_library_graph(db, model_id, library));
  edges.insert(edges.end(), std::make_move_iterator(similar.begin()), std::make_move_iterator(similar.end()));
  edges.insert(edges.end(), std::make_move_iterator(draft_edges.begin()),
               std::make_move_iterator(draft_edges.end()));

  LibraryGraph graph;
  std::unordered_map<std::string, std::uint64_t> topics;
  if (auto profile = QUILO_TRY(embed::load_library_profile(db))) {
    for (std::size_t i = 0; i < profile->themes.size(); ++i) {
      graph.topics.push_back(profile->themes[i].label);
      for (const auto& id : profile->themes[i].source_ids) topics.try_emplace(id, i);  // the first theme wins
    }
  }
  std::unordered_map<std::string, std::uint64_t> degrees;
  for (const auto& e : edges) {
    ++degrees[e.source];
    ++degrees[e.target];
  }
  for (const auto& s : library) graph.nodes.push_back(node_record(embed::graph_node(s, topics, degrees)));
  for (const auto& d : drafts) graph.nodes.push_back(node_record(embed::graph_node(d, topics, degrees)));
  for (auto& e : edges)
    graph.edges.push_back(GraphEdge{std::move(e.source), std::move(e.target),
                                    std::string(embed::edge_kind_text(e.kind)), e.weight});
  return graph;
}

}  // namespace

Answer<void> save_reading_position(App app, State state, std::string source_id, ReadingPosition position) {
  return library::with_library_blocking(app->runtime(), std::move(state),
                                        [id = std::move(source_id), p = std::move(position.value)](
                                            core::Db& db) { return core::save_source_position(db, id, p); });
}

Answer<HomeOverview> home_overview(App app, State state) {
  return library::with_library_blocking(
      app->runtime(), std::move(state), [](core::Db& db) -> core::Result<HomeOverview> {
        auto overview = QUILO_TRY(core::home_overview(db));
        HomeOverview out;
        out.recently_added = std::move(overview.recently_added);
        for (auto& item : overview.continue_reading) {
          std::optional<ReadingPosition> position;
          if (item.position) position = ReadingPosition{std::move(*item.position)};
          out.continue_reading.push_back(
              ContinueItem{std::move(item.source_id), std::move(item.last_read_at), std::move(position)});
        }
        return out;
      });
}

Answer<LibraryGraph> library_graph(App app, State state, Services services) {
  std::string model_id = model_id_of(*services);
  return library::with_library_blocking(
      app->runtime(), std::move(state),
      [model_id = std::move(model_id)](core::Db& db) { return assemble_graph(db, model_id); });
}

Answer<std::optional<LibraryProfile>> library_profile(App app, State state, Services services) {
  std::string model_id = model_id_of(*services);
  return library::with_library_blocking(
      app->runtime(), std::move(state),
      [model_id = std::move(model_id)](core::Db& db) -> core::Result<std::optional<LibraryProfile>> {
        auto stored = QUILO_TRY(embed::load_library_profile(db));
        if (!stored) stored = QUILO_TRY(embed::compute_library_profile(db, model_id));
        if (!stored) return std::optional<LibraryProfile>{};
        return std::optional<LibraryProfile>{profile_record(std::move(*stored))};
      });
}

}  // namespace quilo::desktop::cmd::organisation_commands
