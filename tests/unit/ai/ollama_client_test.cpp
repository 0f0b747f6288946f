/*
 * Tests the model client on two levels. The functions that build addresses and request bodies or
 * read an embedding answer are checked on literal text, while the model list, generation and
 * embedding calls go over real HTTP to a fake server process. The fixture shares one server across
 * its tests and resets it before each, and it swaps in short client limits that it puts back
 * afterwards. A typical test installs rules that shape the server's answers, runs a call to its
 * end in the test runtime, and then checks the result or the requests the server recorded.
 */
#include "ai/ollama_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_server.hpp"

namespace tavrin {
namespace {

using testing::FakeOllama;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Short limits so time-outs are tested in well under a second.
class ClientTest : public ::testing::Test {
 protected:
  // One child process serves the whole suite, which saves starting a Python interpreter for each
  // test. The tests stay independent only because SetUp resets the server.
  static void SetUpTestSuite() { server_ = new FakeOllama(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    server_->reset();
    // The old limits must be saved before the short ones are set; otherwise TearDown would put the
    // short ones back and they would leak into later tests.
    saved_ = client_limits();
    set_client_limits({std::chrono::milliseconds(400), std::chrono::milliseconds(300),
                       std::chrono::milliseconds(300)});
  }
  void TearDown() override { set_client_limits(saved_); }

  // The extra text is spliced in right after the rules value, so when it is not empty it has to
  // begin with a comma to keep the JSON valid.
  void rules(const std::string& rules_json, const std::string& extra = "") {
    server_->configure("{\"rules\": " + rules_json + extra + "}");
  }
  Result<std::vector<float>> embed(std::string address = "") {
    // An empty address stands for the fixture's own server. It cannot be a default argument
    // because the port is known only at run time.
    if (address.empty()) address = server_->url();
    return run_in_test_runtime(generate_embedding(address, "embed-model", "some text"));
  }
  Result<std::string> gen(std::vector<std::string> images = {}) {
    // The limit depends on whether there are pictures, so it is worked out before the list is
    // moved away in the call below.
    auto limit =
        images.empty() ? client_limits().generate_text : client_limits().generate_with_pictures;
    return run_in_test_runtime(generate(server_->url(), "m", "p", std::move(images), limit));
  }

  static FakeOllama* server_;
  ClientLimits saved_;
};
// Stays null until SetUpTestSuite runs, so it must not be used while other static objects are
// being set up.
FakeOllama* ClientTest::server_ = nullptr;

TEST(EndpointUrl, StripsEveryTrailingSlash) {
  struct Case {
    const char* address;
    const char* want;
  } cases[] = {
      {"http://localhost:11434", "http://localhost:11434/api/tags"},
      {"http://localhost:11434/", "http://localhost:11434/api/tags"},
      {"http://localhost:11434///", "http://localhost:11434/api/tags"},
      {"https://models.example/base/", "https://models.example/base/api/tags"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint_url(c.address, "/api/tags"), c.want) << c.address;
}

// Whole strings are compared, so member order and spacing count too. An empty picture list leaves
// out the "images" member altogether, and non-ASCII text goes through as UTF-8 without escapes.
TEST(RequestBodies, CompactWithMembersInOrder) {
  EXPECT_EQ(generate_request_body("llava", "say \"hi\"\n", {}),
            R"({"model":"llava","prompt":"say \"hi\"\n","stream":false})");
  EXPECT_EQ(generate_request_body("llava", "p", {"QUJD"}),
            R"({"model":"llava","prompt":"p","images":["QUJD"],"stream":false})");
  EXPECT_EQ(embed_request_body("nomic", "red car — é"),
            R"({"model":"nomic","input":"red car — é"})");
}

TEST(EmbeddingAnswer, ReadsTheFirstVectorOrNamesTheProblem) {
  // Error texts quote at most 200 bytes of the body. This one has 7 + 1000 + 2 = 1009 bytes and is
  // cut at exactly 200. In the next one the quote and 198 letters fill 199 bytes, so a cut at 200
  // would split the two-byte character; the whole character is dropped and 199 bytes remain.
  std::string long_body = "{\"x\": \"" + std::string(1000, 'a') + "\"}";
  // A JSON string whose two-byte character straddles the 200-byte mark.
  std::string split_body = "\"" + std::string(198, 'a') + "\xC3\xA9\"";
  struct Case {
    std::string body;
    std::string error;  // empty: success
    std::vector<float> want = {};
  } cases[] = {
      {R"({"embeddings": [[0.5, 1, "x", -2]]})", "", {0.5f, 1.0f, -2.0f}},
      {R"({"embeddings": [[1e-3, 2], [9, 9]]})", "", {0.001f, 2.0f}},
      {R"({"error": 42, "embeddings": [[3]]})", "", {3.0f}},
      {R"({"error": "model \"x\" not found", "embeddings": [[3]]})",
       "Ollama error: model \"x\" not found"},
      {R"({"embeddings": []})", "Empty embeddings array"},
      {R"({"embeddings": [5]})", "Empty embeddings array"},
      {R"({"embeddings": [[]]})", "Embedding vector is empty"},
      {R"({"embeddings": [["a", null]]})", "Embedding vector is empty"},
      {R"({"embedding": [0.1]})", "Missing 'embeddings' field in response: {\"embedding\": [0.1]}"},
      {R"({"embeddings": {"a": 1}})",
       "Missing 'embeddings' field in response: {\"embeddings\": {\"a\": 1}}"},
      {"[1, 2]", "Missing 'embeddings' field in response: [1, 2]"},
      {long_body, "Missing 'embeddings' field in response: " + long_body.substr(0, 200)},
      {split_body, "Missing 'embeddings' field in response: \"" + std::string(198, 'a')},
      {"{\"error\": \"bad \xFF byte\"}", "Ollama error: bad \xEF\xBF\xBD byte"},
  };
  // The rows fix the order of the checks. A string in "error" wins even when vectors are present,
  // but a number there is ignored. Only the first vector is read, and elements that are not
  // numbers are skipped, so [0.5, 1, "x", -2] gives three values; a vector left with none is an
  // error. The stray byte FF comes back as the replacement character EF BF BD.
  for (const auto& c : cases) {
    auto r = read_embedding_answer(c.body);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a value.
      ASSERT_TRUE(r) << c.body << " → " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message, c.error) << c.body;
    }
  }
  // Only the prefix is compared, which keeps the test independent of the parser's own wording
  // after it.
  auto not_json = read_embedding_answer("<html>");
  ASSERT_FALSE(not_json);
  EXPECT_THAT(not_json.error().message, StartsWith("Invalid JSON from Ollama: "));
}

TEST_F(ClientTest, SendsTheExactRequests) {
  // The addresses here end in three slashes, none and one, yet the recorded paths below must come
  // out without doubled slashes.
  ASSERT_TRUE(run_in_test_runtime(fetch_models(server_->url() + "///")));
  ASSERT_TRUE(gen({"QUJD"}));
  ASSERT_TRUE(embed(server_->url() + "/"));
  // Each call has finished before the next one starts, so the recorded order is fixed: 0 is the
  // model list, 1 the generation and 2 the embedding.
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  auto field = [&](size_t i, const char* k) { return std::string(reqs[i].at(k).as_string()); };
  EXPECT_EQ(field(0, "method"), "GET");
  EXPECT_EQ(field(0, "path"), "/api/tags");
  EXPECT_EQ(field(1, "method"), "POST");
  EXPECT_EQ(field(1, "path"), "/api/generate");
  EXPECT_EQ(field(1, "body"), R"({"model":"m","prompt":"p","images":["QUJD"],"stream":false})");
  EXPECT_EQ(reqs[1].at("headers").at("content-type").as_string(), "application/json");
  EXPECT_EQ(field(2, "path"), "/api/embed");
  EXPECT_EQ(field(2, "body"), R"({"model":"embed-model","input":"some text"})");
}

TEST_F(ClientTest, ModelListAnswers) {
  struct Case {
    std::string body;
    std::vector<std::string> want;
    std::string error_prefix;
  } cases[] = {
      {R"({"models": [{"name": "llava:7b", "size": 12}, {"name": "nomic"}]})",
       {"llava:7b", "nomic"},
       ""},
      {R"({"models": []})", {}, ""},
      {R"({"error": "boom"})", {}, "Invalid response: missing field `models`"},
      {R"({"models": [{"size": 1}]})", {}, "Invalid response: missing field `name`"},
      {"not json", {}, "Invalid response: "},
  };
  for (const auto& c : cases) {
    // The rule is built as a value so that the serializer escapes the quotes inside c.body.
    // Splicing that body into text, as rules() does, would give broken JSON.
    json::object rule;
    rule["path"] = "/api/tags";
    rule["body"] = c.body;
    rule["status"] = 500;  // never looked at
    json::object cfg;
    cfg["rules"] = json::array{rule};
    server_->configure_value(cfg);
    auto r = run_in_test_runtime(fetch_models(server_->url()));
    // An empty prefix marks a row that must succeed, even though its answer carries status 500 as
    // well.
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().message;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_THAT(r.error().message, StartsWith(c.error_prefix));
    }
  }
}

TEST_F(ClientTest, GenerationAnswers) {
  // Each rule serves one request, so the three calls below use them up in order: a good answer, a
  // 404 with an error object, and a response that is a number instead of a string.
  rules(R"([{"path": "/api/generate", "times": 1, "response": "hello"},
            {"path": "/api/generate", "times": 1, "status": 404, "json": {"error": "model not found"}},
            {"path": "/api/generate", "times": 1, "json": {"response": 7}}])");
  auto ok = gen();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "hello");
  // Both remaining answers are valid JSON but lack a string in "response", and both must end with
  // the same prefix.
  for (int i = 0; i < 2; ++i) {
    auto bad = gen();
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message, StartsWith("Invalid Ollama response: "));
  }
}

TEST_F(ClientTest, EmbeddingErrorIsReadWhateverTheStatus) {
  // The message must come from the JSON body; the 503 status does not replace it with a generic
  // text.
  rules(R"([{"path": "/api/embed", "status": 503, "json": {"error": "overloaded"}}])");
  auto r = embed();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Ollama error: overloaded");
}

TEST_F(ClientTest, TransportFailuresCarryTheirPrefixes) {
  // Each row holds one prefix per call. A dropped connection counts as a failed request, while a
  // truncated answer counts as one that could not be read, and the three calls word this
  // differently.
  struct Case {
    const char* action;
    const char* tags;
    const char* generate;
    const char* embed;
  } cases[] = {
      {"drop", "Request failed: ", "Ollama request failed: ", "Embedding request failed: "},
      {"truncate",
       "Invalid response: ", "Invalid Ollama response: ", "Failed to read embedding response: "},
  };
  for (const auto& c : cases) {
    // The rule names no path, so a single one covers all three endpoints.
    rules(std::string("[{\"action\": \"") + c.action + "\"}]");
    auto t = run_in_test_runtime(fetch_models(server_->url()));
    auto g = gen();
    auto e = embed();
    ASSERT_FALSE(t);
    ASSERT_FALSE(g);
    ASSERT_FALSE(e);
    EXPECT_THAT(t.error().message, StartsWith(c.tags)) << c.action;
    EXPECT_THAT(g.error().message, StartsWith(c.generate)) << c.action;
    EXPECT_THAT(e.error().message, StartsWith(c.embed)) << c.action;
    // The client's own text follows the prefix.
    EXPECT_GT(e.error().message.size(), std::string(c.embed).size());
  }
}

TEST_F(ClientTest, TimeLimitsCoverTheWholeExchange) {
  // The delay of 1500 ms is well above the largest limit set by the fixture, 400 ms, so none of
  // the three calls can receive its answer in time.
  rules(R"([{"delay_ms": 1500}])");
  auto text = gen();
  auto picture = gen({"QUJD"});
  auto e = embed();
  ASSERT_FALSE(text);
  ASSERT_FALSE(picture);
  ASSERT_FALSE(e);
  EXPECT_THAT(text.error().message, StartsWith("Ollama request failed: "));
  EXPECT_THAT(text.error().message, HasSubstr("timed out"));
  EXPECT_THAT(picture.error().message, StartsWith("Ollama request failed: "));
  EXPECT_THAT(e.error().message, StartsWith("Embedding request failed: "));
  EXPECT_THAT(e.error().message, HasSubstr("timed out"));
}

TEST_F(ClientTest, NoServerMeansConnectionRefused) {
  // The top-level domain "invalid" is reserved and does not resolve, so the second address fails
  // at name lookup. The client must report that with the same message as a refused connection.
  std::vector<std::string> addresses = {
      "http://127.0.0.1:" + std::to_string(testing::closed_port()),
      "http://no-such-host.invalid:11434",
  };
  for (const auto& a : addresses) {
    auto t = run_in_test_runtime(fetch_models(a));
    auto g = run_in_test_runtime(generate(a, "m", "p", {}, std::chrono::milliseconds(2000)));
    auto e = embed(a);
    ASSERT_FALSE(t);
    ASSERT_FALSE(g);
    ASSERT_FALSE(e);
    EXPECT_EQ(t.error().message, "Connection refused — is Ollama running?") << a;
    EXPECT_EQ(g.error().message, "Connection refused — is Ollama running?") << a;
    EXPECT_EQ(e.error().message, "Connection refused — is Ollama running?") << a;
  }
}

TEST_F(ClientTest, ManyExchangesAtOnce) {
  // Every exchange is independent; 40 in flight at once all complete.
  test_runtime();
  // With use_future, co_spawn returns at once, so the loop starts all 40 exchanges before the
  // first get() waits for a result.
  std::vector<std::future<Result<std::vector<float>>>> futures;
  for (int i = 0; i < 40; ++i)
    futures.push_back(asio::co_spawn(
        Runtime::current().executor(),
        generate_embedding(server_->url(), "m", "t" + std::to_string(i)), asio::use_future));
  int ok = 0;
  // get() blocks until that exchange is done and rethrows an exception that escaped it, while an
  // ordinary failure only leaves the count below 40.
  for (auto& f : futures) ok += f.get().has_value() ? 1 : 0;
  EXPECT_EQ(ok, 40);
}

}  // namespace
}  // namespace tavrin
