#include "quilo/ingest/steps/chunk_step.hpp"

#include <algorithm>

#include "../store_calls.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/text.hpp"
#include "quilo/core/store/neighbours.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/embed/embeddings.hpp"
#include "quilo/embed/pace.hpp"
#include "quilo/ingest/meta/references.hpp"
#include "quilo/ingest/meta/regex.hpp"
#include "quilo/log/log.hpp"

namespace quilo::ingest {

namespace {

constexpr std::string_view kLogTarget = "quilo_ingest::chunk";

constexpr std::size_t kFewestLetters = 10;
constexpr std::size_t kSubstantialBytes = 50;
constexpr std::size_t kSubstantialLetters = 25;

bool is_reference_list(const std::optional<std::string>& heading) {
  return heading && references_heading_pattern().search(text::trim_white_space(*heading));
}

bool is_substantial(const Chunk& c) {
  return text::trim_white_space(c.text).size() >= kSubstantialBytes &&
         count_letters(c.text) >= kSubstantialLetters;
}

class ServiceEmbedder final : public SourceEmbedder {
 public:
  explicit ServiceEmbedder(std::shared_ptr<embed::Embeddings> service)
      : service_(std::move(service)), handle_(embed::make_embedding_handle(service_)) {}

  core::Result<void> embed_source(const core::Db& db, std::string_view source_id,
                                  const std::function<void(float)>& progress,
                                  const std::function<bool()>& stop) override {
    return handle_->embed_source(db, source_id, progress, stop);
  }
  std::shared_ptr<const TokenCounter> token_counter() override {
    auto tokenizer = service_->loader().load_tokenizer();
    if (!tokenizer) return nullptr;
    return std::make_shared<TokenizerCounter>(tokenizer_encoder(std::move(tokenizer)), 1.0f);
  }
  core::Result<void> store_chunks(const core::Db& db, std::string_view source_id,
                                  std::string_view source_title, const std::vector<Chunk>& chunks) override {
    return embed::replace_chunks_keeping_vectors(*service_, db, source_id, source_title, chunks);
  }

 private:
  std::shared_ptr<embed::Embeddings> service_;
  std::shared_ptr<embed::EmbeddingHandle> handle_;
};

}  // namespace

std::shared_ptr<SourceEmbedder> make_source_embedder(std::shared_ptr<embed::Embeddings> service) {
  return std::make_shared<ServiceEmbedder>(std::move(service));
}

std::vector<Chunk> cut_source_chunks(const std::vector<core::Segment>& segments, std::string_view title,
                                     const TokenCounter& counter) {
  std::vector<core::Segment> pages;
  std::vector<core::Segment> cues;
  for (const core::Segment& s : segments) {
    if (s.kind == core::SegmentKind::Page) pages.push_back(s);
    if (s.kind == core::SegmentKind::Transcript) cues.push_back(s);
  }
  std::vector<Chunk> chunks;
  for (const Section& section : build_sections(pages))
    if (!is_reference_list(section.heading)) chunk_section(section, title, counter, chunks);
  for (const core::Segment& s : segments) {
    if (s.kind != core::SegmentKind::Section && s.kind != core::SegmentKind::Caption &&
        s.kind != core::SegmentKind::Table)
      continue;
    if (is_reference_list(s.heading)) continue;
    Section one;
    one.text = s.text;
    if (s.page) one.marks.emplace_back(0, *s.page);
    one.heading = s.heading;
    one.anchor = s.anchor;
    chunk_section(one, title, counter, chunks);
  }
  std::vector<Chunk> timed = chunk_transcript(cues, title, counter);
  std::move(timed.begin(), timed.end(), std::back_inserter(chunks));

  for (Chunk& c : chunks) c.token_count += counter.count(context_header(title, c));
  std::erase_if(chunks, [](const Chunk& c) { return count_letters(c.text) < kFewestLetters; });
  if (std::any_of(chunks.begin(), chunks.end(), is_substantial))
    std::erase_if(chunks, [](const Chunk& c) { return !is_substantial(c); });
  return chunks;
}

ChunkStep::ChunkStep(std::optional<std::filesystem::path> tokenizer_dir,
                     std::shared_ptr<SourceEmbedder> embedder, const LanguageDetector* detector)
    : tokenizer_dir_(std::move(tokenizer_dir)),
      embedder_(std::move(embedder)),
      detector_(detector ? detector : &compact_language_detector()) {}

std::shared_ptr<const TokenCounter> ChunkStep::counter() const {
  if (embedder_)
    if (auto own = embedder_->token_counter()) return own;
  std::call_once(fallback_once_, [&] { fallback_ = load_fallback_counter(tokenizer_dir_); });
  return fallback_;
}

core::Result<void> ChunkStep::run(const StepContext& ctx) const {
  const core::Source source = QUILO_TRY(detail::load_source(ctx.db, ctx.source.id));
  const std::vector<core::Segment> segments = QUILO_TRY(core::load_segments(ctx.db, source.id));
  const auto counter = this->counter();
  const std::vector<Chunk> chunks = cut_source_chunks(segments, source.title, *counter);

  if (embedder_) QUILO_TRY_VOID(embedder_->store_chunks(ctx.db, source.id, source.title, chunks));
  else QUILO_TRY_VOID(core::replace_chunks(ctx.db, source.id, chunks));

  const std::optional<std::string> language = detect_language(chunks, *detector_);
  QUILO_TRY_VOID(core::set_source_language(ctx.db, source.id, language));

  (void)QUILO_TRY(meta::parse_reference_list(ctx.db, source.id, segments));
  QUILO_TRY_VOID(core::link_cited_sources(ctx.db, source.id));

  ctx.report(0.1f);
  if (embedder_) {
    auto embedded = embedder_->embed_source(
        ctx.db, source.id, [&ctx](float p) { ctx.report(0.1f + 0.9f * std::clamp(p, 0.0f, 1.0f)); },
        [&ctx] { return ctx.cancelled(); });
    if (!embedded)
      QLOG_WARN("embedding a source (it stays keyword-searchable): {}", embedded.error().display());
  }
  ctx.report(1.0f);
  return {};
}

}  // namespace quilo::ingest
