#pragma once
// A stand-in for yt-dlp: a shell script that plays back scripted runs. Each run prints its
// standard output and error, copies its files into the folder of the "-o" template, may
// sleep, and exits with its code; runs beyond the last repeat the last. The arguments of
// run N are kept, one a line, in args<N>, and the names in the output folder when it started
// in listing<N>; "--help" prints the help text.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace quilo::ingest::media::testing {

struct FakeRun {
  std::string out;
  std::string err;
  std::map<std::string, std::string> files;  // file name -> contents
  int exit_code = 0;
  double sleep_seconds = 0;
};

class FakeYtDlp {
 public:
  // Lists the options that the program is asked for, as a current yt-dlp's help does.
  static constexpr const char* kCurrentHelp =
      "Usage: yt-dlp [OPTIONS] URL [URL...]\n\n  --no-js-runtimes   Clear JS runtimes to use\n"
      "  --no-update        Do not check for updates (default)\n";

  FakeYtDlp(std::filesystem::path dir, std::vector<FakeRun> runs) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      auto run = dir_ / ("run" + std::to_string(i + 1));
      std::filesystem::create_directories(run / "files");
      write(run / "stdout", runs[i].out);
      write(run / "stderr", runs[i].err);
      write(run / "exit", std::to_string(runs[i].exit_code));
      write(run / "sleep", std::to_string(runs[i].sleep_seconds));
      for (const auto& [name, contents] : runs[i].files) write(run / "files" / name, contents);
    }
    write(dir_ / "runs", std::to_string(runs.size()));
    set_help(kCurrentHelp);
    write(program(),
          "#!/bin/sh\n"
          "here=$(dirname \"$0\")\n"
          "if [ \"$1\" = --help ]; then cat \"$here/help\"; exit 0; fi\n"
          "n=$(cat \"$here/count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$here/count\"\n"
          "k=$n; [ $k -gt $(cat \"$here/runs\") ] && k=$(cat \"$here/runs\")\n"
          "run=\"$here/run$k\"\n"
          ": > \"$here/args$n\"; for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$here/args$n\"; done\n"
          "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
          "[ -n \"$out\" ] && ls \"$(dirname \"$out\")\" > \"$here/listing$n\"\n"
          "[ -n \"$out\" ] && cp -R \"$run/files/.\" \"$(dirname \"$out\")/\"\n"
          "cat \"$run/stdout\"; cat \"$run/stderr\" >&2\n"
          "sleep \"$(cat \"$run/sleep\")\"\n"
          "exit \"$(cat \"$run/exit\")\"\n");
    std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
  }

  std::filesystem::path program() const { return dir_ / "yt-dlp"; }
  void set_help(const std::string& text) const { write(dir_ / "help", text); }

  // How many times the program ran (help requests aside).
  int runs() const {
    std::ifstream in(dir_ / "count");
    int n = 0;
    in >> n;
    return n;
  }
  // The names in the output folder when run `n` started, sorted.
  std::vector<std::string> listing(int n) const {
    std::ifstream in(dir_ / ("listing" + std::to_string(n)));
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
  }
  // The arguments of run `n` (from 1).
  std::vector<std::string> arguments(int n) const {
    std::ifstream in(dir_ / ("args" + std::to_string(n)));
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

 private:
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  std::filesystem::path dir_;
};

}  // namespace quilo::ingest::media::testing
