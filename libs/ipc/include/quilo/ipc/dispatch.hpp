#pragma once
// The command table and the invoke dispatcher. Each command is bound once, with its
// parameter descriptors in declaration order, to a body:
//   table.sync<&ping>("ping", Arg<std::string>{"message"});
//   table.async<&chat_send>("chat_send", StateArg<AppState>{}, ChannelArg{});
// A sync body returns R, or std::expected<R, E> with E a CommandErrorSource; an async
// body returns asio::awaitable of the same. R may be void (answers null), Bytes (a raw
// reply), Json, or anything with to_json.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "quilo/base/error.hpp"
#include "quilo/ipc/command_error.hpp"
#include "quilo/ipc/command_index.hpp"
#include "quilo/ipc/decode.hpp"
#include "quilo/ipc/wire.hpp"

namespace quilo::ipc {

using SyncWrapper = std::function<void(InvokeRequest)>;
using AsyncWrapper = std::function<asio::awaitable<void>(InvokeRequest)>;

struct CommandEntry {
  const IndexEntry* index = nullptr;
  SyncWrapper sync;    // set for Mode::Sync
  AsyncWrapper async;  // set for Mode::Async
};

// The internal error of a body that panicked.
CommandError panicked_error(std::string_view command, const std::exception_ptr& error);
// The answer of an index name that no body is bound to in this build.
CommandError unavailable_error(std::string_view command);

namespace detail {

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <class T>
void answer_value(AnswerOnce& answer, T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, Bytes>) {
    answer.resolve(Response(std::forward<T>(value)));
  } else if constexpr (std::is_same_v<V, Json>) {
    answer.resolve(Response(std::forward<T>(value)));
  } else {
    try {
      Json json = value;
      answer.resolve(Response(std::move(json)));
    } catch (const std::exception& e) { answer.reject(Json(json_error_text(e))); }
  }
}

// Answers with a body's result: a value, or an error turned into a CommandError.
template <class R>
void answer_result(AnswerOnce& answer, R&& result) {
  using V = std::remove_cvref_t<R>;
  if constexpr (is_expected<V>::value) {
    using E = typename V::error_type;
    static_assert(CommandErrorSource<E>, "a command's error type needs a ToCommandError");
    if (!result.has_value()) {
      answer.reject(serialize_command_error(ToCommandError<E>::convert(std::move(result).error())));
      return;
    }
    if constexpr (std::is_void_v<typename V::value_type>) {
      answer.resolve(Response(Json(nullptr)));
    } else {
      answer_value(answer, std::move(result).value());
    }
  } else {
    answer_value(answer, std::forward<R>(result));
  }
}

template <class... P, std::size_t... I>
std::expected<std::tuple<typename P::value_type...>, Rejection> decode_all(
    [[maybe_unused]] InvokeRequest& req, [[maybe_unused]] std::string_view cmd,
    [[maybe_unused]] const std::tuple<P...>& params, std::index_sequence<I...>) {
  std::tuple<std::optional<typename P::value_type>...> values;
  std::optional<Rejection> failure;
  (
      [&] {
        if (failure) return;  // later parameters are not examined
        auto v = std::get<I>(params).decode(req, cmd);
        if (!v) failure = std::move(v).error();
        else std::get<I>(values).emplace(std::move(*v));
      }(),
      ...);
  if (failure) return std::unexpected(std::move(*failure));
  return std::tuple<typename P::value_type...>(std::move(*std::get<I>(values))...);
}

template <auto Body, class... P>
void run_sync(InvokeRequest req, std::string_view name, const std::tuple<P...>& params) {
  AnswerOnce answer(std::move(req.responder), name);
  try {
    auto args = decode_all(req, name, params, std::index_sequence_for<P...>{});
    if (!args) {
      answer.reject(std::move(args).error());
      return;
    }
    using R = decltype(std::apply(Body, std::move(*args)));
    if constexpr (std::is_void_v<R>) {
      std::apply(Body, std::move(*args));
      answer.resolve(Response(Json(nullptr)));
    } else {
      answer_result(answer, std::apply(Body, std::move(*args)));
    }
  } catch (...) { answer.reject(serialize_command_error(panicked_error(name, std::current_exception()))); }
}

template <class T>
struct awaited;
template <class T>
struct awaited<asio::awaitable<T>> {
  using type = T;
};

template <auto Body, class... P>
asio::awaitable<void> run_async(InvokeRequest req, std::string_view name, std::tuple<P...> params) {
  AnswerOnce answer(std::move(req.responder), name);
  try {
    auto args = decode_all(req, name, params, std::index_sequence_for<P...>{});
    if (!args) {
      answer.reject(std::move(args).error());
      co_return;
    }
    using A = decltype(std::apply(Body, std::move(*args)));
    using R = typename awaited<A>::type;
    if constexpr (std::is_void_v<R>) {
      co_await std::apply(Body, std::move(*args));
      answer.resolve(Response(Json(nullptr)));
    } else {
      R result = co_await std::apply(Body, std::move(*args));
      answer_result(answer, std::move(result));
    }
  } catch (...) { answer.reject(serialize_command_error(panicked_error(name, std::current_exception()))); }
}

}  // namespace detail

class CommandTable {
 public:
  template <auto Body, class... P>
  void sync(std::string_view name, P... params) {
    const IndexEntry* entry = index_entry(name, Mode::Sync);
    bind(entry, CommandEntry{entry,
                             [entry, params = std::tuple<P...>(params...)](InvokeRequest req) {
                               detail::run_sync<Body>(std::move(req), entry->name, params);
                             },
                             {}});
  }

  template <auto Body, class... P>
  void async(std::string_view name, P... params) {
    const IndexEntry* entry = index_entry(name, Mode::Async);
    bind(entry, CommandEntry{entry, {}, [entry, params = std::tuple<P...>(params...)](InvokeRequest req) {
                               return detail::run_async<Body>(std::move(req), entry->name, params);
                             }});
  }

  // The bound entry for exactly this name, or nullptr.
  const CommandEntry* find(std::string_view name) const noexcept;
  std::size_t bound_count() const { return entries_.size(); }

 private:
  // Panics when the name is not in the index or has the other mode there.
  static const IndexEntry* index_entry(std::string_view name, Mode mode);
  void bind(const IndexEntry* entry, CommandEntry command);

  std::unordered_map<std::string_view, CommandEntry> entries_;
};

// Routes each invoke to its command. Holds no state of its own between calls.
class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<const CommandTable> table, asio::any_io_executor executor);

  // True when the name is a command (the call is now that command's to answer); false
  // when no command has the name (the request is released unanswered; the shell rejects
  // it with not_found_text).
  bool invoke(InvokeRequest request);

  // "Command {} not found"
  static std::string not_found_text(std::string_view name);

 private:
  std::shared_ptr<const CommandTable> table_;
  asio::any_io_executor executor_;
};

}  // namespace quilo::ipc
