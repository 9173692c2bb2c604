// The deep-link desktop entry: read back the way the desktop reads it (GLib's key-file and
// Exec-line parsers), and its registration against stand-in desktop tools.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quilo/base/fs.hpp"
#include "quilo/gtk/desktop_entry.hpp"

namespace quilo::gtk {
namespace {
namespace fs = std::filesystem;

fs::path fresh_dir(const std::string& name) {
  fs::path dir = fs::path(QUILO_TEST_TMP) / "desktop-entry" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The argument list the desktop starts for a link: the key file's string, split by the Exec
// rules (the shell's double-quote rules), then %% taken back to % and %u replaced by the link.
std::vector<std::string> command_for_link(const std::string& entry, const std::string& link) {
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> out;
  if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    if (exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
      for (gchar** a = argv; *a; ++a) {
        std::string arg = *a, expanded;
        for (std::size_t i = 0; i < arg.size(); ++i) {
          if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%') {
            expanded += '%';
            ++i;
          } else if (arg.compare(i, 2, "%u") == 0) {
            expanded += link;
            ++i;
          } else {
            expanded += arg[i];
          }
        }
        out.push_back(expanded);
      }
      g_strfreev(argv);
    }
    g_free(exec);
  }
  g_key_file_free(file);
  return out;
}

std::string key(const std::string& entry, const char* name) {
  GKeyFile* file = g_key_file_new();
  std::string value;
  if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    gchar* v = g_key_file_get_string(file, "Desktop Entry", name, nullptr);
    if (v) value = v;
    g_free(v);
  }
  g_key_file_free(file);
  return value;
}

TEST(DesktopEntry, TheDesktopStartsTheProgramWithTheLinkWhateverItsPath) {
  const std::string link = "quilolink://library?tab=2";
  for (std::string program :
       {"/usr/bin/quilo", "/home/a b/Quilo Apps/quilo", "/opt/it's/\"q\"/quilo", "/opt/back\\slash/quilo",
        "/opt/$HOME/`id`/quilo", "/opt/100%u/%%/quilo", "/opt/caf\xc3\xa9;x=1/#q/quilo", "/opt/a\\sb/quilo",
        "/opt/q\\\"uote/quilo", "/opt/ends\\"}) {
    SCOPED_TRACE(program);
    auto entry = deep_link_desktop_entry(program, "quilolink");
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(command_for_link(*entry, link), (std::vector<std::string>{program, link}));
    EXPECT_EQ(key(*entry, "MimeType"), "x-scheme-handler/quilolink;");
    EXPECT_EQ(key(*entry, "Type"), "Application");
    EXPECT_EQ(key(*entry, "Name"), "Quilo");
  }
}

TEST(DesktopEntry, WhatAnEntryCannotCarryIsRefused) {
  struct Case {
    std::string program, scheme, error;
  };
  for (const auto& c : std::vector<Case>{
           {"quilo", "quilolink", "the program's path quilo is not absolute"},
           {"/opt/a\nExec=/bin/evil/quilo", "quilolink", "control character"},
           {"/opt/a\tb/quilo", "quilolink", "control character"},
           {"/opt/\xff\xfe/quilo", "quilolink", "UTF-8"},
           {"/usr/bin/quilo", "", "not a deep-link scheme"},
           {"/usr/bin/quilo", "QuiloLink", "not a deep-link scheme"},
           {"/usr/bin/quilo", "quilolink;\nExec=x", "not a deep-link scheme"},
       }) {
    SCOPED_TRACE(c.program + " " + c.scheme);
    auto entry = deep_link_desktop_entry(c.program, c.scheme);
    ASSERT_FALSE(entry);
    EXPECT_NE(entry.error().find(c.error), std::string::npos) << entry.error();
  }
}

// A stand-in for a desktop tool: records its arguments, one per line, and ends with `status`.
void write_tool(const fs::path& folder, const std::string& name, int status) {
  fs::create_directories(folder);
  fs::path file = folder / name;
  std::ofstream(file) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.log\"\nexit "
                      << status << "\n";
  fs::permissions(file, fs::perms::owner_all);
}

std::string tool_log(const fs::path& folder, const std::string& name) {
  return base::read_file(folder / (name + ".log")).value_or("");
}

TEST(DesktopEntry, RegisteringWritesTheEntryAndMakesItTheSchemesHandler) {
  fs::path dir = fresh_dir("register");
  fs::path bin = dir / "bin";
  write_tool(bin, "update-desktop-database", 0);
  write_tool(bin, "xdg-mime", 0);
  // A stale entry of an earlier place of the program is replaced.
  fs::create_directories(dir / "data" / "applications");
  std::ofstream(dir / "data" / "applications" / desktop_entry_name())
      << "[Desktop Entry]\nExec=/old/quilo %u\n";

  DeepLinkTarget target{dir / "data", "/opt/Quilo App/quilo", "quilolink", "relative:" + bin.string()};
  auto done = register_deep_link_scheme(target);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->entry, dir / "data" / "applications" / "com.quilolabs.quilo.desktop");
  EXPECT_TRUE(done->database_updated);
  EXPECT_TRUE(done->made_default);
  std::string entry = base::read_file(done->entry).value_or("");
  EXPECT_EQ(command_for_link(entry, "quilolink://x"),
            (std::vector<std::string>{"/opt/Quilo App/quilo", "quilolink://x"}));
  EXPECT_EQ(tool_log(bin, "update-desktop-database"),
            "-q\n" + (dir / "data" / "applications").string() + "\n");
  EXPECT_EQ(tool_log(bin, "xdg-mime"), "default\ncom.quilolabs.quilo.desktop\nx-scheme-handler/quilolink\n");

  // A second start finds the same entry and leaves the file alone.
  auto before = fs::last_write_time(done->entry);
  fs::remove(bin / "xdg-mime.log");
  auto again = register_deep_link_scheme(target);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(fs::last_write_time(done->entry), before);
  EXPECT_TRUE(again->made_default);
}

TEST(DesktopEntry, WithoutTheDesktopsToolsTheEntryIsStillWritten) {
  fs::path dir = fresh_dir("no-tools");
  // A tool that fails, and one only in a relative folder of the search path (never run).
  write_tool(dir / "bin", "xdg-mime", 3);
  write_tool(dir / "rel", "update-desktop-database", 0);
  std::string relative = fs::relative(dir / "rel").string();
  auto done = register_deep_link_scheme(
      {dir / "data", "/usr/bin/quilo", "quilolink", relative + "::" + (dir / "bin").string()});
  EXPECT_EQ(tool_log(dir / "rel", "update-desktop-database"), "");
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(fs::exists(done->entry));
  EXPECT_FALSE(done->database_updated);
  EXPECT_FALSE(done->made_default);
  EXPECT_EQ(tool_log(dir / "bin", "xdg-mime"),
            "default\ncom.quilolabs.quilo.desktop\nx-scheme-handler/quilolink\n");

  auto none = register_deep_link_scheme({dir / "none", "/usr/bin/quilo", "quilolink", ""});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(fs::exists(none->entry));
  EXPECT_FALSE(none->made_default);
}

TEST(DesktopEntry, AnUnwritableFolderIsAFailureWithItsPlace) {
  fs::path dir = fresh_dir("blocked");
  std::ofstream(dir / "data") << "a file where the folder would be";
  auto done = register_deep_link_scheme({dir / "data", "/usr/bin/quilo", "quilolink", ""});
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find((dir / "data" / "applications").string()), std::string::npos) << done.error();
}

}  // namespace
}  // namespace quilo::gtk
