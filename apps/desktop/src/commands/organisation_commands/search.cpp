// The library search: the hybrid search over the scope, one usage event per search that
// answered.

#include <cmath>
#include <limits>

#include "commands/library/frame.hpp"
#include "commands/organisation_commands/bodies.hpp"
#include "commands/organisation_commands/services.hpp"
#include "quilo/embed/search.hpp"

namespace quilo::desktop::cmd::organisation_commands {

namespace {

constexpr std::uint64_t kDefaultLimit = 20;

SearchHit hit_record(embed::SearchHit&& h) {
  SearchHit out;
  out.chunk_id = h.chunk_id;
  out.source_id = std::move(h.source_id);
  out.source_title = std::move(h.source_title);
  out.source_kind = std::move(h.source_kind);
  out.heading = std::move(h.heading);
  out.text = std::move(h.text);
  out.snippet = std::move(h.snippet);
  out.location = Location{h.location.page_start, h.location.page_end,          h.location.start_ms,
                          h.location.end_ms,     std::move(h.location.anchor), std::move(h.location.label)};
  if (std::isfinite(h.score)) out.score = h.score;
  out.similarity = h.similarity;
  out.keyword = h.keyword;
  return out;
}

}  // namespace

Answer<std::vector<SearchHit>> search(App app, State state, Services services, std::string query,
                                      std::optional<SearchScope> scope, std::optional<std::uint64_t> limit) {
  const bool whole_library = !scope || std::holds_alternative<core::scope::Library>(scope->value);
  core::Scope chosen = scope ? std::move(scope->value) : core::Scope{core::scope::Library{}};
  auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(limit.value_or(kDefaultLimit), 1'000'000));
  auto embeddings = services->embeddings;
  auto work = [embeddings, query = std::move(query), chosen = std::move(chosen),
               wanted](core::Db& db) -> core::Result<std::vector<SearchHit>> {
    auto found = embeddings ? embed::search_chunks(*embeddings, db, query, chosen, wanted)
                            : embed::hybrid_search(db, std::nullopt, query, chosen, wanted);
    if (!found) return std::unexpected(std::move(found).error());
    std::vector<SearchHit> out;
    out.reserve(found->size());
    for (auto& h : *found) out.push_back(hit_record(std::move(h)));
    return out;
  };
  // Named before the co_await: g++ 12 destroys some temporaries of a co_await expression twice.
  auto task = library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
  auto hits = co_await std::move(task);
  if (hits && services->usage) {
    auto count = std::min<std::size_t>(hits->size(), std::numeric_limits<std::uint32_t>::max());
    services->usage->search_run({whole_library ? "library" : "passages", static_cast<std::uint32_t>(count)});
  }
  co_return hits;
}

}  // namespace quilo::desktop::cmd::organisation_commands
