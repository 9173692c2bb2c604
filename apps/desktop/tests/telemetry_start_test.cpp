#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/telemetry_start.hpp"
#include "quilo/base/fs.hpp"

namespace quilo::desktop {
namespace {
namespace fs = std::filesystem;

fs::path scratch(const std::string& name) {
  fs::path p = fs::path(QUILO_TEST_TMP) / "telemetry" / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

TEST(TelemetryStartTest, UuidForms) {
  for (const char* ok :
       {"0123456789abcdefABCDEF0123456789", "01234567-89ab-cdef-0123-456789ABCDEF",
        "{01234567-89ab-cdef-0123-456789abcdef}", "URN:uuid:01234567-89ab-cdef-0123-456789abcdef"})
    EXPECT_TRUE(parses_as_uuid(ok)) << ok;
  for (const char* bad :
       {"", "0123456789abcdef0123456789abcdeg", "01234567-89ab-cdef-0123456789abcdef-",
        "{01234567-89ab-cdef-0123-456789abcdef", "urn:uid:01234567-89ab-cdef-0123-456789abcdef"})
    EXPECT_FALSE(parses_as_uuid(bad)) << bad;
  std::string fresh = new_uuid_v4();
  EXPECT_TRUE(parses_as_uuid(fresh));
  EXPECT_EQ(fresh[14], '4');
  EXPECT_NE(std::string("89ab").find(fresh[19]), std::string::npos);
}

TEST(TelemetryStartTest, LoadsRepairsAndSavesAtOnce) {
  struct Case {
    const char* file;     // nullptr: none
    bool keeps_id;        // the stored id stays exactly as written
    bool keeps_reported;  // install_reported true survives
  } cases[] = {
      {nullptr, false, false},
      {R"({"install_id":"{01234567-89AB-CDEF-0123-456789ABCDEF}","install_reported":true,"extra":1})", true,
       true},
      {R"(["{01234567-89AB-CDEF-0123-456789ABCDEF}",true])", true, true},
      {R"({"install_id":"not a uuid","install_reported":true})", false, true},
      {R"({"install_id":"{01234567-89AB-CDEF-0123-456789ABCDEF}","install_reported":true,"install_reported":true})",
       false, false},
      {R"({"install_id":"{01234567-89AB-CDEF-0123-456789ABCDEF}","install_reported":"yes"})", false, false},
      {R"({"install_reported":true})", false, false},
      {R"({"install_id":"{01234567-89AB-CDEF-0123-456789ABCDEF}","install_reported":true} x)", false, false},
  };
  for (const auto& c : cases) {
    fs::path d = scratch("case");
    if (c.file) std::ofstream(d / "telemetry.json") << c.file;
    auto t = start_telemetry_state(d, "0.3.4", std::nullopt);
    auto state = t->state.lock().value();
    if (c.keeps_id)
      EXPECT_EQ(state->install_id, "{01234567-89AB-CDEF-0123-456789ABCDEF}") << (c.file ? c.file : "");
    else
      EXPECT_TRUE(parses_as_uuid(state->install_id) && state->install_id.size() == 36)
          << (c.file ? c.file : "");
    EXPECT_EQ(state->install_reported, c.keeps_reported) << (c.file ? c.file : "");
    auto saved = parse_telemetry_state(base::read_file(d / "telemetry.json").value_or(""));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->install_id, state->install_id);
    EXPECT_FALSE(fs::exists(d / "telemetry.json.tmp"));
  }
}

TEST(TelemetryStartTest, ServiceBaseAddressFromTheEnvironmentElseTheBuild) {
  struct Case {
    std::optional<std::string> env;
    const char* built_in;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, "https://service.example///", "https://service.example"},
      {std::nullopt, "", std::nullopt},  // a build that names no service
      {"  http://127.0.0.1:8080/ \n", "https://service.example", "http://127.0.0.1:8080"},
      {" \t ", "https://service.example", "https://service.example"},  // only white space: unset
      {"///", "https://service.example", std::nullopt},                // nothing remains
      {"", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service_base_address(c.env, c.built_in), c.want)
        << c.env.value_or("(unset)") << " / " << c.built_in;
}

}  // namespace
}  // namespace quilo::desktop
