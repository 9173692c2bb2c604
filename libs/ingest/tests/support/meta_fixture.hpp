#pragma once
// A fresh library in its own folder, fakes of the scholarly services on 127.0.0.1 and a
// metadata client pointed at them.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quilo/base/uuid.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ingest/meta/http.hpp"
#include "quilo/net/testing/fake_server.hpp"

namespace quilo::ingest::meta::testing {

namespace fake = net::fake;

inline std::string fixture(std::string_view name) {
  std::ifstream in(std::filesystem::path(QUILO_TEST_DATA) / "services" / std::string(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

// A client whose requests are not spaced, so that tests of other things run at once.
inline std::shared_ptr<MetadataClient> quick_client(
    std::chrono::milliseconds get_timeout = std::chrono::seconds(5)) {
  MetadataClientSettings s;
  s.get_timeout = get_timeout;
  s.read_timeout = get_timeout;
  s.request_interval = [](std::string_view) { return std::chrono::milliseconds(0); };
  return std::make_shared<MetadataClient>(s);
}

// A route that answers its requests with the replies in turn, the last one for ever after.
inline void script(fake::Server& server, std::string path, std::vector<fake::Reply> replies) {
  auto shared = std::make_shared<std::vector<fake::Reply>>(std::move(replies));
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  server.route("GET", std::move(path), [shared, next](const fake::Recorded&) {
    std::size_t i = next->fetch_add(1);
    return (*shared)[std::min(i, shared->size() - 1)];
  });
}

// The four services as prefixes of one fake server.
struct FakeServices {
  fake::Server server;
  MetadataServices services() const {
    return MetadataServices{server.url("/crossref"), server.url("/arxiv/api"), server.url("/openalex"),
                            server.url("/unpaywall")};
  }
  // Requests whose path starts with the prefix.
  std::size_t requests_under(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.path.starts_with(prefix)) ++n;
    return n;
  }
};

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::path(QUILO_TEST_TMP) / "meta" /
           (std::string(info->test_suite_name()) + "." + info->name() + "." + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    auto opened = core::Db::open(dir_);
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
  }
  void TearDown() override {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const core::Db& db() const { return *db_; }
  const std::filesystem::path& dir() const { return dir_; }

  std::string add(std::string_view kind = "pdf", std::string_view title = "A paper") {
    std::string id = base::new_uuid_v7();
    auto r = core::insert_file_source(
        db(), {id, kind, title, "sources/" + id + "/paper.pdf", "hash-" + id, "import"});
    EXPECT_TRUE(r) << r.error().display();
    return id;
  }
  void exec(std::string_view sql) {
    auto r = db().with_writer([&](core::sql::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(r) << r.error().display() << " in " << sql;
  }
  template <class T>
  [[nodiscard]] std::optional<T> value(std::string_view sql) {
    auto r = db().with_writer([&](core::sql::Connection& c) { return c.query_value<T>(sql); });
    EXPECT_TRUE(r) << r.error().display() << " in " << sql;
    return r ? *r : std::nullopt;
  }

 private:
  std::filesystem::path dir_;
  std::optional<core::Db> db_;
};

}  // namespace quilo::ingest::meta::testing
