#include "quilo/ingest/media/program.hpp"

#include "quilo/base/text.hpp"
#include "quilo/platform/captured_child.hpp"

namespace quilo::ingest::media {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a program that was asked to end may take before it is killed outright.
constexpr auto kKillGrace = 500ms;
// How long the pipes may stay open once the program has ended and its group is gone.
constexpr auto kDrainLimit = 2s;
}  // namespace

Cancellable<ProgramOutput> run_external_program(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments,
                                                const CancelProbe& cancelled,
                                                std::chrono::nanoseconds timeout) {
  platform::CapturedOptions options;
  options.argv.push_back(program.string());
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  auto child = platform::CapturedChild::start(options);
  if (!child) return std::unexpected(core::CoreError::from_io(child.error()));

  const auto started = Clock::now();
  while (true) {
    auto ended = child->ended();
    if (!ended) return std::unexpected(core::CoreError::from_io(ended.error()));
    if (*ended) {
      auto status = child->finish(kDrainLimit);
      if (!status) return std::unexpected(core::CoreError::from_io(status.error()));
      return ProgramOutput{text::to_valid_utf8(child->output()), text::to_valid_utf8(child->errors()),
                           status->code == 0};
    }
    if ((cancelled && cancelled()) || Clock::now() - started > timeout) break;
    // Reading the pipes is the wait between two looks at the program.
    child->read_output(50ms);
  }
  child->kill_group(kKillGrace);
  if (cancelled && cancelled()) return std::optional<ProgramOutput>();
  return std::unexpected(core::CoreError::invalid(std::string(kProgramTimeoutMessage)));
}

}  // namespace quilo::ingest::media
