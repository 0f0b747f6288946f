/*
 * Checks how a text or picture is put to the model and how its answer is read back. The first
 * tests need no server: they pin the prompts, the byte limit on text and the reading of JSON out
 * of a chatty answer. The fixture tests then run the analysis calls on the test runtime against a
 * fake Ollama server and compare the recorded request body with one built by
 * generate_request_body. The server is shared by the suite and reset before each test.
 */
#include "ai/analysis.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/ollama_client.hpp"
#include "base/base64.hpp"
#include "fake_server.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

TEST(Prompts, AreTheFixedTexts) {
  // Length, both ends and the count of newlines together catch most accidental edits without
  // repeating the whole prompt here.
  EXPECT_EQ(kImagePrompt.size(), 536u);
  EXPECT_EQ(kTextPrompt.size(), 513u);
  EXPECT_THAT(std::string(kImagePrompt),
              StartsWith("Analyze this image and respond with ONLY a JSON object (no markdown, no "
                         "explanation) in this exact format:\n{\"description\":\"A brief 1-2"));
  EXPECT_THAT(std::string(kImagePrompt), EndsWith("describing what the image shows."));
  EXPECT_THAT(std::string(kTextPrompt), EndsWith("content.\n\nText to analyze:\n"));
  EXPECT_EQ(std::count(kImagePrompt.begin(), kImagePrompt.end(), '\n'), 5);
  EXPECT_EQ(std::count(kTextPrompt.begin(), kTextPrompt.end(), '\n'), 8);
}

// The limit is 2000 bytes, not characters, and a character that would cross it is dropped whole.
// With 1999 bytes before a two-byte é, the é would end at byte 2001, so 1999 are kept.
TEST(TextPrompt, CutsLongTextsOnACharacterBoundary) {
  struct Case {
    std::string text;
    size_t kept;
  } cases[] = {
      {std::string(2500, 'a'), 2000},
      {std::string(2000, 'b'), 2000},
      {"short", 5},
      {std::string(1999, 'c') + "\xC3\xA9" + "tail", 1999},      // é straddles byte 2000
      {std::string(1998, 'd') + "\xE2\x82\xAC" + "tail", 1998},  // € straddles it
      {std::string(1998, 'e') + "\xC3\xA9" + "tail", 2000},      // é ends exactly at 2000
  };
  for (const auto& c : cases) {
    std::string p = text_analysis_prompt(c.text);
    ASSERT_EQ(p.size(), kTextPrompt.size() + c.kept);
    EXPECT_EQ(p.substr(kTextPrompt.size()), c.text.substr(0, c.kept));
  }
}

// Valid JSON of an unexpected shape is not an error: a missing or wrongly typed description
// becomes empty, a category becomes "other", and tags that are not strings are skipped. That is
// why "[]" and "42" succeed with defaults.
TEST(ParseEnrichment, FindsAndReadsTheJson) {
  struct Case {
    std::string answer;
    std::string description;
    std::vector<std::string> tags;
    std::string category;
  } cases[] = {
      {"Sure! Here it is: {\"description\":\"A "
       "car.\",\"tags\":[\"Car\",\"red\"],\"category\":\"Photo\"} "
       "Hope that helps.",
       "A car.",
       {"car", "red"},
       "photo"},
      {"Text before\n```json\n{\"description\":\"In a "
       "fence\",\"tags\":[],\"category\":\"art\"}\n```\n"
       "text after {\"description\":\"wrong\"}",
       "In a fence",
       {},
       "art"},
      {"```\n{\"description\":\"Plain fence\"}\n```", "Plain fence", {}, "other"},
      // An unclosed json fence falls back to the braces.
      {"```json {\"description\":\"open\"}", "open", {}, "other"},
      {"[]", "", {}, "other"},
      {"42", "", {}, "other"},
      {"  {\"description\": 5, \"tags\": [\"ÉTÉ\", 3, null, \"Hyphen-Tag\"], \"category\": "
       "\"Landscape\"}  ",
       "",
       {"été", "hyphen-tag"},
       "landscape"},
      {"{\"tags\": \"not a list\", \"category\": null}", "", {}, "other"},
  };
  for (const auto& c : cases) {
    auto r = parse_enrichment_response(c.answer);
    ASSERT_TRUE(r) << c.answer << ": " << r.error().message;
    EXPECT_EQ(r->description, c.description) << c.answer;
    EXPECT_EQ(r->tags, c.tags) << c.answer;
    EXPECT_EQ(r->category, c.category) << c.answer;
  }
}

// The answer is quoted untrimmed: the first one has a space at each end, and the message must end
// with both intact.
TEST(ParseEnrichment, FailuresQuoteTheWholeAnswer) {
  std::vector<std::string> answers = {
      " ```JSON\n{\"description\":\"x\"}\n``` ",  // the label stays in the JSON text
      "I cannot see the picture.",
      "",
  };
  for (const auto& a : answers) {
    auto r = parse_enrichment_response(a);
    ASSERT_FALSE(r) << a;
    EXPECT_THAT(r.error().message, StartsWith("Failed to parse AI response as JSON: ")) << a;
    EXPECT_THAT(r.error().message, EndsWith("\nRaw: " + a)) << a;
  }
}

class AnalyzeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::FakeOllama(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->reset(); }
  static testing::FakeOllama* server_;
};
testing::FakeOllama* AnalyzeTest::server_ = nullptr;

TEST_F(AnalyzeTest, ImageIsSentAsStoredWithThePicturePrompt) {
  TempDir dir;
  // The explicit length keeps the NUL in the middle from ending the string; 18 also takes in the
  // literal's closing NUL.
  std::string bytes("\x89PNG\r\n\x1a\n\0\xff binary", 18);
  ASSERT_TRUE(write_file(dir.path() / "a.png", bytes));
  server_->configure(std::string(
      R"({"rules": [{"path": "/api/generate", "response": "{\"description\":\"d\",\"tags\":[\"T\"],\"category\":\"Icon\"}"}]})"));
  auto r = run_in_test_runtime(analyze_image(server_->url(), "llava", dir.path() / "a.png"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(r->category, "icon");
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].at("body").as_string(),
            generate_request_body("llava", kImagePrompt, {base64_encode(bytes)}));

  auto missing =
      run_in_test_runtime(analyze_image(server_->url(), "llava", dir.path() / "gone.png"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, StartsWith("Failed to read image: "));
  // The count is still 1 because an unreadable file fails before a request is sent.
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(AnalyzeTest, TextIsCutAndSentWithoutPictures) {
  // This makes 2001 bytes, one over the limit, so the final é goes and 1999 bytes are sent.
  std::string text = std::string(1999, 'x') + "\xC3\xA9";
  auto r = run_in_test_runtime(analyze_text(server_->url(), "mistral", text));
  ASSERT_TRUE(r) << r.error().message;
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(
      reqs[0].at("body").as_string(),
      generate_request_body("mistral", std::string(kTextPrompt) + std::string(1999, 'x'), {}));
}

}  // namespace
}  // namespace tavrin
