#include "quilo/embed/profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "../common/order.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/text.hpp"
#include "quilo/base/time.hpp"
#include "quilo/embed/search.hpp"
#include "quilo/embed/vectors.hpp"

namespace quilo::embed {

// ---- stored form ----

std::string library_profile_json(const LibraryProfile& p) {
  Json themes = Json::array();
  for (const auto& t : p.themes) {
    Json j = Json::object();
    j["label"] = t.label;
    j["keywords"] = t.keywords;
    j["source_ids"] = t.source_ids;
    j["sources"] = t.sources;
    j["read"] = t.read;
    themes.push_back(std::move(j));
  }
  Json j = Json::object();
  j["themes"] = std::move(themes);
  j["source_count"] = p.source_count;
  j["computed_at"] = p.computed_at;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// The member `key` of an object, which must be there.
const JsonValue* member(const JsonValue& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

[[nodiscard]] std::optional<std::string> text_of(const JsonValue* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

[[nodiscard]] std::optional<std::uint64_t> count_of(const JsonValue* v) {
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

[[nodiscard]] std::optional<std::vector<std::string>> texts_of(const JsonValue* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::optional<LibraryProfile> read_library_profile(std::string_view json) {
  // A key given twice in one object makes the value unreadable.
  std::vector<std::unordered_set<std::string>> keys;
  bool repeated = false;
  const JsonValue::parser_callback_t watch = [&](int, JsonValue::parse_event_t event, JsonValue& parsed) {
    if (event == JsonValue::parse_event_t::object_start) keys.emplace_back();
    if (event == JsonValue::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == JsonValue::parse_event_t::key && !keys.empty() &&
        !keys.back().insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  const JsonValue doc = JsonValue::parse(json, watch, false);
  if (doc.is_discarded() || repeated || !doc.is_object()) return std::nullopt;
  LibraryProfile p;
  const JsonValue* themes = member(doc, "themes");
  auto count = count_of(member(doc, "source_count"));
  auto at = text_of(member(doc, "computed_at"));
  if (!themes || !themes->is_array() || !count || !at) return std::nullopt;
  p.source_count = *count;
  p.computed_at = std::move(*at);
  for (const auto& item : *themes) {
    if (!item.is_object()) return std::nullopt;
    library_profile::Theme t;
    auto label = text_of(member(item, "label"));
    auto keywords = texts_of(member(item, "keywords"));
    auto ids = texts_of(member(item, "source_ids"));
    auto sources = count_of(member(item, "sources"));
    auto read = count_of(member(item, "read"));
    if (!label || !keywords || !ids || !sources || !read) return std::nullopt;
    p.themes.push_back({std::move(*label), std::move(*keywords), std::move(*ids), *sources, *read});
  }
  return p;
}

core::Result<std::optional<LibraryProfile>> load_library_profile(const core::Db& db) {
  auto stored = QUILO_TRY(db.with_writer([&](core::Conn& conn) -> core::Result<std::optional<std::string>> {
    return conn.query_value<std::string>("SELECT value_json FROM settings WHERE key = ?1", kProfileSetting);
  }));
  if (!stored) return std::optional<LibraryProfile>{};
  return read_library_profile(*stored);
}

core::Result<std::optional<LibraryProfile>> compute_library_profile(const core::Db& db,
                                                                    std::string_view model_id) {
  auto profile = QUILO_TRY(derive_library_profile(db, model_id));
  QUILO_TRY_VOID(db.with_writer([&](core::Conn& conn) -> core::Result<void> {
    if (profile) {
      QUILO_TRY_VOID(
          conn.execute("INSERT INTO settings (key, value_json) VALUES (?1, ?2)\n"
                       "    ON CONFLICT (key) DO UPDATE SET value_json = excluded.value_json",
                       kProfileSetting, library_profile_json(*profile)));
    } else {
      QUILO_TRY_VOID(conn.execute("DELETE FROM settings WHERE key = ?1", kProfileSetting));
    }
    return {};
  }));
  return profile;
}

// ---- the computation ----

float source_weight(const core::Source& s) {
  if (s.kind == "draft") return 1.5f;
  if (s.read_override == "read") return 1.0f;
  if (s.read_override == "unread") return 0.2f;
  if (s.total_active_seconds <= 0) return 0.2f;
  if (s.total_active_seconds < 600) return 0.5f;
  return 1.0f;
}

bool counts_as_read(const core::Source& s) {
  if (s.read_override == "read") return true;
  if (s.read_override == "unread") return false;
  return s.total_active_seconds >= 600;
}

std::size_t theme_count(std::size_t points) {
  const double k = std::round(std::sqrt(static_cast<double>(points) * 0.5));
  return std::clamp<std::size_t>(static_cast<std::size_t>(k), 3, kMaxThemes);
}

namespace {

// The fixed seed of the centre draws: the same library gives the same themes.
constexpr std::uint64_t kSeed = 0x5175696c6f5468ULL;
constexpr int kRefinements = 50;

struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

float dot(const Vector& a, const Vector& b) {
  float s = 0;
  for (std::size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
  return s;
}

// The squared distance of two unit vectors.
double distance(const Vector& a, const Vector& b) {
  return std::max(0.0, 2.0 - 2.0 * static_cast<double>(dot(a, b)));
}

struct Points {
  std::vector<std::string> ids;
  std::vector<Vector> vectors;
  std::vector<float> weights;
  std::size_t size() const { return ids.size(); }
};

// Weighted k-means++ from the first point of greatest weight.
std::vector<Vector> seed_centres(const Points& p, std::size_t k) {
  std::size_t first = 0;
  for (std::size_t i = 1; i < p.size(); ++i)
    if (p.weights[i] > p.weights[first]) first = i;
  std::vector<Vector> centres{p.vectors[first]};
  std::vector<double> d(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) d[i] = distance(p.vectors[i], centres[0]);
  SplitMix64 rng{kSeed};
  while (centres.size() < k) {
    std::vector<double> w(p.size());
    double total = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
      w[i] = static_cast<double>(p.weights[i]) * d[i];
      total += w[i];
    }
    if (total <= 1e-9) break;
    double u = total * rng.unit();
    std::size_t chosen = p.size() - 1;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (w[i] > 0 && w[i] > u) {
        chosen = i;
        break;
      }
      u -= w[i];
    }
    centres.push_back(p.vectors[chosen]);
    for (std::size_t i = 0; i < p.size(); ++i) d[i] = std::min(d[i], distance(p.vectors[i], centres.back()));
  }
  return centres;
}

// Assigns every point to its nearest centre until nothing moves (at most 50 rounds).
std::vector<std::size_t> refine(const Points& p, std::vector<Vector>& centres) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> assigned(p.size(), kNone);
  for (int round = 0; round < kRefinements; ++round) {
    bool moved = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      std::size_t best = 0;
      float best_dot = dot(p.vectors[i], centres[0]);
      for (std::size_t c = 1; c < centres.size(); ++c) {
        const float d = dot(p.vectors[i], centres[c]);
        if (d > best_dot) {
          best = c;
          best_dot = d;
        }
      }
      moved = moved || assigned[i] != best;
      assigned[i] = best;
    }
    if (!moved) break;
    for (std::size_t c = 0; c < centres.size(); ++c) {
      std::vector<double> sum(kDimension, 0.0);
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (assigned[i] != c) continue;
        for (std::size_t k = 0; k < kDimension; ++k)
          sum[k] += static_cast<double>(p.weights[i]) * static_cast<double>(p.vectors[i][k]);
      }
      Vector v(kDimension);
      float squares = 0;
      for (std::size_t k = 0; k < kDimension; ++k) {
        v[k] = static_cast<float>(sum[k]);
        squares += v[k] * v[k];
      }
      const float length = std::sqrt(squares);
      if (!(length > 0) || !std::isfinite(length)) continue;
      for (auto& x : v) x /= length;
      centres[c] = std::move(v);
    }
  }
  return assigned;
}

}  // namespace

core::Result<std::optional<LibraryProfile>> derive_library_profile(const core::Db& db,
                                                                   std::string_view model_id) {
  std::map<std::string, core::Source> candidates;
  for (auto& s : QUILO_TRY(core::list_library_sources(db))) {
    std::string id = s.id;
    candidates.emplace(std::move(id), std::move(s));
  }
  for (auto& s : QUILO_TRY(core::list_sources_where(db, "s.deleted_at IS NULL AND s.kind = 'draft'"))) {
    std::string id = s.id;
    candidates.emplace(std::move(id), std::move(s));
  }

  Points points;
  QUILO_TRY_VOID(db.with_writer([&](core::Conn& conn) -> core::Result<void> {
    auto stmt =
        QUILO_TRY(conn.prepare("SELECT v.source_id, v.embedding FROM source_vectors v\n"
                               "    JOIN sources s ON s.id = v.source_id\n"
                               "    WHERE v.model = ?1 AND s.deleted_at IS NULL ORDER BY v.source_id"));
    QUILO_TRY_VOID(stmt.bind(1, model_id));
    while (QUILO_TRY(stmt.step())) {
      auto id = QUILO_TRY(stmt.get<std::string>(0));
      const auto blob = QUILO_TRY(stmt.get<core::sql::Bytes>(1));
      if (blob.size() != kVectorBytes) continue;
      auto it = candidates.find(id);
      if (it == candidates.end()) continue;
      Vector v = *decode_vector(blob);
      float squares = 0;
      for (float x : v) squares += x * x;
      const float length = std::sqrt(squares);
      if (!(length > 0) || !std::isfinite(length)) continue;
      for (auto& x : v) x /= length;
      points.ids.push_back(std::move(id));
      points.vectors.push_back(std::move(v));
      points.weights.push_back(source_weight(it->second));
    }
    return {};
  }));
  if (points.size() < kProfileMinSources) return std::optional<LibraryProfile>{};

  std::vector<Vector> centres = seed_centres(points, theme_count(points.size()));
  const std::vector<std::size_t> assigned = refine(points, centres);

  std::unordered_map<std::string, std::vector<std::string>> texts;
  for (const auto& [id, s] : candidates) texts[id].push_back(s.title);
  QUILO_TRY_VOID(db.with_writer([&](core::Conn& conn) -> core::Result<void> {
    auto stmt =
        QUILO_TRY(conn.prepare("SELECT c.source_id, c.text FROM sources s CROSS JOIN chunks c\n"
                               "    ON c.source_id = s.id AND c.seq < ?1\n"
                               "    WHERE s.deleted_at IS NULL"));
    QUILO_TRY_VOID(stmt.bind(1, std::int64_t{4}));
    while (QUILO_TRY(stmt.step())) {
      auto id = QUILO_TRY(stmt.get<std::string>(0));
      texts[std::move(id)].push_back(QUILO_TRY(stmt.get<std::string>(1)));
    }
    return {};
  }));
  std::vector<std::vector<std::string>> documents;
  documents.reserve(points.size());
  for (const auto& id : points.ids) documents.push_back(texts[id]);
  const auto keywords = theme_keywords(documents, assigned, centres.size());

  std::vector<library_profile::Theme> themes;
  for (std::size_t c = 0; c < centres.size(); ++c) {
    std::vector<std::pair<float, const std::string*>> members;
    std::uint64_t read = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (assigned[i] != c) continue;
      members.emplace_back(dot(points.vectors[i], centres[c]), &points.ids[i]);
      read += counts_as_read(candidates.at(points.ids[i]));
    }
    if (members.empty()) continue;
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
      const auto ka = detail::total_key(a.first), kb = detail::total_key(b.first);
      if (ka != kb) return ka > kb;
      return *a.second < *b.second;
    });
    library_profile::Theme t;
    for (const auto& m : members) t.source_ids.push_back(*m.second);
    t.sources = members.size();
    t.read = read;
    t.keywords = keywords[c];
    if (t.keywords.empty()) {
      t.label = candidates.at(t.source_ids.front()).title;
    } else {
      for (std::size_t k = 0; k < t.keywords.size() && k < 3; ++k) t.label += (k ? " " : "") + t.keywords[k];
    }
    themes.push_back(std::move(t));
  }
  std::stable_sort(themes.begin(), themes.end(), [](const auto& a, const auto& b) {
    if (a.sources != b.sources) return a.sources > b.sources;
    if (a.read != b.read) return a.read > b.read;
    return a.label < b.label;
  });
  return std::optional<LibraryProfile>{LibraryProfile{std::move(themes), points.size(), base::now_rfc3339()}};
}

// ---- keywords ----

const std::array<std::string_view, 54> kDomainStopWords = {
    "abstract", "also",      "among",     "analysis", "approach", "based",        "can",         "case",
    "data",     "different", "doi",       "et",       "al",       "fig",          "figure",      "first",
    "found",    "high",      "however",   "http",     "https",    "introduction", "large",       "may",
    "method",   "methods",   "model",     "new",      "number",   "one",          "paper",       "present",
    "proposed", "results",   "section",   "show",     "shown",    "shows",        "significant", "study",
    "studies",  "table",     "therefore", "thus",     "two",      "use",          "used",        "using",
    "well",     "within",    "without",   "www",      "work",     "would"};

std::vector<std::string> keyword_tokens(std::string_view text) {
  std::vector<std::string> out;
  auto take = [&](std::size_t from, std::size_t to, std::size_t chars, bool numeric) {
    if (chars < 3 || numeric) return;
    std::string word = text::to_lower(text.substr(from, to - from));
    if (is_stop_word(word) ||
        std::find(kDomainStopWords.begin(), kDomainStopWords.end(), word) != kDomainStopWords.end())
      return;
    out.push_back(std::move(word));
  };
  std::size_t start = 0, chars = 0;
  bool numeric = false;
  const auto points = text::code_points(text);
  for (auto it = points.begin(); it != points.end(); ++it) {
    const char32_t c = *it;
    const bool digit = text::is_numeric(c);
    if (text::is_alphabetic(c) || digit) {
      if (chars == 0) start = it.offset();
      ++chars;
      numeric = numeric || digit;
      continue;
    }
    if (chars > 0) take(start, it.offset(), chars, numeric);
    chars = 0;
    numeric = false;
  }
  if (chars > 0) take(start, text.size(), chars, numeric);
  return out;
}

std::vector<std::vector<std::string>> theme_keywords(std::span<const std::vector<std::string>> documents,
                                                     std::span<const std::size_t> assignments,
                                                     std::size_t clusters) {
  // Each document's term frequencies, and the document frequency of every token.
  std::vector<std::unordered_map<std::string, double>> tf(documents.size());
  std::unordered_map<std::string, std::size_t> df;
  std::size_t with_tokens = 0;
  for (std::size_t d = 0; d < documents.size(); ++d) {
    std::size_t total = 0;
    for (const auto& text : documents[d]) {
      for (auto& token : keyword_tokens(text)) {
        tf[d][std::move(token)] += 1;
        ++total;
      }
    }
    if (total == 0) continue;
    ++with_tokens;
    for (auto& [token, count] : tf[d]) {
      ++df[token];
      count /= static_cast<double>(total);
    }
  }
  const double n = static_cast<double>(with_tokens);

  std::vector<std::vector<std::string>> out(clusters);
  for (std::size_t c = 0; c < clusters; ++c) {
    std::size_t j = 0;
    std::unordered_map<std::string, std::pair<double, std::size_t>> spread;  // S(t), C(t)
    for (std::size_t d = 0; d < documents.size() && d < assignments.size(); ++d) {
      if (assignments[d] != c) continue;
      ++j;
      for (const auto& [token, f] : tf[d]) {
        auto& s = spread[token];
        s.first += f;
        s.second += 1;
      }
    }
    if (j == 0) continue;
    const double docs = static_cast<double>(j);
    std::vector<std::pair<double, const std::string*>> scored;
    for (const auto& [token, s] : spread) {
      const double score = std::log(n / static_cast<double>(df.at(token))) *
                           ((static_cast<double>(s.second) / docs) * (s.first / docs));
      if (score > 0) scored.emplace_back(score, &token);
    }
    std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
      const auto ka = detail::total_key(a.first), kb = detail::total_key(b.first);
      if (ka != kb) return ka > kb;
      return *a.second < *b.second;
    });
    for (std::size_t k = 0; k < scored.size() && k < kThemeKeywords; ++k) out[c].push_back(*scored[k].second);
  }
  return out;
}

}  // namespace quilo::embed
