#include <fmt/format.h>

#include <charconv>

#include "quilo/base/encoding.hpp"
#include "quilo/base/error.hpp"
#include "quilo/ipc/bind.hpp"
#include "quilo/ipc/channel.hpp"
#include "quilo/ipc/command_error.hpp"
#include "quilo/ipc/command_index.hpp"
#include "quilo/ipc/command_table.hpp"
#include "quilo/ipc/decode.hpp"
#include "quilo/ipc/dispatch.hpp"
#include "quilo/ipc/state.hpp"
#include "quilo/ipc/wire.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace quilo::ipc {

// ---- index ----

const IndexEntry* find_index_entry(std::string_view name) noexcept {
  static const auto* by_name = [] {
    auto* map = new std::unordered_map<std::string_view, const IndexEntry*>();
    for (const auto& e : kCommandIndex) map->emplace(e.name, &e);
    return map;
  }();
  auto it = by_name->find(name);
  return it == by_name->end() ? nullptr : it->second;
}

// ---- errors and wire ----

Json serialize_command_error(CommandError error) {
  Json out = Json::object();
  out["kind"] = std::move(error.kind);
  out["message"] = std::move(error.message);
  return out;
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Payload> message_payload(Json& message) {
  auto body = message.find("bodyB64");
  if (body == message.end() || !body->is_string())
    return Payload(message.contains("args") ? std::move(message["args"]) : Json::object());
  auto bytes = base::base64_decode(body->get<std::string>());
  if (!bytes) return std::nullopt;
  RawBody raw{std::move(*bytes), {}};
  if (auto h = message.find("headers"); h != message.end() && h->is_object())
    for (auto& [k, v] : h->items())
      raw.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
  return Payload(std::move(raw));
}

std::expected<Json, std::string> parse_json(std::string_view text) {
  struct TooDeep {};
  auto limit = [](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth)
      throw TooDeep{};
    return true;
  };
  try {
    return Json::parse(text, limit);
  } catch (const TooDeep&) {
    return std::unexpected(fmt::format("the JSON nests deeper than {} levels", kMaxJsonDepth));
  } catch (const std::exception& e) { return std::unexpected(json_error_text(e)); }
}

AnswerOnce::AnswerOnce(std::unique_ptr<Responder> responder, std::string_view command)
    : responder_(std::move(responder)), command_(command) {}

AnswerOnce::~AnswerOnce() {
  if (responder_) {
    try {
      reject(serialize_command_error(
          CommandError::internal(fmt::format("The command `{}` ended without an answer.", command_))));
    } catch (...) {}
  }
}

void AnswerOnce::resolve(Response value) {
  if (auto r = std::move(responder_)) r->resolve(std::move(value));
}

void AnswerOnce::reject(Rejection value) {
  if (auto r = std::move(responder_)) r->reject(std::move(value));
}

// ---- channels ----

bool Channel::send(const Json& message) const { return sink_ && sink_->deliver(id_, Response(message)); }

bool Channel::send_bytes(Bytes message) const {
  return sink_ && sink_->deliver(id_, Response(std::move(message)));
}

std::expected<Channel, std::string> parse_channel(std::string_view value, std::shared_ptr<ChannelSink> sink) {
  auto fail = [&] {
    return std::unexpected(fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format",
                                       value, kChannelPrefix));
  };
  if (!value.starts_with(kChannelPrefix)) return fail();
  std::string_view digits = value.substr(kChannelPrefix.size());
  if (digits.empty()) return fail();
  for (char c : digits)
    if (c < '0' || c > '9') return fail();
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return fail();
  return Channel(id, std::move(sink));
}

// ---- state ----

namespace detail {
void state_missing(const char* type_name) {
  quilo::panic(fmt::format("state() called before manage() for {}", type_name));
}

namespace {
std::string mismatch(const Json& value, std::string_view expected) {
  const char* kind = value.is_number_float() ? "floating point"
                     : value.is_number()     ? "integer"
                     : value.is_string()     ? "string"
                     : value.is_boolean()    ? "boolean"
                     : value.is_null()       ? "null"
                     : value.is_array()      ? "sequence"
                                             : "map";
  // Lists and objects are named, not printed: they may be large.
  if (value.is_array() || value.is_object())
    return fmt::format("invalid type: {}, expected {}", kind, expected);
  return fmt::format("invalid type: {} `{}`, expected {}", kind, dump_json(value), expected);
}
}  // namespace

std::string integer_mismatch(const Json& value) { return mismatch(value, "an integer in range"); }
std::string number_mismatch(const Json& value) { return mismatch(value, "a number"); }
std::string sequence_mismatch(const Json& value) { return mismatch(value, "a sequence"); }
}  // namespace detail

// ---- decoding ----

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                     key);
}

std::string state_missing_text(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not registered for field `{}` on command `{}`: the state object was never registered", key,
      command);
}

std::expected<Channel, Rejection> ChannelArg::decode(InvokeRequest& req, std::string_view cmd) const {
  auto text = Arg<std::string>{key}.decode(req, cmd);
  if (!text) return std::unexpected(std::move(text).error());
  auto channel = parse_channel(*text, req.ctx ? req.ctx->channels : nullptr);
  if (!channel) return std::unexpected(Json(std::move(channel).error()));
  return std::move(*channel);
}

// ---- table and dispatcher ----

CommandError panicked_error(std::string_view command, const std::exception_ptr& error) {
  return CommandError::internal(
      fmt::format("command {} panicked with message \"{}\"", command, quilo::panic_message(error)));
}

CommandError unavailable_error(std::string_view command) {
  return CommandError::internal(fmt::format("The command `{}` is not available in this build.", command));
}

void CommandTable::add(CommandEntry command) {
  if (!command.index) quilo::panic("a command is bound without its index entry");
  const IndexEntry& entry = *command.index;
  if (entry.mode == Mode::Sync ? !command.sync : !command.async)
    quilo::panic(fmt::format("command `{}` is bound without a wrapper of its mode", entry.name));
  if (!entries_.emplace(entry.name, std::move(command)).second)
    quilo::panic(fmt::format("command `{}` is bound twice", entry.name));
}

const CommandEntry* CommandTable::find(std::string_view name) const noexcept {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> CommandTable::bound_names() const {
  std::vector<std::string_view> names;
  for (const auto& entry : kCommandIndex)
    if (entries_.contains(entry.name)) names.push_back(entry.name);
  return names;
}

void launch_task(const TaskLauncher& launcher, asio::awaitable<void> task) {
  // The task owns the request; its only output is the answer it sends.
  asio::co_spawn(launcher.executor, std::move(task), asio::detached);
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table, asio::any_io_executor executor)
    : table_(std::move(table)), launcher_{std::move(executor)} {}

std::string Dispatcher::not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

bool Dispatcher::invoke(InvokeRequest request) {
  const IndexEntry* index = find_index_entry(request.command);
  if (!index) return false;
  const CommandEntry* entry = table_ ? table_->find(index->name) : nullptr;
  if (!entry) {
    AnswerOnce answer(std::move(request.responder), index->name);
    answer.reject(serialize_command_error(unavailable_error(index->name)));
    return true;
  }
  if (index->mode == Mode::Sync) {
    entry->sync(std::move(request));
    return true;
  }
  entry->async(std::move(request), launcher_);
  return true;
}

}  // namespace quilo::ipc
