#pragma once
// The interface's typed command bindings, written as TypeScript from the same command
// declarations the table binds: each command's payload arguments by key and the record
// it resolves with. C++ types map to TypeScript as their JSON form reads:
//   std::string -> string, bool -> boolean, numbers -> number, Json -> unknown,
//   std::optional<T> -> T | null, std::vector<T> -> T[], std::map<std::string, T> ->
//   Record<string, T>, a QUILO_JSON_RECORD type -> an interface of its name and members.
// A type with none of these forms specialises TsType<T> with
//   static std::string name(TsBindings&);
// and any other type is a compile error. A result of Bytes is a raw reply (ArrayBuffer),
// void resolves with null.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "quilo/base/json_fwd.hpp"
#include "quilo/ipc/command_decl.hpp"

namespace quilo::ipc {

class TsBindings;

template <class T>
struct TsType;  // specialise for a type of its own JSON form

namespace ts_detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept Record = requires(const T* p) {
  { quilo_json_record_name(p) } -> std::convertible_to<const char*>;
};
template <class T>
concept Custom = requires(TsBindings& b) {
  { TsType<T>::name(b) } -> std::convertible_to<std::string>;
};
template <class>
inline constexpr bool no_form = false;
}  // namespace ts_detail

class TsBindings {
 public:
  struct Field {
    std::string name;
    std::string type;
  };
  struct Arg {
    std::string key;
    std::string type;
    bool optional = false;
  };
  struct Command {
    std::string name;
    Mode mode;
    std::vector<Arg> args;
    std::optional<std::string> raw_body;  // set when the command takes the whole body
    std::string result;
  };

  // The TypeScript type of T's JSON form; records get their interface on first use.
  template <class T>
  std::string type_of() {
    using ts_detail::is_optional, ts_detail::is_vector, ts_detail::is_string_map;
    if constexpr (ts_detail::Custom<T>) return TsType<T>::name(*this);
    else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, JsonValue>) return "unknown";
    else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) return "string";
    else if constexpr (std::is_same_v<T, bool>) return "boolean";
    else if constexpr (std::is_arithmetic_v<T>) return "number";
    else if constexpr (is_optional<T>::value) return type_of<typename T::value_type>() + " | null";
    else if constexpr (is_vector<T>::value) return element(type_of<typename T::value_type>()) + "[]";
    else if constexpr (is_string_map<T>::value)
      return "Record<string, " + type_of<typename T::mapped_type>() + ">";
    else if constexpr (ts_detail::Record<T>) return record<T>();
    else static_assert(ts_detail::no_form<T>, "this type has no TypeScript form: give it a TsType<T>");
  }

  // Every declaration of a command list, in order.
  template <class... D>
  void add_commands(const std::tuple<D...>& list) {
    std::apply([this](const auto&... decl) { (add_command(decl), ...); }, list);
  }

  template <Mode M, class R, class... P>
  void add_command(const CommandDecl<M, R, P...>& decl) {
    Command command{std::string(decl.name()), M, {}, std::nullopt, result_of<R>()};
    std::apply([&](const auto&... param) { (add_param(command, param), ...); }, decl.params);
    commands_.push_back(std::move(command));
  }

  const std::vector<Command>& commands() const { return commands_; }
  // Problems that make the bindings unusable (two records of one name); empty when none.
  const std::vector<std::string>& errors() const { return errors_; }
  // The whole TypeScript module.
  std::string render() const;

 private:
  struct Interface {
    std::type_index type;
    std::string name;
    std::vector<Field> fields;
  };

  static std::string element(const std::string& type);
  static std::string record_name(const char* spelled);
  // The index of the interface for `type`, or a new one named `name`; reports a name
  // that another type has.
  std::size_t interface_for(std::type_index type, std::string name, bool& is_new);

  template <class T>
  std::string record() {
    bool is_new = false;
    std::size_t at =
        interface_for(typeid(T), record_name(quilo_json_record_name(static_cast<const T*>(nullptr))), is_new);
    if (is_new) {
      std::vector<Field> fields;
      quilo_json_fields(static_cast<const T*>(nullptr), [&](const char* field, auto member) {
        using M = std::remove_cvref_t<decltype(std::declval<const T&>().*member)>;
        fields.push_back({field, type_of<M>()});
      });
      interfaces_[at].fields = std::move(fields);
    }
    return interfaces_[at].name;
  }

  template <class R>
  std::string result_of() {
    if constexpr (std::is_void_v<R>) return "null";
    else if constexpr (std::is_same_v<R, std::vector<std::uint8_t>>) return "ArrayBuffer";  // Bytes
    else return type_of<R>();
  }

  template <class P>
  void add_param(Command& command, const P& param) {
    if constexpr (arg_source<P> == ArgSource::Member)
      command.args.push_back({std::string(param.key), type_of<typename P::value_type>(), false});
    else if constexpr (arg_source<P> == ArgSource::OptionalMember)
      command.args.push_back({std::string(param.key), type_of<typename P::value_type>(), true});
    else if constexpr (arg_source<P> == ArgSource::Channel)
      command.args.push_back({std::string(param.key), "ChannelRef", false});
    else if constexpr (arg_source<P> == ArgSource::Body) command.raw_body = "Uint8Array";
  }

  std::vector<Interface> interfaces_;
  std::vector<Command> commands_;
  std::vector<std::string> errors_;
};

}  // namespace quilo::ipc
