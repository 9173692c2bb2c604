// Plain string building on purpose: this file is small, and fmt's formatting into a
// string would be most of its compile time.
#include "quilo/ipc/typescript.hpp"

#include <array>

namespace quilo::ipc {
namespace {
// Names the module itself declares; a record may not take them.
constexpr std::array<std::string_view, 6> kReserved = {"ChannelRef", "CommandError", "CommandName",
                                                       "Commands",   "Invoke",       "invokeCommand"};

constexpr std::string_view kPreamble =
    R"(// The typed command bindings of the interface, generated from the command declarations
// by quilo-command-types. Do not edit: change the declarations and build again.

/** The rejection of a command whose body failed; argument failures reject with a plain string. */
export interface CommandError {
  kind: string;
  message: string;
}

/** A per-call event channel, as a command's argument names it. */
export type ChannelRef = `__CHANNEL__:${number}`;
)";

constexpr std::string_view kPostamble = R"(
export type CommandName = keyof Commands;

/** The webview's invoke function. */
export type Invoke = (command: string, args?: unknown) => Promise<unknown>;

/** Calls a command through `invoke` with its declared arguments and result. */
export function invokeCommand<K extends CommandName>(
  invoke: Invoke,
  command: K,
  args: Commands[K]["args"],
): Promise<Commands[K]["result"]> {
  return invoke(command, args) as Promise<Commands[K]["result"]>;
}
)";
}  // namespace

std::string TsBindings::element(const std::string& type) {
  // A union or a function type binds looser than [], so it needs parentheses.
  int depth = 0;
  for (char c : type) {
    if (c == '<' || c == '(' || c == '{') ++depth;
    else if (c == '>' || c == ')' || c == '}') --depth;
    else if (depth == 0 && c == '|') return "(" + type + ")";
  }
  return type;
}

std::string TsBindings::record_name(const char* spelled) {
  std::string_view name(spelled);
  if (auto colon = name.rfind("::"); colon != std::string_view::npos) name.remove_prefix(colon + 2);
  return std::string(name);
}

std::size_t TsBindings::interface_for(std::type_index type, std::string name, bool& is_new) {
  for (std::size_t i = 0; i < interfaces_.size(); ++i) {
    if (interfaces_[i].type == type) {
      is_new = false;
      return i;
    }
    if (interfaces_[i].name == name)
      errors_.push_back("two different records are named `" + name + "`: rename one of them");
  }
  for (auto reserved : kReserved)
    if (name == reserved)
      errors_.push_back("the record name `" + name + "` is taken by the bindings themselves");
  is_new = true;
  interfaces_.push_back({type, std::move(name), {}});
  return interfaces_.size() - 1;
}

std::string TsBindings::render() const {
  std::string out(kPreamble);
  for (const auto& i : interfaces_) {
    out += "\nexport interface " + i.name + " {\n";
    for (const auto& f : i.fields) out += "  " + f.name + ": " + f.type + ";\n";
    out += "}\n";
  }
  out +=
      "\n/** The arguments and the result of each command this build serves. */\nexport interface Commands {\n";
  for (const auto& c : commands_) {
    std::string args;
    if (c.raw_body) {
      args = *c.raw_body;
    } else if (c.args.empty()) {
      args = "Record<string, never>";
    } else {
      args = "{ ";
      for (std::size_t i = 0; i < c.args.size(); ++i) {
        const auto& a = c.args[i];
        args += (i ? "; " : "") + a.key + (a.optional ? "?: " : ": ") + a.type;
      }
      args += " }";
    }
    out += "  " + c.name + ": { args: " + args + "; result: " + c.result + " };\n";
  }
  out += "}\n";
  out += kPostamble;
  return out;
}

}  // namespace quilo::ipc
