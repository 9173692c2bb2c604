#pragma once
// Running an outside program (yt-dlp, LibreOffice) and collecting what it writes, while the
// caller's job may be cancelled and a time limit runs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quilo/core/error.hpp"

namespace quilo::ingest::media {

// Answers true once the caller's work has been cancelled. Called from the caller's thread.
using CancelProbe = std::function<bool()>;

// A result that may also be "cancelled", which is no error: an empty optional.
template <class T>
using Cancellable = core::Result<std::optional<T>>;

// What a program that ended by itself wrote; both texts are its bytes read as UTF-8, each
// ill-formed sequence replaced by U+FFFD.
struct ProgramOutput {
  std::string stdout_text;
  std::string stderr_text;
  bool success = false;  // it exited with code 0
};

// The message of a run that outlived its time limit. It names YouTube whatever the program
// was: yt-dlp is the program users meet it with.
inline constexpr std::string_view kProgramTimeoutMessage =
    "YouTube took too long to answer; try again later.";

// Starts `program` with `arguments` (no terminal, standard input empty, its own process
// group), collects its two output streams and waits for it, asking `cancelled` about every
// 50 ms. Cancellation or the end of `timeout` ends the program with everything it started;
// the outcome is then cancelled (when `cancelled` answers true after the kill) or Invalid
// with kProgramTimeoutMessage. A program that cannot be started, or whose state cannot be
// read, is an Io error. Blocks the calling thread.
Cancellable<ProgramOutput> run_external_program(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments,
                                                const CancelProbe& cancelled,
                                                std::chrono::nanoseconds timeout);

}  // namespace quilo::ingest::media
