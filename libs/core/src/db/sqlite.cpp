#include "quilo/core/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <climits>
#include <deque>

namespace quilo::core::sql {

namespace {

CoreError engine_error(sqlite3* db, int rc) {
  if (db == nullptr) return CoreError::database(rc, sqlite3_errstr(rc));
  int code = sqlite3_extended_errcode(db);
  // The connection's last error may belong to another call when rc came from elsewhere.
  if ((code & 0xff) != (rc & 0xff)) return CoreError::database(rc, sqlite3_errstr(rc));
  return CoreError::database(code, sqlite3_errmsg(db));
}

}  // namespace

std::string_view column_type_name(ColumnType type) noexcept {
  switch (type) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Float: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  return "Null";
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

CoreError Statement::error(int rc) const { return engine_error(db_, rc); }

Result<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}
Result<void> Statement::bind_int64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}
Result<void> Statement::bind_double(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}
Result<void> Statement::bind_text(int index, std::string_view value) {
  // The engine binds NULL for a null pointer; an empty view may have one, yet is text.
  const char* data = value.data() != nullptr ? value.data() : "";
  int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}
Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob must stay a blob, not NULL: give the engine a non-null pointer.
  static const std::uint8_t empty = 0;
  const void* data = value.empty() ? &empty : value.data();
  int rc = sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}
int Statement::parameter_count() const noexcept { return sqlite3_bind_parameter_count(stmt_); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  auto err = error(rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(err));
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) break;
  }
  sqlite3_reset(stmt_);
  return {};
}

void Statement::reset() noexcept { sqlite3_reset(stmt_); }
void Statement::clear_bindings() noexcept { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const noexcept { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}
ColumnType Statement::column_type(int index) const noexcept {
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, index));
}
bool Statement::is_null(int index) const noexcept { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
std::int64_t Statement::column_int64(int index) const noexcept { return sqlite3_column_int64(stmt_, index); }
double Statement::column_double(int index) const noexcept { return sqlite3_column_double(stmt_, index); }
std::string Statement::column_text(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}
Bytes Statement::column_blob(int index) const {
  const void* data = sqlite3_column_blob(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  if (!data || size <= 0) return {};
  auto* p = static_cast<const std::uint8_t*>(data);
  return Bytes(p, p + size);
}

CoreError Statement::type_error(int index, ColumnType found) const {
  return CoreError::database(
      SQLITE_MISMATCH, fmt::format("invalid column type {} at index {}, name {}", column_type_name(found),
                                   index, column_name(index)));
}

Result<std::int64_t> Statement::get_int64_checked(int index, std::int64_t min, std::int64_t max) const {
  if (index < 0 || index >= column_count())
    return std::unexpected(CoreError::database(SQLITE_RANGE, fmt::format("invalid column index {}", index)));
  ColumnType t = column_type(index);
  if (t != ColumnType::Integer) return std::unexpected(type_error(index, t));
  std::int64_t v = column_int64(index);
  if (v < min || v > max)
    return std::unexpected(CoreError::database(
        SQLITE_RANGE,
        fmt::format("integer {} out of range at index {}, name {}", v, index, column_name(index))));
  return v;
}

Result<double> Statement::get_double_checked(int index) const {
  if (index < 0 || index >= column_count())
    return std::unexpected(CoreError::database(SQLITE_RANGE, fmt::format("invalid column index {}", index)));
  ColumnType t = column_type(index);
  if (t != ColumnType::Float && t != ColumnType::Integer) return std::unexpected(type_error(index, t));
  return column_double(index);
}

Result<std::string> Statement::get_text_checked(int index) const {
  if (index < 0 || index >= column_count())
    return std::unexpected(CoreError::database(SQLITE_RANGE, fmt::format("invalid column index {}", index)));
  ColumnType t = column_type(index);
  if (t != ColumnType::Text) return std::unexpected(type_error(index, t));
  return column_text(index);
}

Result<Bytes> Statement::get_blob_checked(int index) const {
  if (index < 0 || index >= column_count())
    return std::unexpected(CoreError::database(SQLITE_RANGE, fmt::format("invalid column index {}", index)));
  ColumnType t = column_type(index);
  if (t != ColumnType::Blob) return std::unexpected(type_error(index, t));
  return column_blob(index);
}

std::string Statement::sql() const {
  const char* text = sqlite3_sql(stmt_);
  return text ? text : "";
}

// ---- statement cache ----

namespace detail {
struct StatementCache {
  std::size_t capacity = 16;
  std::deque<std::pair<std::string, Statement>> entries;  // most recently returned first

  void put(std::string sql, Statement stmt) {
    if (capacity == 0) return;
    entries.emplace_front(std::move(sql), std::move(stmt));
    while (entries.size() > capacity) entries.pop_back();
  }
};
}  // namespace detail

CachedStatement::~CachedStatement() {
  if (!stmt_) return;
  stmt_.reset();
  stmt_.clear_bindings();
  if (auto cache = cache_.lock()) cache->put(std::move(sql_), std::move(stmt_));
}

Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_shared<detail::StatementCache>();
  for (auto it = cache_->entries.begin(); it != cache_->entries.end(); ++it) {
    if (it->first == sql) {
      Statement stmt = std::move(it->second);
      std::string text = std::move(it->first);
      cache_->entries.erase(it);
      return CachedStatement(cache_, std::move(text), std::move(stmt));
    }
  }
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  return CachedStatement(cache_, std::string(sql), std::move(*stmt));
}

void Connection::set_statement_cache_capacity(std::size_t capacity) {
  if (!cache_) cache_ = std::make_shared<detail::StatementCache>();
  cache_->capacity = capacity;
  while (cache_->entries.size() > capacity) cache_->entries.pop_back();
}

void Connection::flush_statement_cache() noexcept {
  if (cache_) cache_->entries.clear();
}

std::size_t Connection::cached_statements() const noexcept { return cache_ ? cache_->entries.size() : 0; }

// ---- Connection ----

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      behavior_(other.behavior_),
      cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    cache_.reset();
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
    behavior_ = other.behavior_;
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() {
  // Cached statements first: the engine closes a connection only once they are gone.
  cache_.reset();
  if (db_) sqlite3_close_v2(db_);
}

Result<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    CoreError err = db ? CoreError::database(sqlite3_extended_errcode(db), sqlite3_errmsg(db))
                       : CoreError::database(rc, sqlite3_errstr(rc));
    if (db) sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  Connection conn;
  conn.db_ = db;
  conn.path_ = path;
  return conn;
}

CoreError Connection::last_error(int rc) const { return engine_error(db_, rc); }

Result<void> Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string msg = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    int code = sqlite3_extended_errcode(db_);
    if ((code & 0xff) != (rc & 0xff)) code = rc;
    return std::unexpected(CoreError::database(code, std::move(msg)));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    auto err = last_error(rc);
    if (stmt) sqlite3_finalize(stmt);
    return std::unexpected(std::move(err));
  }
  if (stmt == nullptr) return std::unexpected(CoreError::database(SQLITE_MISUSE, "empty SQL statement"));
  // A second statement after the first would be silently ignored: refuse it.
  if (tail != nullptr) {
    std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    for (char c : rest) {
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != ';') {
        sqlite3_finalize(stmt);
        return std::unexpected(CoreError::database(SQLITE_MISUSE, "multiple statements provided"));
      }
    }
  }
  return Statement(stmt, db_);
}

Result<void> Connection::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<std::optional<std::string>> Connection::pragma_text(std::string_view name) {
  auto stmt = prepare(fmt::format("PRAGMA {}", name));
  if (!stmt) return std::unexpected(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row || stmt->is_null(0)) return std::optional<std::string>{};
  return std::optional<std::string>{stmt->column_text(0)};
}

Result<std::int64_t> Connection::user_version() {
  auto v = query_value<std::int64_t>("PRAGMA user_version");
  if (!v) return std::unexpected(std::move(v).error());
  return v->value_or(0);
}

Result<Transaction> Connection::transaction() {
  const char* begin = "BEGIN DEFERRED";
  if (behavior_ == TransactionBehavior::Immediate) begin = "BEGIN IMMEDIATE";
  if (behavior_ == TransactionBehavior::Exclusive) begin = "BEGIN EXCLUSIVE";
  if (auto r = exec(begin); !r) return std::unexpected(std::move(r).error());
  return Transaction(this);
}

bool Connection::in_transaction() const noexcept { return sqlite3_get_autocommit(db_) == 0; }
bool Connection::is_read_only() const noexcept { return sqlite3_db_readonly(db_, "main") == 1; }
std::int64_t Connection::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(db_); }

// ---- Transaction ----

Transaction::~Transaction() {
  if (conn_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) return {};
  auto r = conn->exec("COMMIT");
  if (!r) {
    if (conn->in_transaction()) (void)conn->exec("ROLLBACK");
    return std::unexpected(std::move(r).error());
  }
  return {};
}

Result<void> Transaction::rollback() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr || !conn->in_transaction()) return {};
  return conn->exec("ROLLBACK");
}

}  // namespace quilo::core::sql
