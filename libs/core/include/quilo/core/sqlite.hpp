#pragma once
// A thin RAII layer over the system SQLite library: connections, prepared statements with
// typed binding and column access, and a transaction guard. Engine failures come back as
// CoreError::Database carrying SQLite's message and extended result code.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quilo/core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quilo::core::sql {

using Bytes = std::vector<std::uint8_t>;

enum class OpenMode : std::uint8_t {
  ReadWrite,        // the file must exist
  ReadWriteCreate,  // created when missing
  ReadOnly,
};

// The statement a transaction begins with.
enum class TransactionBehavior : std::uint8_t { Deferred, Immediate, Exclusive };

// SQLite's fundamental column types, with the engine's numbering.
enum class ColumnType : std::uint8_t { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };
std::string_view column_type_name(ColumnType type) noexcept;

class Connection;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...).
  [[nodiscard]] Result<void> bind_null(int index);
  [[nodiscard]] Result<void> bind_int64(int index, std::int64_t value);
  [[nodiscard]] Result<void> bind_double(int index, double value);
  [[nodiscard]] Result<void> bind_text(int index, std::string_view value);
  [[nodiscard]] Result<void> bind_blob(int index, std::span<const std::uint8_t> value);
  int parameter_count() const noexcept;

  // bool, integers, floating point, text (string, string_view, const char*), Bytes or
  // span<const uint8_t> (blob), nullptr and std::optional of any of these (none = NULL).
  template <class T>
  [[nodiscard]] Result<void> bind(int index, const T& value);
  // Binds ?1..?N in order.
  template <class... A>
  [[nodiscard]] Result<void> bind_all(const A&... args);

  // Advances one row: true when a row is ready, false when the statement is done.
  [[nodiscard]] Result<bool> step();
  // Steps until done, ignoring any rows.
  [[nodiscard]] Result<void> run();
  // Ready to run again with the same bindings; clear_bindings() sets all to NULL.
  void reset() noexcept;
  void clear_bindings() noexcept;

  int column_count() const noexcept;
  std::string column_name(int index) const;
  ColumnType column_type(int index) const noexcept;
  bool is_null(int index) const noexcept;
  // Unchecked access with the engine's own conversions (columns numbered from 0).
  std::int64_t column_int64(int index) const noexcept;
  double column_double(int index) const noexcept;
  std::string column_text(int index) const;
  Bytes column_blob(int index) const;

  // Checked access: a stored value of another type fails with CoreError::Database
  // ("invalid column type Text at index 2, name title"). Integer columns convert to
  // double; nothing else converts. std::optional<T> reads NULL as none.
  // T: bool, integral types (range-checked), double, std::string, Bytes, std::optional<...>.
  template <class T>
  [[nodiscard]] Result<T> get(int index) const;

  std::string sql() const;
  sqlite3_stmt* raw() const noexcept { return stmt_; }
  explicit operator bool() const noexcept { return stmt_ != nullptr; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  CoreError error(int rc) const;
  CoreError type_error(int index, ColumnType found) const;
  [[nodiscard]] Result<std::int64_t> get_int64_checked(int index, std::int64_t min, std::int64_t max) const;
  [[nodiscard]] Result<double> get_double_checked(int index) const;
  [[nodiscard]] Result<std::string> get_text_checked(int index) const;
  [[nodiscard]] Result<Bytes> get_blob_checked(int index) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

class Transaction;

namespace detail {
struct StatementCache;
}

// A prepared statement borrowed from its connection's cache; it is reset, its bindings
// cleared, and it goes back to the cache when dropped.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept = default;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() noexcept { return stmt_; }
  Statement* operator->() noexcept { return &stmt_; }

 private:
  friend class Connection;
  CachedStatement(std::weak_ptr<detail::StatementCache> cache, std::string sql, Statement stmt)
      : cache_(std::move(cache)), sql_(std::move(sql)), stmt_(std::move(stmt)) {}
  std::weak_ptr<detail::StatementCache> cache_;
  std::string sql_;
  Statement stmt_;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens without the engine's own mutex: every connection is used by one thread at a
  // time, behind the locks of Db.
  [[nodiscard]] static Result<Connection> open(const std::filesystem::path& path, OpenMode mode);

  // Runs one or more statements separated by semicolons, without parameters.
  [[nodiscard]] Result<void> exec(std::string_view sql);
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // Prepares through the connection's statement cache (the 16 most recently used
  // statements are kept): repeated statements skip the engine's compiler.
  [[nodiscard]] Result<CachedStatement> prepare_cached(std::string_view sql);
  void set_statement_cache_capacity(std::size_t capacity);
  void flush_statement_cache() noexcept;
  // Statements now waiting in the cache (borrowed ones are not counted).
  std::size_t cached_statements() const noexcept;

  // Prepares (through the statement cache), binds ?1..?N, runs to completion; answers
  // the number of rows changed.
  template <class... A>
  [[nodiscard]] Result<std::int64_t> execute(std::string_view sql, const A&... args);
  // The first column of the first row, or none when there is no row (also through the
  // statement cache; the statement is reset when the value is read).
  template <class T, class... A>
  [[nodiscard]] Result<std::optional<T>> query_value(std::string_view sql, const A&... args);

  [[nodiscard]] Result<void> set_busy_timeout(int milliseconds);
  // A PRAGMA's single value as text (for example journal_mode), or none.
  [[nodiscard]] Result<std::optional<std::string>> pragma_text(std::string_view name);
  [[nodiscard]] Result<std::int64_t> user_version();

  void set_transaction_behavior(TransactionBehavior behavior) noexcept { behavior_ = behavior; }
  TransactionBehavior transaction_behavior() const noexcept { return behavior_; }
  // Begins with the configured statement ("BEGIN DEFERRED" unless configured otherwise).
  [[nodiscard]] Result<Transaction> transaction();

  bool in_transaction() const noexcept;  // not in autocommit mode
  bool is_read_only() const noexcept;
  std::int64_t last_insert_rowid() const noexcept;
  std::int64_t changes() const noexcept;
  const std::filesystem::path& path() const noexcept { return path_; }

  // The connection's latest error as a CoreError::Database.
  CoreError last_error(int rc) const;
  sqlite3* raw() const noexcept { return db_; }
  explicit operator bool() const noexcept { return db_ != nullptr; }

 private:
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  TransactionBehavior behavior_ = TransactionBehavior::Deferred;
  std::shared_ptr<detail::StatementCache> cache_;
};

// Rolls back when dropped without a successful commit; a failed COMMIT that leaves the
// transaction open is rolled back too.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  [[nodiscard]] Result<void> commit();
  [[nodiscard]] Result<void> rollback();
  Connection& connection() const noexcept { return *conn_; }
  Connection* operator->() const noexcept { return conn_; }
  bool active() const noexcept { return conn_ != nullptr; }

 private:
  friend class Connection;
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// ---- templates ----

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool dependent_false = false;
}  // namespace detail

template <class T>
[[nodiscard]] Result<void> Statement::bind(int index, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::is_optional<U>::value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    return bind_null(index);
  } else if constexpr (std::is_same_v<U, bool>) {
    return bind_int64(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<U>) {
    static_assert(sizeof(U) < 8 || std::is_signed_v<U>,
                  "unsigned 64-bit values do not fit the engine's integer; convert explicitly");
    return bind_int64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<U>) {
    return bind_double(index, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return bind_text(index, std::string_view(value));
  } else if constexpr (std::is_convertible_v<const U&, std::span<const std::uint8_t>>) {
    return bind_blob(index, std::span<const std::uint8_t>(value));
  } else {
    static_assert(detail::dependent_false<U>, "no SQL binding for this type");
  }
}

template <class... A>
[[nodiscard]] Result<void> Statement::bind_all(const A&... args) {
  int index = 0;
  Result<void> result;
  ((result.has_value() ? (void)(result = bind(++index, args)) : (void)0), ...);
  return result;
}

template <class T>
[[nodiscard]] Result<T> Statement::get(int index) const {
  if constexpr (detail::is_optional<T>::value) {
    if (is_null(index)) return T{};
    auto inner = get<typename T::value_type>(index);
    if (!inner) return std::unexpected(std::move(inner).error());
    return T{std::move(*inner)};
  } else if constexpr (std::is_same_v<T, bool>) {
    auto v = get_int64_checked(index, INT64_MIN, INT64_MAX);
    if (!v) return std::unexpected(std::move(v).error());
    return *v != 0;
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(sizeof(T) < 8 || std::is_signed_v<T>, "read unsigned 64-bit values as int64_t");
    auto v = get_int64_checked(index, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                               static_cast<std::int64_t>(std::numeric_limits<T>::max()));
    if (!v) return std::unexpected(std::move(v).error());
    return static_cast<T>(*v);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto v = get_double_checked(index);
    if (!v) return std::unexpected(std::move(v).error());
    return static_cast<T>(*v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return get_text_checked(index);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return get_blob_checked(index);
  } else {
    static_assert(detail::dependent_false<T>, "no SQL column reading for this type");
  }
}

template <class... A>
[[nodiscard]] Result<std::int64_t> Connection::execute(std::string_view sql, const A&... args) {
  auto stmt = prepare_cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  if (auto b = (*stmt)->bind_all(args...); !b) return std::unexpected(std::move(b).error());
  if (auto r = (*stmt)->run(); !r) return std::unexpected(std::move(r).error());
  return changes();
}

template <class T, class... A>
[[nodiscard]] Result<std::optional<T>> Connection::query_value(std::string_view sql, const A&... args) {
  auto stmt = prepare_cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  if (auto b = (*stmt)->bind_all(args...); !b) return std::unexpected(std::move(b).error());
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row) return std::optional<T>{};
  auto v = (*stmt)->get<T>(0);
  if (!v) return std::unexpected(std::move(v).error());
  return std::optional<T>{std::move(*v)};
}

}  // namespace quilo::core::sql
