#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "quilo/ipc/bind.hpp"
#include "quilo/ipc/dispatch.hpp"

namespace quilo::ipc {
namespace {

struct Answer {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  bool ok = false;
  Response value;
  Json rejection;

  bool wait() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return count > 0; });
  }
};

struct TestResponder : Responder {
  std::shared_ptr<Answer> a;
  explicit TestResponder(std::shared_ptr<Answer> a) : a(std::move(a)) {}
  void resolve(Response v) override {
    std::lock_guard lock(a->m);
    a->count++, a->ok = true, a->value = std::move(v);
    a->cv.notify_all();
  }
  void reject(Rejection v) override {
    std::lock_guard lock(a->m);
    a->count++, a->ok = false, a->rejection = std::move(v);
    a->cv.notify_all();
  }
};

struct Sink : ChannelSink {
  std::mutex m;
  std::vector<std::pair<std::uint64_t, Json>> got;
  bool deliver(std::uint64_t id, Response msg) override {
    std::lock_guard lock(m);
    got.emplace_back(id, std::get<Json>(msg));
    return true;
  }
};

struct Counter {
  int value = 41;
};

struct Rec {
  std::string name;
  int n = 0;
};
QUILO_JSON_RECORD(Rec, name, n)

// Bodies used by the tests.
[[nodiscard]] CmdResult<Json> echo(std::string message) { return Json{{"message", message}}; }
Json two(std::string a, std::string b) { return Json::array({a, b}); }
Json opts(std::optional<std::string> a, std::optional<std::int64_t> b) {
  return Json::array({a ? Json(*a) : Json(nullptr), b ? Json(*b) : Json(nullptr)});
}
std::uint32_t small(std::uint32_t n) { return n + 1; }
Json sum(std::vector<std::int64_t> ns) { return Json(ns); }
double half(double x) { return x / 2; }
int with_state(std::shared_ptr<Counter> c) { return c->value + 1; }
Rec record(Rec r) { return {r.name + "!", r.n * 2}; }
void nothing() {}
[[nodiscard]] CmdResult<void> fails() {
  return std::unexpected(CommandError::not_found("not found: source 9"));
}
int boom() { quilo::panic("the body broke"); }
int throws_std() { throw std::out_of_range("index 7"); }
Bytes raw_reply() { return Bytes{1, 2, 3}; }
std::size_t body_size(Payload p) { return std::get<RawBody>(p).bytes.size(); }

asio::awaitable<CmdResult<std::string>> slow(std::int64_t ms, std::string tag) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
  co_return tag;
}
asio::awaitable<int> stream(Channel ch, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) ch.send(Json{{"i", i}});
  co_return static_cast<int>(n);
}
asio::awaitable<int> async_boom() {
  quilo::panic("async body broke");
  co_return 0;
}

// Real index names declared for the test bodies, each with its own mode and owner.
namespace commands {
constexpr Owner kOwner = Owner::dispatch;
inline constexpr auto ping = sync_command<Json>("ping", kOwner, Arg<std::string>{"message"});
inline constexpr auto app_activity =
    sync_command<Json>("app_activity", kOwner, Arg<std::string>{"first"}, Arg<std::string>{"second"});
inline constexpr auto cite_styles =
    sync_command<Json>("cite_styles", kOwner, OptArg<std::string>{"a"}, OptArg<std::int64_t>{"b"});
inline constexpr auto server_base_url =
    sync_command<std::uint32_t>("server_base_url", kOwner, Arg<std::uint32_t>{"n"});
inline constexpr auto watch_suggested_folders =
    sync_command<Json>("watch_suggested_folders", kOwner, Arg<std::vector<std::int64_t>>{"ns"});
inline constexpr auto voice_cancel_download =
    sync_command<double>("voice_cancel_download", kOwner, Arg<double>{"x"});
inline constexpr auto update_pending =
    sync_command<int>("update_pending", kOwner, StateArg<Counter>{"pending"});
inline constexpr auto slide_icons = sync_command<Rec>("slide_icons", kOwner, Arg<Rec>{"rec"});
inline constexpr auto web_view_supported = sync_command<void>("web_view_supported", kOwner);
inline constexpr auto update_restart = sync_command<void>("update_restart", kOwner);
inline constexpr auto word_stop_offering = sync_command<int>("word_stop_offering", kOwner);
inline constexpr auto folder_access_settings = sync_command<int>("folder_access_settings", kOwner);
inline constexpr auto ai_try_cancel = sync_command<Bytes>("ai_try_cancel", kOwner);
inline constexpr auto voice_audio = sync_command<std::size_t>("voice_audio", Owner::speech, BodyArg{});
inline constexpr auto chat_send = async_command<std::string>(
    "chat_send", Owner::chat_commands, Arg<std::int64_t>{"ms"}, Arg<std::string>{"tag"});
inline constexpr auto agent_run =
    async_command<int>("agent_run", Owner::chat_commands, ChannelArg{}, Arg<std::int64_t>{"n"});
inline constexpr auto list_sources = async_command<int>("list_sources", Owner::source_commands);
}  // namespace commands

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = std::make_shared<CommandTable>();
    bind<&echo, commands::ping>(*table);
    bind<&two, commands::app_activity>(*table);
    bind<&opts, commands::cite_styles>(*table);
    bind<&small, commands::server_base_url>(*table);
    bind<&sum, commands::watch_suggested_folders>(*table);
    bind<&half, commands::voice_cancel_download>(*table);
    bind<&with_state, commands::update_pending>(*table);
    bind<&record, commands::slide_icons>(*table);
    bind<&nothing, commands::web_view_supported>(*table);
    bind<&fails, commands::update_restart>(*table);
    bind<&boom, commands::word_stop_offering>(*table);
    bind<&throws_std, commands::folder_access_settings>(*table);
    bind<&raw_reply, commands::ai_try_cancel>(*table);
    bind<&body_size, commands::voice_audio>(*table);
    bind<&slow, commands::chat_send>(*table);
    bind<&stream, commands::agent_run>(*table);
    bind<&async_boom, commands::list_sources>(*table);
    dispatcher_ = std::make_unique<Dispatcher>(table, pool_.get_executor());
    ctx_->states = std::make_shared<StateRegistry>();
    ctx_->channels = sink_;
  }
  void TearDown() override { pool_.join(); }

  std::shared_ptr<Answer> call(std::string cmd, Payload payload, bool* known = nullptr) {
    auto a = std::make_shared<Answer>();
    bool k = dispatcher_->invoke(
        InvokeRequest{std::move(cmd), std::move(payload), ctx_, std::make_unique<TestResponder>(a)});
    if (known) *known = k;
    return a;
  }
  std::shared_ptr<Answer> callj(std::string cmd, std::string_view json) {
    return call(std::move(cmd), Payload(Json::parse(json)));
  }

  asio::thread_pool pool_{4};
  std::unique_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<CallContext> ctx_ = std::make_shared<CallContext>();
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

TEST_F(DispatchTest, ArgumentFailuresUseTheExactTexts) {
  struct Case {
    const char* cmd;
    const char* payload;
    const char* rejection;
  } cases[] = {
      {"ping", "{}", "invalid args `message` for command `ping`: command ping missing required key message"},
      {"ping", "null",
       "invalid args `message` for command `ping`: command ping missing required key message"},
      {"ping", "[\"x\"]",
       "invalid args `message` for command `ping`: command ping missing required key message"},
      {"app_activity", "{}",
       "invalid args `first` for command `app_activity`: command app_activity missing required key first"},
      {"app_activity", R"({"first":"x"})",
       "invalid args `second` for command `app_activity`: command app_activity missing required key second"},
      {"agent_run", R"({"onEvent":"__CHANNEL__:x1","n":1})",
       "invalid channel value `__CHANNEL__:x1`, expected a string in the `__CHANNEL__:ID` format"},
      {"agent_run", R"({"onEvent":"7","n":1})",
       "invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format"},
      {"update_pending", "{}",
       "state not registered for field `pending` on command `update_pending`: the state object was never registered"},
  };
  for (const auto& c : cases) {
    auto a = callj(c.cmd, c.payload);
    ASSERT_TRUE(a->wait()) << c.cmd;
    EXPECT_FALSE(a->ok) << c.cmd;
    EXPECT_EQ(a->rejection, Json(c.rejection)) << c.cmd << " " << c.payload;
  }
}

TEST_F(DispatchTest, WrongShapesAndBytesPayloadsAreInvalidArgs) {
  auto a = callj("ping", R"({"message":5})");
  ASSERT_TRUE(a->rejection.is_string());
  EXPECT_TRUE(a->rejection.get<std::string>().starts_with("invalid args `message` for command `ping`: "))
      << a->rejection;

  for (const char* bad : {"2.0", "-1", "4294967296", "\"3\"", "true"}) {
    auto b = callj("server_base_url", fmt::format(R"({{"n":{}}})", bad));
    ASSERT_FALSE(b->ok) << bad;
    EXPECT_TRUE(
        b->rejection.get<std::string>().starts_with("invalid args `n` for command `server_base_url`: "));
  }
  auto ok = callj("server_base_url", R"({"n":4294967294})");
  EXPECT_EQ(std::get<Json>(ok->value), Json(4294967295u));

  // Integers inside lists are as strict; a number argument takes no truth value.
  struct Case {
    const char* cmd;
    const char* payload;
    const char* answer;  // nullptr: rejected with the invalid-args text
  } cases[] = {
      {"watch_suggested_folders", R"({"ns":[1,-2]})", "[1,-2]"},
      {"watch_suggested_folders", R"({"ns":[1,2.5]})", nullptr},
      {"watch_suggested_folders", R"({"ns":[1,2.0]})", nullptr},
      {"watch_suggested_folders", R"({"ns":[true]})", nullptr},
      {"watch_suggested_folders", R"({"ns":[18446744073709551615]})", nullptr},
      {"voice_cancel_download", R"({"x":3})", "1.5"},
      {"voice_cancel_download", R"({"x":true})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = callj(c.cmd, c.payload);
    ASSERT_TRUE(r->wait());
    if (c.answer) {
      ASSERT_TRUE(r->ok) << c.payload << " " << r->rejection;
      EXPECT_EQ(std::get<Json>(r->value), Json::parse(c.answer)) << c.payload;
    } else {
      ASSERT_FALSE(r->ok) << c.payload;
      EXPECT_TRUE(r->rejection.get<std::string>().starts_with("invalid args `")) << r->rejection;
    }
  }

  auto raw = call("ping", Payload(RawBody{{1, 2}, {}}));
  EXPECT_EQ(raw->rejection,
            Json("invalid args `message` for command `ping`: command ping expected a value for key "
                 "message but the IPC call used a bytes payload"));
  // Optional arguments refuse a bytes payload too.
  auto raw_opt = call("cite_styles", Payload(RawBody{{1}, {}}));
  EXPECT_EQ(raw_opt->rejection,
            Json("invalid args `a` for command `cite_styles`: command cite_styles expected a value for "
                 "key a but the IPC call used a bytes payload"));
  auto body = call("voice_audio", Payload(RawBody{{1, 2, 3, 4}, {}}));
  EXPECT_EQ(std::get<Json>(body->value), Json(4));
}

TEST_F(DispatchTest, OptionalsRecordsAndExtraMembers) {
  auto a = callj("cite_styles", R"({"a":null,"unused":[1,2]})");
  EXPECT_EQ(std::get<Json>(a->value), Json::parse("[null,null]"));
  auto b = callj("cite_styles", "null");
  EXPECT_EQ(std::get<Json>(b->value), Json::parse("[null,null]"));
  auto c = callj("cite_styles", R"({"a":"x","b":3})");
  EXPECT_EQ(std::get<Json>(c->value), Json::parse(R"(["x",3])"));
  auto d = callj("slide_icons", R"({"rec":{"name":"a","n":2,"extra":true}})");
  EXPECT_EQ(std::get<Json>(d->value).dump(), R"({"name":"a!","n":4})");
  auto e = callj("slide_icons", R"({"rec":{"name":"a"}})");
  EXPECT_FALSE(e->ok);
}

TEST_F(DispatchTest, NamesMatchExactly) {
  for (const char* name : {"Ping", "ping ", " ping", "pin", "PING", ""}) {
    bool known = true;
    auto a = callj(name, "{}");
    bool k =
        dispatcher_->invoke(InvokeRequest{name, Json::object(), ctx_, std::make_unique<TestResponder>(a)});
    (void)known;
    EXPECT_FALSE(k) << name;
    EXPECT_EQ(a->count, 0) << "an unknown name is left for the shell to answer";
  }
  EXPECT_EQ(Dispatcher::not_found_text("Ping"), "Command Ping not found");
}

TEST_F(DispatchTest, SyncCommandsAnswerOnceBeforeInvokeReturns) {
  bool known = false;
  auto a = call("ping", Payload(Json{{"message", "hi"}}), &known);
  EXPECT_TRUE(known);
  EXPECT_EQ(a->count, 1);
  EXPECT_EQ(std::get<Json>(a->value), (Json{{"message", "hi"}}));
  auto n = callj("web_view_supported", "{}");
  EXPECT_EQ(n->count, 1);
  EXPECT_TRUE(std::get<Json>(n->value).is_null());
  auto r = callj("ai_try_cancel", "{}");
  EXPECT_EQ(std::get<Bytes>(r->value), (Bytes{1, 2, 3}));
}

TEST_F(DispatchTest, BodyErrorsBecomeCommandErrorObjects) {
  auto a = callj("update_restart", "{}");
  ASSERT_EQ(a->count, 1);
  EXPECT_EQ(a->rejection.dump(), R"({"kind":"not_found","message":"not found: source 9"})");
}

TEST_F(DispatchTest, StateIsLookedUpByType) {
  ctx_->states->manage(std::make_shared<Counter>());
  EXPECT_FALSE(ctx_->states->manage(std::make_shared<Counter>(Counter{1})));
  auto a = callj("update_pending", "{}");
  EXPECT_EQ(std::get<Json>(a->value), Json(42));
}

TEST_F(DispatchTest, PanickingBodiesBecomeInternalErrorsAndTheNextCallWorks) {
  for (const char* cmd : {"word_stop_offering", "folder_access_settings", "list_sources"}) {
    auto a = callj(cmd, "{}");
    ASSERT_TRUE(a->wait()) << cmd;
    EXPECT_EQ(a->count, 1);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->rejection["kind"], "internal") << a->rejection;
  }
  auto a = callj("word_stop_offering", "{}");
  EXPECT_EQ(a->rejection["message"], "command word_stop_offering panicked with message \"the body broke\"");
  auto b = callj("ping", R"({"message":"still here"})");
  EXPECT_TRUE(b->ok);
}

TEST_F(DispatchTest, AsyncCommandsAnswerLaterAndIndependently) {
  auto slow_call = callj("chat_send", R"({"ms":300,"tag":"slow"})");
  auto fast_call = callj("chat_send", R"({"ms":1,"tag":"fast"})");
  ASSERT_TRUE(fast_call->wait());
  EXPECT_EQ(std::get<Json>(fast_call->value), "fast");
  EXPECT_EQ(slow_call->count, 0) << "the slow call is still running";
  ASSERT_TRUE(slow_call->wait());
  EXPECT_EQ(std::get<Json>(slow_call->value), "slow");
  EXPECT_EQ(slow_call->count, 1);
}

TEST_F(DispatchTest, ChannelsDeliverInOrder) {
  auto a = callj("agent_run", R"({"onEvent":"__CHANNEL__:17","n":200})");
  ASSERT_TRUE(a->wait());
  EXPECT_EQ(std::get<Json>(a->value), Json(200));
  std::lock_guard lock(sink_->m);
  ASSERT_EQ(sink_->got.size(), 200u);
  for (std::size_t i = 0; i < sink_->got.size(); ++i) {
    EXPECT_EQ(sink_->got[i].first, 17u);
    EXPECT_EQ(sink_->got[i].second["i"], static_cast<std::int64_t>(i));
  }
}

TEST_F(DispatchTest, UnboundIndexNamesAnswerUnavailable) {
  bool known = false;
  auto a = call("notification_permission_request", Payload(Json::object()), &known);
  EXPECT_TRUE(known);
  ASSERT_EQ(a->count, 1);
  EXPECT_EQ(
      a->rejection.dump(),
      R"({"kind":"internal","message":"The command `notification_permission_request` is not available in this build."})");
}

TEST(AnswerOnceTest, DroppedCallIsRejectedOnceAndLaterAnswersIgnored) {
  auto a = std::make_shared<Answer>();
  { AnswerOnce once(std::make_unique<TestResponder>(a), "x"); }
  EXPECT_EQ(a->count, 1);
  EXPECT_EQ(a->rejection["kind"], "internal");
  auto b = std::make_shared<Answer>();
  {
    AnswerOnce once(std::make_unique<TestResponder>(b), "x");
    once.resolve(Json(1));
    once.reject(Json("late"));
  }
  EXPECT_EQ(b->count, 1);
  EXPECT_TRUE(b->ok);
}

TEST(CommandTableTest, BindingANameTwicePanicsAndBoundNamesFollowTheIndex) {
  CommandTable t;
  bind<&nothing, commands::web_view_supported>(t);
  bind<&fails, commands::update_restart>(t);
  bind<&stream, commands::agent_run>(t);
  EXPECT_THROW((bind<&fails, commands::update_restart>(t)), quilo::Panic);
  EXPECT_EQ(t.bound_names(),
            (std::vector<std::string_view>{"update_restart", "web_view_supported", "agent_run"}));
  // An entry without a wrapper of its mode cannot be bound.
  EXPECT_THROW(t.add(CommandEntry{find_index_entry("chat_send"), [](InvokeRequest) {}, nullptr}),
               quilo::Panic);
  EXPECT_THROW(t.add(CommandEntry{}), quilo::Panic);
}

TEST(CommandErrorTest, SerialisesKindThenMessage) {
  EXPECT_EQ(serialize_command_error({"unreadable", ""}).dump(), R"({"kind":"unreadable","message":""})");
  EXPECT_EQ(dump_json(Json(std::string("a\xff"
                                       "b"))),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(ParseJsonTest, DeepNestingIsRefusedAndMismatchTextsDoNotPrintContainers) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)));
  auto deep = parse_json(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "the JSON nests deeper than 128 levels");
  EXPECT_FALSE(parse_json("{\"a\":1} x"));

  // A value read by other means may nest far deeper; its mismatch text names its kind.
  Json huge = Json::parse(nested(100000));
  EXPECT_EQ(decode<std::int64_t>(huge).error(), "invalid type: sequence, expected an integer in range");
  EXPECT_EQ(decode<std::int64_t>(Json(2.5)).error(),
            "invalid type: floating point `2.5`, expected an integer in range");
}

TEST(OnceSlotTest, FirstValueStays) {
  OnceSlot<int> s;
  EXPECT_EQ(s.get(), nullptr);
  EXPECT_TRUE(s.set(1));
  EXPECT_FALSE(s.set(2));
  EXPECT_EQ(*s.get(), 1);
  ProgressSink<int> p;
  int seen = 0;
  p.report(5);
  p.set([&](const int& v) { seen += v; });
  p.report(7);
  EXPECT_EQ(seen, 7);
}

}  // namespace
}  // namespace quilo::ipc
