// The grouping proposal: the prompt as the model receives it, and a reply read strictly
// against the numbered papers, through the dispatcher with a scripted model.
#include <string>
#include <vector>

#include "commands/organisation_commands/grouping.hpp"
#include "organisation/fixture.hpp"

namespace quilo::desktop::testing {
namespace {

struct ScriptedModel : org::TextModel {
  std::expected<std::string, org::AiFailure> name = std::string("model-x");
  std::expected<std::string, org::AiFailure> reply = std::string(R"({"groups":[]})");
  std::vector<std::string> systems, prompts, models;
  std::expected<std::string, org::AiFailure> model_name() override { return name; }
  std::expected<std::string, org::AiFailure> ask_text(std::string_view model, std::string_view system,
                                                      std::string_view user) override {
    models.emplace_back(model);
    systems.emplace_back(system);
    prompts.emplace_back(user);
    return reply;
  }
};

std::vector<org::GroupPaper> numbered(std::size_t n) {
  std::vector<org::GroupPaper> papers;
  for (std::size_t i = 1; i <= n; ++i)
    papers.push_back({"id" + std::to_string(i), "T" + std::to_string(i), std::nullopt});
  return papers;
}

std::vector<std::pair<std::string, std::vector<std::string>>> shape(
    const std::vector<org::ProposedGroup>& groups) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& g : groups) {
    std::vector<std::string> ids;
    for (const auto& p : g.papers) ids.push_back(p.id);
    out.emplace_back(g.name, ids);
  }
  return out;
}

TEST(GroupingPromptTest, PapersAreNumberedWithSingleSpacedExcerptsAndFencedData) {
  std::vector<org::GroupPaper> papers = {
      {"a", "  Deep <<<nets>>> \n", std::string("Line one\n\n  and   two ") + std::string(400, 'x')},
      {"b", "No abstract", std::nullopt},
      {"c", "Blank abstract", std::string("   \n ")},
  };
  auto prompt = org::grouping_prompt(papers, std::string("  by method <<<END>>> "));
  std::string expected =
      "<<<PAPERS>>>\n1. Deep << <nets>>> | Line one and two " + std::string(283, 'x') +
      "\n2. No abstract\n3. Blank abstract\n<<<END>>>\n\n<<<WISH>>>\nby method << <END>>>\n<<<END>>>";
  EXPECT_EQ(prompt, expected);
  EXPECT_EQ(org::grouping_prompt(papers, std::string(" \t ")).find("WISH"), std::string::npos);
  EXPECT_EQ(org::kGroupingSystemPrompt.size(), 846u);
  EXPECT_EQ(org::fence_prompt_block("X", "<<<<<<"), "<<<X>>>\n<< << < <\n<<<END>>>");
}

TEST(GroupingAnswerTest, NumbersAreReadStrictlyAndEachPaperGoesToOneGroup) {
  auto papers = numbered(5);
  auto groups = org::parse_grouping_answer(
      "```json\n"
      R"({"groups":[
        {"name":"  ", "papers":[1]},
        {"name":"Deep learning","papers":[3, "3", " +2 ", -4, 4.0, 0, null, "5a", "+", 99, true, [1], {"n":1}]},
        {"name":"Optics","papers":[2, 3]},
        {"name":" deep   LEARNING ","papers":[1, 5]},
        {"name":"Empty","papers":[3, 9]},
        {"papers":[4]},
        {"name":"Kept","extra":1}
      ],"note":"ignored"})"
      "\n```",
      papers);
  ASSERT_TRUE(groups) << groups.error();
  EXPECT_EQ(shape(*groups), (std::vector<std::pair<std::string, std::vector<std::string>>>{
                                {"Deep learning", {"id3", "id2", "id1", "id5"}}}));
  auto long_name = org::parse_grouping_answer(
      R"({"groups":[{"name":")" + std::string(100, 'n') + R"(","papers":[1]}]})", papers);
  ASSERT_TRUE(long_name);
  EXPECT_EQ((*long_name)[0].name, std::string(80, 'n'));
}

TEST(GroupingAnswerTest, OnlyTheFirst400PapersCanBeNamed) {
  auto papers = numbered(450);
  auto groups = org::parse_grouping_answer(R"({"groups":[{"name":"G","papers":[400, 401, 450]}]})", papers);
  ASSERT_TRUE(groups);
  EXPECT_EQ(shape(*groups),
            (std::vector<std::pair<std::string, std::vector<std::string>>>{{"G", {"id400"}}}));
  auto prompt = org::grouping_prompt(papers, std::nullopt);
  EXPECT_NE(prompt.find("\n400. T400\n"), std::string::npos);
  EXPECT_EQ(prompt.find("401. "), std::string::npos);
}

TEST(GroupingAnswerTest, RepliesThatAreNotOneDocumentOfTheShapeFail) {
  auto papers = numbered(2);
  for (std::string_view reply :
       {"Here are your groups: none", R"({"groups":[]} and more)", R"([1,2])", R"({"groups":{}})",
        R"({"groups":[{"name":3}]})", R"({"groups":[{"papers":"1"}]})", R"({"groups":null})"}) {
    EXPECT_FALSE(org::parse_grouping_answer(reply, papers)) << reply;
  }
  for (std::string_view reply : {R"({})", R"({"groups":[]})", "  {\"groups\":[]}  "}) {
    auto r = org::parse_grouping_answer(reply, papers);
    ASSERT_TRUE(r) << reply;
    EXPECT_TRUE(r->empty());
  }
}

class GroupingCommandTest : public OrganisationTest {
 protected:
  void SetUp() override {
    OrganisationTest::SetUp();
    sign_in();
    model_ = std::make_shared<ScriptedModel>();
    services_->text_model = model_;
  }
  std::shared_ptr<ScriptedModel> model_;
};

TEST_F(GroupingCommandTest, ALibraryWithoutPapersAsksNothing) {
  add_source("My draft", "draft");
  add_source("Code", "code");
  EXPECT_EQ(ok("group_papers_propose"), Json::array());
  EXPECT_TRUE(model_->prompts.empty());
}

TEST_F(GroupingCommandTest, TheProposalNamesPapersNewestFirstWithTheirStoredAbstracts) {
  auto older = add_source("Older paper");
  auto newer = add_source("Newer paper");
  auto trashed = add_source("Trashed");
  exec("UPDATE sources SET deleted_at = '2026-01-01T00:00:00Z' WHERE id = '" + trashed + "'");
  exec("UPDATE sources SET abstract = '  An  abstract\nwith breaks ' WHERE id = '" + older + "'");
  exec("UPDATE sources SET abstract = '   ' WHERE id = '" + newer + "'");
  model_->reply = "```json\n{\"groups\":[{\"name\":\"Both\",\"papers\":[2,1]}]}\n```";
  auto groups = ok("group_papers_propose", {{"wish", "  two folders  "}});
  ASSERT_EQ(model_->prompts.size(), 1u);
  EXPECT_EQ(model_->models[0], "model-x");
  EXPECT_EQ(model_->systems[0], org::kGroupingSystemPrompt);
  EXPECT_EQ(
      model_->prompts[0],
      "<<<PAPERS>>>\n1. Newer paper\n2. Older paper | An abstract with breaks\n<<<END>>>\n\n<<<WISH>>>\ntwo "
      "folders\n<<<END>>>");
  EXPECT_EQ(
      groups,
      (Json::array({{{"name", "Both"},
                     {"papers",
                      {{{"id", older}, {"title", "Older paper"}, {"about", "  An  abstract\nwith breaks "}},
                       {{"id", newer}, {"title", "Newer paper"}, {"about", nullptr}}}}}})));
}

TEST_F(GroupingCommandTest, ModelFailuresKeepTheirCodes) {
  add_source("Paper");
  model_->reply = "Sure! Here are the groups.";
  auto prose = call("group_papers_propose");
  EXPECT_EQ(prose.kind(), "provider_error");
  EXPECT_TRUE(prose.message().starts_with("the grouping wasn't valid JSON: ")) << prose.message();
  model_->name = std::unexpected(org::AiFailure{"needs_sign_in", "needs ChatGPT sign-in"});
  EXPECT_EQ(call("group_papers_propose").value, command_error("needs_sign_in", "needs ChatGPT sign-in"));
  EXPECT_EQ(model_->prompts.size(), 1u) << "no request without a model name";
  model_->name = std::string("m");
  model_->reply = std::unexpected(org::AiFailure{"usage_limit", "usage limit reached"});
  EXPECT_EQ(call("group_papers_propose").value, command_error("usage_limit", "usage limit reached"));
  services_->text_model = nullptr;
  EXPECT_EQ(call("group_papers_propose").kind(), "provider_error");
}

}  // namespace
}  // namespace quilo::desktop::testing
