#pragma once
// Where a command parameter's value comes from. Each parameter descriptor (decode.hpp)
// says so in `static constexpr ArgSource source`; a descriptor that does not say takes its
// value from the call (shared state, the application handle, the calling window), never
// from the payload.

#include <cstdint>

namespace quilo::ipc {

enum class ArgSource : std::uint8_t {
  Member,          // a required member of the payload object
  OptionalMember,  // a member that may be absent or null
  Channel,         // a member naming a per-call event channel
  Body,            // the whole payload, for raw bodies
  Call,            // not read from the payload
};

template <class P>
inline constexpr ArgSource arg_source = [] {
  if constexpr (requires { P::source; }) return P::source;
  else return ArgSource::Call;
}();

}  // namespace quilo::ipc
