// The URL parser: differential runs against the URL Standard's reference implementation
// under Node, then tables of the rules the application relies on.

#include "quilo/base/url.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "url_reference.hpp"

namespace quilo::base {
namespace {

using test::UrlAnswer;
using test::UrlRequest;

std::string show(const UrlRequest& r) {
  std::string out = "\"" + r.input + "\"";
  if (r.base) out += " against \"" + *r.base + "\"";
  return out;
}

std::string show(const std::optional<UrlAnswer>& a) {
  if (!a) return "failure";
  return a->href + " (host " + a->host + ", pathname " + a->pathname + ", origin " + a->origin + ")";
}

std::optional<UrlAnswer> ours(const UrlRequest& r) {
  auto url = r.base ? parse_url(r.input, std::string_view(*r.base)) : parse_url(r.input);
  if (!url) return std::nullopt;
  return UrlAnswer{url->href(),   url->protocol(), url->username(), url->password(),
                   url->host(),   url->hostname(), url->port(),     url->pathname(),
                   url->search(), url->hash(),     url->origin()};
}

bool same(const std::optional<UrlAnswer>& a, const std::optional<UrlAnswer>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->href == b->href && a->protocol == b->protocol && a->username == b->username &&
         a->password == b->password && a->host == b->host && a->hostname == b->hostname &&
         a->port == b->port && a->pathname == b->pathname && a->search == b->search && a->hash == b->hash &&
         a->origin == b->origin;
}

void expect_agreement(const std::vector<UrlRequest>& requests) {
  auto reference = test::reference_urls(requests);
  ASSERT_TRUE(reference.has_value()) << reference.error();
  std::size_t differences = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto mine = ours(requests[i]);
    if (same(mine, (*reference)[i])) continue;
    if (++differences <= 40)
      ADD_FAILURE() << show(requests[i]) << "\n  ours:      " << show(mine)
                    << "\n  reference: " << show((*reference)[i]);
  }
  EXPECT_EQ(differences, 0u) << "of " << requests.size() << " inputs";
}

TEST(UrlReference, HandPickedInputsAloneAndAgainstBases) { expect_agreement(test::tricky_url_requests()); }

TEST(UrlReference, GeneratedInputs) { expect_agreement(test::generated_url_requests(20261217, 4000)); }

TEST(UrlReference, FormUrlencodedParseSerialiseAndSort) {
  std::vector<std::string> inputs = test::generated_queries(77, 800);
  auto reference = test::reference_forms(inputs);
  ASSERT_TRUE(reference.has_value()) << reference.error();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& want = (*reference)[i];
    UrlSearchParams params(inputs[i]);
    ASSERT_EQ(params.pairs(), want.pairs) << "\"" << inputs[i] << "\"";
    EXPECT_EQ(params.to_string(), want.serialized) << "\"" << inputs[i] << "\"";
    params.sort();
    EXPECT_EQ(params.to_string(), want.sorted) << "\"" << inputs[i] << "\"";
  }
}

}  // namespace
}  // namespace quilo::base
