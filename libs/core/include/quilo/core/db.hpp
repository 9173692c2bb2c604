#pragma once
// The handle of one profile's library database: its data folder, the one read-write
// connection behind a poisonable lock, and a small pool of read-only connections.
// Copies of a Db are cheap and share all of this.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "quilo/base/mutex.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/sqlite.hpp"

namespace quilo::core {

// The library database file inside a data folder.
inline constexpr std::string_view kDatabaseFileName = "quilo.db";
// Idle read-only connections kept for reuse; more are closed when returned.
inline constexpr std::size_t kMaxIdleReaders = 2;

// The writer connection, held locked for as long as the guard lives.
using Writer = base::MutexGuard<sql::Connection>;

class Db;

// The connection a store read runs on: a reader from the pool, or the writer inside a Tx.
using Conn = sql::Connection;

// An open transaction on the writer connection, under the writer lock; only Db::write
// makes one. Store writers take it first: several of them called with one Tx commit
// together, or not at all. It converts to the writer connection, so store reads take it
// too and then see the transaction's uncommitted rows.
class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Conn& conn() const noexcept { return *conn_; }
  operator Conn&() const noexcept { return *conn_; }
  Conn* operator->() const noexcept { return conn_; }

  // Runs `f()` (which returns a Result) inside a savepoint: when it fails, its changes
  // are undone and the transaction goes on as it was before the call. Store writers
  // that write more than one statement run their work through it, so a caller that
  // goes on after a failed store call never commits half of it.
  template <class F>
  auto atomic(F&& f) -> std::invoke_result_t<F>;

 private:
  friend class Db;
  template <class F>
  friend auto write_alone(const Db& db, F&& f) -> std::invoke_result_t<F, Tx&>;
  explicit Tx(Conn& conn) noexcept : conn_(&conn) {}
  Conn* conn_;
  // The transaction holds one store call whose failure rolls all of it back, so that
  // call's own savepoint would repeat the rollback: the next atomic() skips it.
  bool sole_call_ = false;
};

namespace detail {
struct DbShared;
}

// A read-only connection borrowed from the pool; it goes back (or is closed) when dropped.
class Reader {
 public:
  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&&) = delete;
  Reader(const Reader&) = delete;
  ~Reader();

  sql::Connection& operator*() noexcept { return conn_; }
  sql::Connection* operator->() noexcept { return &conn_; }
  sql::Connection& get() noexcept { return conn_; }

 private:
  friend class Db;
  Reader(std::shared_ptr<detail::DbShared> shared, sql::Connection conn)
      : shared_(std::move(shared)), conn_(std::move(conn)) {}
  std::shared_ptr<detail::DbShared> shared_;
  sql::Connection conn_;
};

class Db {
 public:
  // Opens (creating the folder and file when missing) the library database in
  // `data_dir` and brings its schema up to date. Refuses a file that is not a library
  // database or one written by a newer version, before changing anything.
  [[nodiscard]] static Result<Db> open(const std::filesystem::path& data_dir);

  // The folder holding the database file; relative file paths of sources and figures
  // are relative to it.
  const std::filesystem::path& dir() const noexcept;
  std::filesystem::path file() const { return dir() / kDatabaseFileName; }

  // Locks the writer; CoreError::Invalid "database lock poisoned" when an earlier holder
  // failed while holding it (nothing is touched then).
  [[nodiscard]] Result<Writer> writer() const;
  // Borrows a read-only connection: the most recently returned idle one, or a new one.
  [[nodiscard]] Result<Reader> reader() const;

  // True when an earlier holder of the writer lock failed while holding it; answers
  // without waiting for the lock.
  bool writer_poisoned() const noexcept;

  // The way store calls reach the database. `f` returns a Result.
  //
  // write: locks the writer (CoreError::Invalid "database lock poisoned" when poisoned,
  // and `f` does not run), begins a transaction, runs `f(Tx&)` and commits when it
  // succeeds; a failure of `f` or of the commit rolls everything back.
  template <class F>
  auto write(F&& f) const -> std::invoke_result_t<F, Tx&>;
  // read: runs `f(Conn&)` in one read transaction on a connection from the reader pool,
  // so it never waits for the writer and sees one committed state. Fails like write
  // when the writer lock is poisoned.
  template <class F>
  auto read(F&& f) const -> std::invoke_result_t<F, Conn&>;

  // Runs `f(sql::Connection&)` under the writer lock, outside any transaction.
  template <class F>
  auto with_writer(F&& f) const -> std::invoke_result_t<F, sql::Connection&>;
  // Runs `f(sql::Connection&)` on a connection from the reader pool, whatever the state
  // of the writer lock.
  template <class F>
  auto with_reader(F&& f) const -> std::invoke_result_t<F, sql::Connection&>;

  // The library-open flag shared by all copies: false when the library is opened; the
  // first listing of the session sets it with an atomic exchange.
  std::atomic<bool>& library_open_flag() const noexcept;

  // Idle readers now in the pool.
  std::size_t idle_readers() const;
  bool same_handle(const Db& other) const noexcept { return shared_ == other.shared_; }

 private:
  explicit Db(std::shared_ptr<detail::DbShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::DbShared> shared_;
};

// A new read-only connection on the library database in `data_dir`, without the
// engine's own mutex, with busy timeout 5000 ms, cache_size -8000, mmap_size 256 MiB and
// temp_store MEMORY. Failure is CoreError::Database.
[[nodiscard]] Result<sql::Connection> open_reader(const std::filesystem::path& data_dir);

template <class F>
auto Tx::atomic(F&& f) -> std::invoke_result_t<F> {
  // Only the outermost call may go without: calls nested in it still get theirs.
  if (std::exchange(sole_call_, false)) return std::forward<F>(f)();
  if (auto begun = conn_->exec("SAVEPOINT store"); !begun) return std::unexpected(std::move(begun).error());
  auto result = std::forward<F>(f)();
  if (result) {
    auto released = conn_->exec("RELEASE store");
    if (released) return result;
    result = std::unexpected(std::move(released).error());
  }
  // The engine may have ended the whole transaction already; then there is nothing to undo.
  if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK TO store; RELEASE store");
  return result;
}

template <class F>
auto Db::write(F&& f) const -> std::invoke_result_t<F, Tx&> {
  auto guard = writer();
  if (!guard) return std::unexpected(std::move(guard).error());
  auto tx = (*guard)->transaction();
  if (!tx) return std::unexpected(std::move(tx).error());
  Tx handle(**guard);
  auto result = std::forward<F>(f)(handle);
  // Dropping the transaction without a commit rolls it back, still under the lock.
  if (!result) return result;
  if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed).error());
  return result;
}

template <class F>
auto Db::read(F&& f) const -> std::invoke_result_t<F, Conn&> {
  if (writer_poisoned()) return std::unexpected(CoreError::lock_poisoned());
  auto conn = reader();
  if (!conn) return std::unexpected(std::move(conn).error());
  // One snapshot for every statement of `f`; the reader ends it when it goes back.
  if (auto begun = (*conn)->exec("BEGIN"); !begun) return std::unexpected(std::move(begun).error());
  return std::forward<F>(f)(**conn);
}

// The Db form of a store writer: Db::write around one call of its Tx form. The call's
// failure rolls back the whole transaction, so its outermost savepoint is left out.
template <class F>
auto write_alone(const Db& db, F&& f) -> std::invoke_result_t<F, Tx&> {
  return db.write([&](Tx& tx) {
    tx.sole_call_ = true;
    return std::forward<F>(f)(tx);
  });
}

template <class F>
auto Db::with_writer(F&& f) const -> std::invoke_result_t<F, sql::Connection&> {
  auto guard = writer();
  if (!guard) return std::unexpected(std::move(guard).error());
  return std::forward<F>(f)(**guard);
}

template <class F>
auto Db::with_reader(F&& f) const -> std::invoke_result_t<F, sql::Connection&> {
  auto conn = reader();
  if (!conn) return std::unexpected(std::move(conn).error());
  return std::forward<F>(f)(**conn);
}

}  // namespace quilo::core
