#include "quilo/core/db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <system_error>
#include <vector>

#include "quilo/core/migrations.hpp"

namespace quilo::core {

namespace detail {
struct DbShared {
  DbShared(std::filesystem::path d, sql::Connection w) : dir(std::move(d)), writer(std::move(w)) {}
  std::filesystem::path dir;
  base::Mutex<sql::Connection> writer;
  base::Mutex<std::vector<sql::Connection>> readers;
  std::atomic<bool> library_open{false};
};
}  // namespace detail

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Engine errors while opening name the file, so the sentence says what was refused.
CoreError open_error(const std::filesystem::path& file, CoreError err) {
  if (err.kind == CoreErrorKind::Database)
    err.text = fmt::format("cannot open the library database {}: {}", file.string(), err.text);
  return err;
}

}  // namespace

Result<sql::Connection> open_reader(const std::filesystem::path& data_dir) {
  auto conn = sql::Connection::open(data_dir / kDatabaseFileName, sql::OpenMode::ReadOnly);
  if (!conn) return std::unexpected(std::move(conn).error());
  if (auto r = conn->set_busy_timeout(kBusyTimeoutMs); !r) return std::unexpected(r.error());
  auto r = conn->exec("PRAGMA cache_size = -8000; PRAGMA mmap_size = 268435456; PRAGMA temp_store = MEMORY;");
  if (!r) return std::unexpected(std::move(r).error());
  return conn;
}

Result<Db> Db::open(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(CoreError::from_io(ec));
  const auto file = data_dir / kDatabaseFileName;

  auto conn = sql::Connection::open(file, sql::OpenMode::ReadWriteCreate);
  if (!conn) return std::unexpected(open_error(file, std::move(conn).error()));
  if (auto r = conn->set_busy_timeout(kBusyTimeoutMs); !r)
    return std::unexpected(open_error(file, r.error()));
  // Refuse a foreign or newer file before anything is written to it.
  if (auto v = check_library_database(*conn); !v)
    return std::unexpected(open_error(file, std::move(v).error()));
  // The engine quietly falls back to reading a file it may not write; every later write
  // would then fail, so refuse here instead.
  if (conn->is_read_only())
    return std::unexpected(
        open_error(file, CoreError::database(SQLITE_READONLY, "the file cannot be written")));

  auto mode = conn->pragma_text("journal_mode = WAL");
  if (!mode) return std::unexpected(open_error(file, std::move(mode).error()));
  if (!*mode || **mode != "wal")
    return std::unexpected(open_error(
        file, CoreError::database(0, fmt::format("write-ahead logging is not available (journal mode {})",
                                                 mode->value_or("unknown")))));
  if (auto r = conn->exec("PRAGMA foreign_keys = ON"); !r)
    return std::unexpected(open_error(file, r.error()));
  if (auto r = run_migrations(*conn); !r) return std::unexpected(open_error(file, r.error()));

  auto shared = std::make_shared<detail::DbShared>(data_dir, std::move(*conn));
  return Db(std::move(shared));
}

const std::filesystem::path& Db::dir() const noexcept { return shared_->dir; }

Result<Writer> Db::writer() const {
  auto guard = shared_->writer.lock();
  if (!guard) return std::unexpected(CoreError::lock_poisoned());
  return std::move(*guard);
}

bool Db::writer_poisoned() const noexcept { return shared_->writer.is_poisoned(); }

Result<Reader> Db::reader() const {
  {
    auto pool = shared_->readers.lock();
    if (pool && !(*pool)->empty()) {
      sql::Connection conn = std::move((*pool)->back());
      (*pool)->pop_back();
      return Reader(shared_, std::move(conn));
    }
  }
  auto conn = open_reader(shared_->dir);
  if (!conn) return std::unexpected(std::move(conn).error());
  return Reader(shared_, std::move(*conn));
}

std::atomic<bool>& Db::library_open_flag() const noexcept { return shared_->library_open; }

std::size_t Db::idle_readers() const {
  auto pool = shared_->readers.lock();
  return pool ? (*pool)->size() : 0;
}

Reader::Reader(Reader&& other) noexcept : shared_(std::move(other.shared_)), conn_(std::move(other.conn_)) {}

Reader::~Reader() {
  if (!shared_ || !conn_) return;
  // A read left open would pin an old snapshot for the next borrower.
  if (conn_.in_transaction()) (void)conn_.exec("ROLLBACK");
  auto pool = shared_->readers.lock();
  if (pool && (*pool)->size() < kMaxIdleReaders) (*pool)->push_back(std::move(conn_));
}

}  // namespace quilo::core
