#include <gtest/gtest.h>

#include "quilo/net/client.hpp"
#include "quilo/net/testing/fake_server.hpp"

using namespace quilo::net;
using namespace std::chrono_literals;

TEST(Client, Smoke) {
  fake::Server server;
  server.route("GET", "/hello", fake::Reply::ok("hi there"));
  ClientSettings s;
  s.proxy_from_environment = false;
  Client client(s);
  auto reply = client.send(Request::get(server.url("/hello")));
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hi there");
}
