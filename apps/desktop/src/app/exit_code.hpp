#pragma once
// The exit codes of `quilo` and `quilo-invoke`.

namespace quilo::desktop {

enum class ExitCode : int {
  Ok = 0,
  CommandFailed = 1,  // quilo-invoke: the command answered with an error
  Usage = 2,          // unusable arguments, or a command name that no command has
  FolderInUse = 3,    // another Quilo process holds the data folder
  StartFailed = 101,  // the start-up failed (lock, runtime or setup)
};

constexpr int exit_status(ExitCode code) { return static_cast<int>(code); }

}  // namespace quilo::desktop
