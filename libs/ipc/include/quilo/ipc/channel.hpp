#pragma once
// Per-call channels (a command streams messages to the page that called it) and the
// names of global events.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "quilo/ipc/wire.hpp"

namespace quilo::ipc {

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// Where channel messages go: the shell delivers them to the calling page in the order
// they were sent. Returns false when the page is gone.
struct ChannelSink {
  virtual ~ChannelSink() = default;
  virtual bool deliver(std::uint64_t channel_id, Response message) = 0;
};

class Channel {
 public:
  Channel(std::uint64_t id, std::shared_ptr<ChannelSink> sink) : id_(id), sink_(std::move(sink)) {}
  // A failed send (the page is gone) is reported and otherwise harmless.
  bool send(const Json& message) const;
  bool send_bytes(Bytes message) const;
  std::uint64_t id() const { return id_; }

 private:
  std::uint64_t id_;
  std::shared_ptr<ChannelSink> sink_;
};

// Reads "__CHANNEL__:<decimal id>"; any other text gives the channel-format failure text.
[[nodiscard]] std::expected<Channel, std::string> parse_channel(std::string_view value,
                                                                std::shared_ptr<ChannelSink> sink);

// A global event name, checked where it is declared: kebab-case words, ':' and '/' allowed.
struct EventName {
  consteval EventName(const char* text) : value(text) {  // NOLINT: implicit on purpose
    if (value.empty()) throw "event name must not be empty";
    for (char c : value) {
      bool ok =
          (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '/' || c == '_';
      if (!ok) throw "event names are lower-case kebab-case";
    }
  }
  std::string_view value;
};

}  // namespace quilo::ipc
