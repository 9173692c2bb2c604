#include "rank.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "../common/order.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/mutex.hpp"
#include "quilo/core/sqlite.hpp"

namespace quilo::embed::detail {

namespace {

constexpr const char* kSizesPointer = "quilo_doc_sizes";
// The engine's structure record: its row id in the table's data records.
constexpr std::int64_t kStructureRow = 10;

// What one query keeps between rows: the inverse document frequency of each phrase, the mean
// row length, and room for the phrase frequencies of a row.
struct QueryData {
  double avgdl = 0;
  std::vector<double> idf;
  std::vector<double> freq;
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* hits) {
  ++*static_cast<sqlite3_int64*>(hits);
  return SQLITE_OK;
}

QueryData* query_data(const Fts5ExtensionApi* api, Fts5Context* fts, int* rc) {
  auto* data = static_cast<QueryData*>(api->xGetAuxdata(fts, 0));
  if (data) return data;
  auto fresh = std::make_unique<QueryData>();
  sqlite3_int64 rows = 0, tokens = 0;
  *rc = api->xRowCount(fts, &rows);
  if (*rc == SQLITE_OK) *rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (*rc != SQLITE_OK) return nullptr;
  fresh->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  const int phrases = api->xPhraseCount(fts);
  for (int i = 0; i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    *rc = api->xQueryPhrase(fts, i, &hits, count_row);
    if (*rc != SQLITE_OK) return nullptr;
    double idf = std::log((static_cast<double>(rows) - static_cast<double>(hits) + 0.5) /
                          (static_cast<double>(hits) + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    fresh->idf.push_back(idf);
  }
  fresh->freq.resize(fresh->idf.size());
  data = fresh.release();
  *rc = api->xSetAuxdata(fts, data, [](void* p) { delete static_cast<QueryData*>(p); });
  return *rc == SQLITE_OK ? data : nullptr;
}

// bm25 as the engine computes it (k1 = 1.2, b = 0.75, the same operations in the same order), the
// row's length taken from the counts passed as the last argument when they hold the row.
void rank_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_values,
                   sqlite3_value** values) {
  constexpr double k1 = 1.2, b = 0.75;
  int rc = SQLITE_OK;
  QueryData* data = query_data(api, fts, &rc);
  if (!data) {
    sqlite3_result_error_code(ctx, rc == SQLITE_OK ? SQLITE_ERROR : rc);
    return;
  }
  const int weights = n_values > 0 ? n_values - 1 : 0;
  const auto* sizes =
      n_values > 0 ? static_cast<const DocSizes*>(sqlite3_value_pointer(values[n_values - 1], kSizesPointer))
                   : nullptr;
  std::fill(data->freq.begin(), data->freq.end(), 0.0);
  int instances = 0;
  rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK && phrase >= 0 && static_cast<std::size_t>(phrase) < data->freq.size())
      data->freq[static_cast<std::size_t>(phrase)] +=
          weights > column ? sqlite3_value_double(values[column]) : 1.0;
  }
  double length = 0;
  if (rc == SQLITE_OK) {
    std::optional<std::int32_t> known = sizes ? sizes->find(api->xRowid(fts)) : std::nullopt;
    if (known) {
      length = static_cast<double>(*known);
    } else {
      int tokens = 0;
      rc = api->xColumnSize(fts, -1, &tokens);
      length = static_cast<double>(tokens);
    }
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  double score = 0.0;
  for (std::size_t i = 0; i < data->idf.size(); ++i) {
    score += data->idf[i] *
             ((data->freq[i] * (k1 + 1.0)) / (data->freq[i] + k1 * (1 - b + b * length / data->avgdl)));
  }
  sqlite3_result_double(ctx, -1.0 * score);
}

// A varint of the engine's record format: seven bits a byte, high bits first, the ninth byte whole.
std::uint64_t read_varint(const std::uint8_t* p, std::size_t n, std::size_t& at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 9 && at < n; ++i) {
    const std::uint8_t byte = p[at++];
    if (i == 8) return (v << 8) | byte;
    v = (v << 7) | (byte & 0x7f);
    if (!(byte & 0x80)) return v;
  }
  return v;
}

struct Cached {
  std::vector<std::uint8_t> structure;
  std::shared_ptr<const DocSizes> sizes;
};

base::Mutex<std::map<std::string, Cached>>& cache() {
  static base::Mutex<std::map<std::string, Cached>> entries;
  return entries;
}

std::string cache_key(const std::filesystem::path& folder, std::string_view table) {
  std::string key;
  for (const auto& part : folder) {
    if (part.empty() || part == ".") continue;
    key += part.string();
    key += '/';
  }
  key += '\0';
  key += table;
  return key;
}

}  // namespace

std::optional<std::int32_t> DocSizes::find(std::int64_t rowid) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), rowid,
                             [](const auto& row, std::int64_t id) { return row.first < id; });
  if (it == rows_.end() || it->first != rowid) return std::nullopt;
  return it->second;
}

core::Result<std::shared_ptr<const DocSizes>> doc_sizes(core::Conn& conn, const std::filesystem::path& folder,
                                                        std::string_view table) {
  using Out = std::shared_ptr<const DocSizes>;
  auto structure = conn.query_value<core::sql::Bytes>(
      fmt::format("SELECT block FROM \"{}_data\" WHERE id = {}", table, kStructureRow));
  if (!structure || !*structure) return Out{};
  auto guard = cache().lock();
  auto& entries = held(guard);
  Cached& entry = entries[cache_key(folder, table)];
  if (entry.sizes && entry.structure == **structure) return entry.sizes;
  auto stmt = conn.prepare(fmt::format("SELECT id, sz FROM \"{}_docsize\"", table));
  if (!stmt) return Out{};
  std::vector<std::pair<std::int64_t, std::int32_t>> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return Out{};
    if (!*row) break;
    const auto blob = stmt->column_blob(1);
    std::uint64_t total = 0;
    for (std::size_t at = 0; at < blob.size();) total += read_varint(blob.data(), blob.size(), at);
    rows.emplace_back(stmt->column_int64(0), static_cast<std::int32_t>(std::min<std::uint64_t>(
                                                 total, std::numeric_limits<std::int32_t>::max())));
  }
  std::sort(rows.begin(), rows.end());
  entry.structure = std::move(**structure);
  entry.sizes = std::make_shared<const DocSizes>(std::move(rows));
  return entry.sizes;
}

bool ensure_rank_function(core::Conn& conn) {
  // Already there when a statement that names it compiles.
  if (conn.prepare_cached(
          fmt::format("SELECT {}(chunks_fts) FROM chunks_fts WHERE chunks_fts MATCH 'x'", kRankFunction)))
    return true;
  sqlite3_stmt* stmt = nullptr;
  fts5_api* api = nullptr;
  if (sqlite3_prepare_v2(conn.raw(), "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return false;
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (!api || api->iVersion < 2) return false;
  const std::string name(kRankFunction);
  return api->xCreateFunction(api, name.c_str(), nullptr, rank_function, nullptr) == SQLITE_OK;
}

core::Result<void> bind_doc_sizes(core::sql::Statement& stmt, int index, const DocSizes* sizes) {
  if (!sizes) return stmt.bind_null(index);
  // The pointer is read back only by the ranking function, under the type name given here.
  const int rc =
      sqlite3_bind_pointer(stmt.raw(), index, const_cast<DocSizes*>(sizes), kSizesPointer, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(core::CoreError::database(rc, sqlite3_errstr(rc)));
  return {};
}

}  // namespace quilo::embed::detail
