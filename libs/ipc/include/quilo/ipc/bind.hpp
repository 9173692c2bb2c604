#pragma once
// Binding a command body to its declaration (command_decl.hpp), for a command group's
// register_commands and nothing else:
//   ipc::bind<&ping, commands::ping>(table);
// The body takes the declaration's parameter values in order, exactly as declared. A sync
// body returns R, or std::expected<R, E> with E a CommandErrorSource; an async body
// returns asio::awaitable of the same; R is the declaration's result type. A body that
// does not fit its declaration is a compile error.

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "quilo/base/error.hpp"
#include "quilo/ipc/command_decl.hpp"
#include "quilo/ipc/command_error.hpp"
#include "quilo/ipc/command_table.hpp"
#include "quilo/ipc/decode.hpp"
#include "quilo/ipc/wire.hpp"

namespace quilo::ipc {

// Starts an asynchronous command's task on the launcher's executor and lets it go.
void launch_task(const TaskLauncher& launcher, asio::awaitable<void> task);

namespace detail {

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <class T>
struct awaited {
  static constexpr bool is_awaitable = false;
};
template <class T>
struct awaited<asio::awaitable<T>> {
  static constexpr bool is_awaitable = true;
  using type = T;
};

// Whether a body's (awaited) return type Ret yields the declared result R.
template <class Ret, class R>
constexpr bool yields_result() {
  if constexpr (std::is_same_v<Ret, R>) return true;
  else if constexpr (is_expected<Ret>::value)
    return std::is_same_v<typename Ret::value_type, R> && CommandErrorSource<typename Ret::error_type>;
  else return false;
}

// The parameter types of a plain function, to compare with the declaration's exactly.
template <class F>
struct body_params {
  static constexpr bool known = false;
};
template <class Ret, class... A>
struct body_params<Ret (*)(A...)> {
  static constexpr bool known = true;
  using types = std::tuple<std::remove_cvref_t<A>...>;
};
template <class Ret, class... A>
struct body_params<Ret (*)(A...) noexcept> : body_params<Ret (*)(A...)> {};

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
[[nodiscard]] std::expected<std::tuple<typename P::value_type...>, Rejection> decode_all(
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

// `params` belongs to a declaration, a constant that outlives every task.
template <auto Body, class... P>
asio::awaitable<void> run_async(InvokeRequest req, std::string_view name, const std::tuple<P...>& params) {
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

namespace detail {
template <auto Body, const auto& Decl, Mode M, class R, class... P>
void bind_declared(CommandTable& table, const CommandDecl<M, R, P...>&) {
  using F = decltype(Body);
  if constexpr (body_params<F>::known)
    static_assert(std::is_same_v<typename body_params<F>::types, std::tuple<typename P::value_type...>>,
                  "the body's parameter types differ from its declaration's parameters, in order");
  static_assert(std::is_invocable_v<F, typename P::value_type...>,
                "the body cannot take its declaration's parameters, in order");
  using Ret = std::invoke_result_t<F, typename P::value_type...>;
  using Awaited = awaited<Ret>;
  CommandEntry entry{&Decl.entry()};
  if constexpr (M == Mode::Sync) {
    static_assert(!Awaited::is_awaitable,
                  "a synchronous command's body returns its result, not an awaitable");
    static_assert(yields_result<Ret, R>(),
                  "the body's result differs from the declared result (R, or std::expected<R, E> with a "
                  "ToCommandError<E>)");
    entry.sync = [](InvokeRequest req) { run_sync<Body>(std::move(req), Decl.name(), Decl.params); };
  } else {
    static_assert(Awaited::is_awaitable, "an asynchronous command's body returns asio::awaitable");
    if constexpr (Awaited::is_awaitable)
      static_assert(yields_result<typename Awaited::type, R>(),
                    "the body's awaited result differs from the declared result (R, or std::expected<R, E> "
                    "with a ToCommandError<E>)");
    entry.async = [](InvokeRequest req, const TaskLauncher& launcher) {
      launch_task(launcher, run_async<Body>(std::move(req), Decl.name(), Decl.params));
    };
  }
  table.add(entry);
}
}  // namespace detail

// Binds Body to the declaration Decl (a constant of command_decl.hpp).
template <auto Body, const auto& Decl>
void bind(CommandTable& table) {
  detail::bind_declared<Body, Decl>(table, Decl);
}

}  // namespace quilo::ipc
