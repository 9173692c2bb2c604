#include "quilo/gtk/context.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <charconv>

namespace quilo::gtk {
namespace {

constexpr std::size_t kContextStack = std::size_t{8} << 20;

bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

[[nodiscard]] std::expected<std::uint64_t, std::string> version_number(std::string_view part,
                                                                       std::string_view what) {
  if (part.empty()) return std::unexpected(fmt::format("the {} number is empty", what));
  if (part.size() > 1 && part.front() == '0')
    return std::unexpected(fmt::format("the {} number `{}` has a leading zero", what, part));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size())
    return std::unexpected(fmt::format("the {} number `{}` is not a number", what, part));
  return value;
}

[[nodiscard]] std::expected<void, std::string> identifiers(std::string_view text, std::string_view what,
                                                           bool numeric_rule) {
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view id =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return std::unexpected(fmt::format("the {} has an empty identifier", what));
    for (char c : id)
      if (!identifier_char(c))
        return std::unexpected(fmt::format("the {} `{}` has a character `{}`", what, text, c));
    bool numeric = id.find_first_not_of("0123456789") == std::string_view::npos;
    if (numeric_rule && numeric && id.size() > 1 && id.front() == '0')
      return std::unexpected(fmt::format("the {} identifier `{}` has a leading zero", what, id));
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (auto ok = identifiers(v.build, "build metadata", false); !ok) return std::unexpected(ok.error());
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (auto ok = identifiers(v.pre_release, "pre-release", true); !ok) return std::unexpected(ok.error());
  }
  std::size_t first = core.find('.');
  std::size_t second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos || core.find('.', second + 1) != std::string_view::npos)
    return std::unexpected(fmt::format("`{}` is not MAJOR.MINOR.PATCH", text));
  auto major = version_number(core.substr(0, first), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = version_number(core.substr(first + 1, second - first - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = version_number(core.substr(second + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::expected<AppContext, std::string> generate_context(const EmbeddedFileTable& files,
                                                        const ContextInputs& inputs) {
  AppContext c;
  c.main_window = main_window_options();
  auto dev = base::parse_url(inputs.development_server);
  if (!dev)
    return std::unexpected(
        fmt::format("the development server address `{}` does not parse", inputs.development_server));
  c.development_server = std::move(*dev);
  c.security = interface_security();
  c.plugins = plugin_settings();
  auto version = parse_semantic_version(inputs.version);
  if (!version)
    return std::unexpected(fmt::format("the package version does not parse: {}", version.error()));
  c.package = PackageInfo{std::string(kProductName), std::move(*version), "The Quilo developers",
                          std::string(kDescription), std::string(kPackageName)};
  auto table = build_access_table();
  if (!table)
    return std::unexpected(fmt::format("the command access table does not build: {}", table.error()));
  c.access = &command_access_table();
  c.files = &files;
  return c;
}

std::expected<AppContext, std::string> generate_context_on_own_thread(const EmbeddedFileTable& files,
                                                                      const ContextInputs& inputs) {
  struct Job {
    const EmbeddedFileTable* files;
    const ContextInputs* inputs;
    std::optional<std::expected<AppContext, std::string>> result;
  } job{&files, &inputs, std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0)
    return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  pthread_t thread;
  int started = pthread_create(
      &thread, &attr,
      +[](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        j->result = generate_context(*j->files, *j->inputs);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (started != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result)
    return std::unexpected(fmt::format("the generated context panicked during creation: {}",
                                       job.result ? job.result->error() : std::string("no result")));
  return std::move(**job.result);
}

}  // namespace quilo::gtk
