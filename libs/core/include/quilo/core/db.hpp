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
  static Result<Db> open(const std::filesystem::path& data_dir);

  // The folder holding the database file; relative file paths of sources and figures
  // are relative to it.
  const std::filesystem::path& dir() const noexcept;
  std::filesystem::path file() const { return dir() / kDatabaseFileName; }

  // Locks the writer; CoreError::Invalid "database lock poisoned" when an earlier holder
  // failed while holding it (nothing is touched then).
  Result<Writer> writer() const;
  // Borrows a read-only connection: the most recently returned idle one, or a new one.
  Result<Reader> reader() const;

  // Runs `f(sql::Connection&)` under the writer lock; `f` returns a Result.
  template <class F>
  auto with_writer(F&& f) const -> std::invoke_result_t<F, sql::Connection&>;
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
Result<sql::Connection> open_reader(const std::filesystem::path& data_dir);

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
