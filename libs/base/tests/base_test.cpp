#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "quilo/base/encoding.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/json.hpp"
#include "quilo/base/mutex.hpp"
#include "quilo/base/thread.hpp"
#include "quilo/base/time.hpp"
#include "quilo/base/uuid.hpp"
#include "quilo/platform/process.hpp"
#include "quilo/platform/thread.hpp"

namespace fs = std::filesystem;
using namespace quilo;

namespace {
fs::path scratch(const std::string& name) {
  fs::path dir = fs::path(QUILO_TEST_TMP) / "base" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

struct SilentPanics : ::testing::Test {
  void SetUp() override {
    base::set_panic_hook([](const PanicInfo&) {});
  }
  void TearDown() override { base::take_panic_hook(); }
};
}  // namespace

TEST(Time, FormatsSixDigitsAndZ) {
  using namespace std::chrono;
  base::SystemTime t =
      time_point_cast<microseconds>(sys_days{2025y / 11 / 22}) + 10h + 11min + 12s + 123456us;
  EXPECT_EQ(base::format_rfc3339(t), "2025-11-22T10:11:12.123456Z");
  base::SystemTime whole = time_point_cast<microseconds>(sys_days{1999y / 1 / 2});
  EXPECT_EQ(base::format_rfc3339(whole), "1999-01-02T00:00:00.000000Z");
  auto now = base::now_rfc3339();
  ASSERT_EQ(now.size(), 27u);
  EXPECT_EQ(now[19], '.');
  EXPECT_EQ(now.back(), 'Z');
}

TEST(Time, ParsesWhatItWritesAndOtherRfc3339Forms) {
  auto now = base::now_utc();
  EXPECT_EQ(base::parse_rfc3339(base::format_rfc3339(now)), now);

  struct Case {
    const char* text;
    const char* normalised;  // nullptr: refused
  };
  const Case cases[] = {
      {"2025-11-22T10:11:12Z", "2025-11-22T10:11:12.000000Z"},
      {"2025-11-22t10:11:12.5z", "2025-11-22T10:11:12.500000Z"},
      {"2025-11-22 10:11:12.1234567891Z", "2025-11-22T10:11:12.123456Z"},
      {"2025-11-22T12:11:12+02:00", "2025-11-22T10:11:12.000000Z"},
      {"2025-11-22T00:30:00-01:15", "2025-11-22T01:45:00.000000Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000000Z"},
      {"2025-02-29T00:00:00Z", nullptr},
      {"2025-11-22T10:11:12", nullptr},
      {"2025-11-22T10:11:12.Z", nullptr},
      {"2025-11-22T24:00:00Z", nullptr},
      {"2025-11-22T10:11:12Z trailing", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = base::parse_rfc3339(c.text);
    if (c.normalised == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(base::format_rfc3339(*parsed), c.normalised) << c.text;
    }
  }
}

TEST_F(SilentPanics, MutexIsPoisonedWhenItsHolderPanics) {
  base::Mutex<int> m(1);
  try {
    auto guard = m.lock();
    ASSERT_TRUE(guard.has_value());
    **guard = 2;
    panic("broken invariant");
  } catch (const Panic& p) { EXPECT_EQ(p.message(), "broken invariant"); }
  EXPECT_TRUE(m.is_poisoned());
  auto again = m.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(*again.error().guard, 2);  // the value stays reachable for repair
}

TEST_F(SilentPanics, MutexStaysHealthyWhenAPanicStartedBeforeTheLock) {
  base::Mutex<int> m(0);
  struct LocksWhileUnwinding {
    base::Mutex<int>* m;
    ~LocksWhileUnwinding() {
      auto g = m->lock();
      if (g) **g = 7;
    }
  };
  try {
    LocksWhileUnwinding l{&m};
    panic("elsewhere");
  } catch (const Panic&) {}
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(**m.lock(), 7);
}

TEST(Mutex, SerialisesWriters) {
  base::Mutex<long> m(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) ++**m.lock();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(**m.lock(), 80000);
}

TEST(PanicHook, RunsWithMessageLocationAndThread) {
  std::string seen;
  unsigned line = 0;
  base::set_panic_hook([&](const PanicInfo& info) {
    seen = fmt::format("{}|{}", info.message, info.thread_name);
    line = info.where.line();
  });
  unsigned expected_line = 0;
  try {
    expected_line = __LINE__ + 1;
    panic("bad state");
  } catch (const Panic&) {}
  base::take_panic_hook();
  EXPECT_EQ(seen, "bad state|main");
  EXPECT_EQ(line, expected_line);
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporaryFile) {
  auto dir = scratch("atomic");
  fs::path target = dir / "state.json";
  ASSERT_TRUE(base::write_atomic(target, "first").has_value());
  ASSERT_TRUE(base::write_atomic(target, std::string(1 << 20, 'x')).has_value());
  EXPECT_EQ(base::read_file(target).value(), std::string(1 << 20, 'x'));
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(AtomicWrite, FailedWriteKeepsTheOldFile) {
  if (platform::is_superuser()) {
    // root ignores folder permissions: make the rename fail by a folder in the way instead.
    auto dir = scratch("atomic-fail-root");
    fs::create_directories(dir / "blocked" / "inner");
    auto r = base::write_atomic(dir / "blocked", "new");
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(fs::is_directory(dir / "blocked" / "inner"));
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1u) << "temporary file left behind";
    return;
  }
  auto dir = scratch("atomic-fail");
  fs::path target = dir / "state.json";
  ASSERT_TRUE(base::write_atomic(target, "old").has_value());
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = base::write_atomic(target, "new");
  fs::permissions(dir, fs::perms::owner_all);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(base::read_file(target).value(), "old");
}

TEST(Sha256, KnownDigestsOfBytesAndFiles) {
  EXPECT_EQ(base::to_hex(base::sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto dir = scratch("sha");
  { std::ofstream(dir / "empty"); }
  EXPECT_EQ(base::to_hex(base::sha256_file(dir / "empty").value()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(base::sha256_file(dir / "missing").has_value());
}

TEST(ReadFile, RefusesFoldersAndMissingFilesWithAnError) {
  auto dir = scratch("read");
  EXPECT_EQ(base::read_file(dir).error(), std::make_error_code(std::errc::is_a_directory));
  EXPECT_EQ(base::read_file(dir / "missing").error(),
            std::make_error_code(std::errc::no_such_file_or_directory));
  ASSERT_TRUE(base::write_atomic(dir / "f", std::string("a\0b", 3)).has_value());
  EXPECT_EQ(base::read_file(dir / "f").value(), std::string("a\0b", 3));
}

TEST(Paths, IsWithinResolvesDotsAndLinks) {
  auto dir = scratch("within");
  fs::create_directories(dir / "data" / "sources");
  fs::create_directories(dir / "outside");
  fs::create_symlink(dir / "outside", dir / "data" / "escape");
  struct Case {
    fs::path path;
    bool inside;
  };
  const Case cases[] = {
      {dir / "data" / "sources" / "a.pdf", true},
      {dir / "data" / "sources" / ".." / "b.pdf", true},
      {dir / "data" / ".." / "outside" / "c.pdf", false},
      {dir / "data" / "escape" / "d.pdf", false},
      {dir / "data2" / "e.pdf", false},
      {dir / "data", true},
  };
  for (const auto& c : cases) EXPECT_EQ(base::is_within(dir / "data", c.path), c.inside) << c.path;
}

TEST(Paths, DataDirFollowsOverrides) {
  auto dirs = [](std::map<std::string, std::string, std::less<>> env) {
    return platform::resolve_user_dirs([env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  };
  struct Case {
    platform::UserDirs dirs;
    std::optional<std::string> override;
    fs::path want;
  } cases[] = {
      {dirs({{"HOME", "/home/someone"}}), "/tmp/q-test-data", "/tmp/q-test-data"},
      {dirs({{"HOME", "/home/someone"}, {"XDG_DATA_HOME", "/tmp/xdg"}}), std::nullopt, "/tmp/xdg/quilo"},
      {dirs({{"HOME", "/home/someone"}, {"XDG_DATA_HOME", "relative"}}),  // not absolute: ignored
       "",                                                                // empty: not an override
       "/home/someone/.local/share/quilo"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::data_dir_for(c.dirs, c.override), c.want);
}

TEST(Uuid, Version7TextIsOrderedAndUnique) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5000; ++i) ids.push_back(base::new_uuid_v7());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(ids[i].size(), 36u);
    EXPECT_EQ(ids[i][14], '7');
    EXPECT_TRUE(std::string("89ab").find(ids[i][19]) != std::string::npos);
    if (i) { EXPECT_LT(ids[i - 1], ids[i]); }
  }
}

namespace rec {
struct Point {
  int x = 0;
  std::optional<std::string> label;
  std::string name;
};
QUILO_JSON_RECORD(Point, x, label, name)

struct Counts {
  std::vector<std::uint8_t> small;
  std::optional<std::int64_t> big;
};
QUILO_JSON_RECORD(Counts, small, big)
}  // namespace rec

TEST(JsonRecord, WritesInListedOrderAndReadsOptionalAsAbsent) {
  rec::Point p{3, std::nullopt, "a"};
  EXPECT_EQ(Json(p).dump(), R"({"x":3,"label":null,"name":"a"})");
  auto back = Json::parse(R"({"name":"b","x":4})").get<rec::Point>();
  EXPECT_EQ(back.x, 4);
  EXPECT_FALSE(back.label.has_value());
  EXPECT_THROW((void)Json::parse(R"({"x":4})").get<rec::Point>(), nlohmann::json::exception);
}

TEST(JsonRecord, IntegersAreReadStrictly) {
  auto ok = Json::parse(R"({"small":[0,255],"big":-9007199254740993})").get<rec::Counts>();
  EXPECT_EQ(ok.small, (std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(ok.big, -9007199254740993);
  EXPECT_FALSE(Json::parse(R"({"small":[]})").get<rec::Counts>().big.has_value());
  for (const char* bad : {R"({"small":[1,2.5]})", R"({"small":[256]})", R"({"small":[-1]})",
                          R"({"small":[true]})", R"({"small":[],"big":1.0})", R"({"small":[],"big":"1"})",
                          R"({"small":[],"big":18446744073709551615})", R"({"small":{}})"})
    EXPECT_THROW((void)Json::parse(bad).get<rec::Counts>(), nlohmann::json::exception) << bad;
}

namespace {
[[nodiscard]] std::expected<int, std::string> half(int v) {
  if (v % 2) return std::unexpected(fmt::format("{} is odd", v));
  return v / 2;
}
[[nodiscard]] std::expected<int, std::string> quarter(int v) {
  int h = QUILO_TRY(half(v));
  return QUILO_TRY(half(h));
}
}  // namespace

TEST(Try, PropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), "3 is odd");
}

TEST(Encoding, Base64BothAlphabetsRoundTrip) {
  struct Case {
    std::string bytes;
    const char* standard;
    const char* url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                        c.bytes.size());
    EXPECT_EQ(base::base64_encode(bytes), c.standard);
    EXPECT_EQ(base::base64_encode(bytes, base::Base64Alphabet::UrlSafe), c.url);
    std::vector<std::uint8_t> expected(bytes.begin(), bytes.end());
    EXPECT_EQ(base::base64_decode(c.standard), expected) << c.standard;
    EXPECT_EQ(base::base64_decode(c.url), expected) << c.url;
  }
  EXPECT_FALSE(base::base64_decode("Zm9v!").has_value());
  EXPECT_FALSE(base::base64_decode("Zg==Zg").has_value());
}

TEST(Encoding, Utf8OfCodePoints) {
  std::string out;
  for (char32_t cp : {U'A', U'\u00e9', U'\u20ac', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}})
    base::append_utf8(out, cp);
  EXPECT_EQ(out, "A\u00e9\u20ac\U0001F600\uFFFD\uFFFD");
}

TEST(Threads, SpawnedThreadsHaveAnAlternateSignalStack) {
  bool has_stack = false;
  std::thread t([&] {
    base::ensure_signal_stack();
    has_stack = platform::signal_stack_size() >= 16 * 1024;
  });
  t.join();
  EXPECT_TRUE(has_stack);
}

TEST(Encoding, Utf8Validity) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xe2\x82", false},          // cut short
      {"\x80", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(JsonErrors, TextDropsTheReadersTag) {
  try {
    (void)Json::parse("[1,").size();
    FAIL();
  } catch (const nlohmann::json::exception& e) {
    auto text = json_error_text(e);
    EXPECT_FALSE(text.starts_with("[json.exception")) << text;
    EXPECT_NE(text.find("syntax error"), std::string::npos) << text;
  }
  std::runtime_error other("[json.exception is not a prefix here");
  EXPECT_EQ(json_error_text(other), "[json.exception is not a prefix here");
}
