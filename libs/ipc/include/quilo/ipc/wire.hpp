#pragma once
// What one invoke call carries from the shell to the dispatcher and back.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quilo/base/json.hpp"

namespace quilo::ipc {

class StateRegistry;
struct ChannelSink;

using Bytes = std::vector<std::uint8_t>;

// A request whose body is raw bytes instead of a JSON object of arguments.
struct RawBody {
  Bytes bytes;
  std::vector<std::pair<std::string, std::string>> headers;
};

using Payload = std::variant<Json, RawBody>;
using Response = std::variant<Json, Bytes>;
// A CommandError object, or a plain JSON string for the dispatcher's own failures.
using Rejection = Json;

// The shell's answer handle for one call.
struct Responder {
  virtual ~Responder() = default;
  virtual void resolve(Response value) = 0;
  virtual void reject(Rejection value) = 0;
};

// What a wrapper may reach besides the payload: the calling window, the registered
// shared state, the per-call channels, and the shell's application handle (opaque here;
// the shell layer knows its type).
struct CallContext {
  std::string window_label = "main";
  std::shared_ptr<StateRegistry> states;
  std::shared_ptr<ChannelSink> channels;
  std::shared_ptr<void> app;
};

struct InvokeRequest {
  std::string command;
  Payload payload;
  std::shared_ptr<CallContext> ctx;
  std::unique_ptr<Responder> responder;
};

// JSON text for the wire; invalid UTF-8 in strings is replaced rather than failing.
std::string dump_json(const Json& value);

// Arguments as they come from outside: JSON nested deeper than this is refused, since
// copying, printing and comparing a value go as deep as it nests.
inline constexpr int kMaxJsonDepth = 128;
// The JSON value of `text`, or the reader's description of why it is none.
[[nodiscard]] std::expected<Json, std::string> parse_json(std::string_view text);

// A request message's payload: the bytes of its "bodyB64" (base64) with its "headers" (values
// that are not strings as their JSON text), else its "args" (an empty object when it has
// none), taken out of the message. None when "bodyB64" is not base64.
[[nodiscard]] std::optional<Payload> message_payload(Json& message);

// Answers one call exactly once. Answers after the first are ignored; a call dropped
// without an answer is rejected as an internal error, so the interface never waits forever.
class AnswerOnce {
 public:
  AnswerOnce(std::unique_ptr<Responder> responder, std::string_view command);
  AnswerOnce(AnswerOnce&&) noexcept = default;
  AnswerOnce& operator=(AnswerOnce&&) = delete;
  ~AnswerOnce();

  void resolve(Response value);
  void reject(Rejection value);
  bool answered() const { return responder_ == nullptr; }

 private:
  std::unique_ptr<Responder> responder_;
  std::string command_;
};

}  // namespace quilo::ipc
