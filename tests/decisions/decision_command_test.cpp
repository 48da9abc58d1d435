// decision_evaluate in process: the key from an in-memory vault, the service
// played by a scripted local server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "decisions/decision_evaluate.hpp"
#include "support/printers.hpp"
#include "support/test_server.hpp"
#include "support/tls_server.hpp"
#include "util/endpoints.hpp"
#include "vault/vault_fixture.hpp"

namespace velloran {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;

// This key is planted in the vault, and the redaction tests look for it inside replies.
const std::string kKey = "fake-trellune-key-01";
const std::string kRequest = R"({"model":"m","state":{"x":1},"questions":[{"id":"q"}]})";

// The command as the call order runs it: its start checks the request and
// reads the key, then the request goes out.
std::expected<DecisionResponse, CommandError> evaluate(const std::string& body) {
  auto key = read_decision_key(body);
  // A key-reading error returns before decision_evaluate runs, so nothing reaches the server.
  if (!key) return std::unexpected(std::move(key.error()));
  return decision_evaluate(std::move(*key), body);
}

class DecisionCommand : public testing::MemoryVault {
 protected:
  // Each test points the decision endpoint at its own local server, so every request lands in
  // server.requests().
  DecisionCommand() { override_endpoint(std::string(kDecisionEndpointName), server.url("")); }
  // The value is planted as given; the tests put blanks and bad characters in it to exercise
  // read_decision_key.
  void store_key(std::string value) { store->plant(id("trellune"), std::move(value)); }

  // Tests reassign this before calling evaluate; the server hands back a copy of it for each
  // request.
  Reply reply = Reply::text(200, R"({"answers":[]})", "application/json");
  // This is declared after reply, so reply is built before the server starts; the lambda reads
  // reply when a request arrives, so later assignments take effect.
  TestServer server{[this](const RecordedRequest&) { return reply; }};
};

TEST_F(DecisionCommand, PostsTheBodyWithTheFixedHeaders) {
  // The stored key has blanks around it, and the Authorization header must carry the trimmed key.
  store_key("  " + kKey + "\t");
  auto r = evaluate(kRequest);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"answers":[]})");
  EXPECT_EQ(r->headers.at("content-type"), "application/json");

  const RecordedRequest got = server.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/kestrune");
  EXPECT_EQ(got.body, kRequest);
  // Host and Content-Length vary with the port and the body, so they are dropped; what remains
  // must be exactly these four headers in this order.
  std::vector<std::pair<std::string, std::string>> fixed;
  for (const auto& [name, value] : got.headers) {
    if (name != "Host" && name != "Content-Length") fixed.emplace_back(name, value);
  }
  EXPECT_THAT(fixed, ElementsAre(Pair("Content-Type", "application/json"), Pair("Accept", "application/json"),
                                 Pair("User-Agent", "CorvekVelloran/1.0 (https://corvek.com)"),
                                 Pair("Authorization", "Bearer " + kKey)));
}

TEST_F(DecisionCommand, RefusalsBeforeAnythingIsSent) {
  const CommandError no_key =
      config_error("No Trellune API key is configured for Kestrune. Add one in Settings \u2192 API keys.");
  // The request is checked before the key is looked at.
  EXPECT_EQ(evaluate("[]").error(), config_error("The Kestrune request must be a JSON object."));
  // With nothing stored, the command refuses with no_key.
  EXPECT_EQ(evaluate(kRequest).error(), no_key);
  // A value made only of blanks, including an ideographic space and a newline, counts as no key at
  // all.
  store_key(" \u3000\n");
  EXPECT_EQ(evaluate(kRequest).error(), no_key);
  // A line feed inside the key survives trimming and is refused as invalid characters.
  store_key("fake-key\nwith-a-line-feed");
  EXPECT_EQ(evaluate(kRequest).error(), config_error("The stored Trellune API key contains invalid characters."));
  // A storage fault while reading the key becomes a config error that embeds the storage message.
  store->add_fault({EntryOp::get, "trellune", no_storage_access("locked")});
  EXPECT_EQ(evaluate(kRequest).error(),
            config_error("Could not read the OS keychain: Couldn't access platform secure storage: locked"));
  // None of the refusals above sent a request.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DecisionCommand, ErrorStatusIsAReply) {
  store_key(kKey);
  // A 422 comes back as a reply with its status and body, not as an error.
  reply = Reply::text(422, R"({"error":"bad questions"})");
  auto r = evaluate(kRequest);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 422);
  EXPECT_EQ(r->body, R"({"error":"bad questions"})");
}

TEST_F(DecisionCommand, KeyEchoedBackIsRedacted) {
  // Stored with blanks: the service sees, and may echo, the trimmed key.
  store_key(" " + kKey + " ");
  // The key appears twice in the body and once in a header; each occurrence must be replaced.
  reply = Reply::text(401, "key=" + kKey + "; again " + kKey);
  reply.headers.emplace_back("WWW-Authenticate", "Bearer realm=" + kKey);
  auto r = evaluate(kRequest);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "key=[redacted]; again [redacted]");
  EXPECT_EQ(r->headers.at("www-authenticate"), "Bearer realm=[redacted]");
}

TEST_F(DecisionCommand, ResponseCutAtTwoMebibytes) {
  store_key(kKey);
  // 2,097,151 ASCII bytes, then a two-byte character across the limit.
  std::string big(2'097'151, 'a');
  big += "\xc3\xa9";
  big += std::string(900'000, 'b');
  // It is sent in two pieces so the limit falls inside the second read.
  reply = Reply::chunks({big.substr(0, 1'000'000), big.substr(1'000'000)});
  auto r = evaluate(kRequest);
  ASSERT_TRUE(r) << r.error().message;
  // The limit falls on the first byte of the two-byte character, at index 2,097,151. That partial
  // byte becomes U+FFFD, three bytes in UTF-8, giving 2,097,151 + 3.
  EXPECT_EQ(r->body.size(), 2'097'151u + 3u);
  EXPECT_TRUE(r->body.ends_with("a\ufffd"));
}

TEST_F(DecisionCommand, KeyAcrossTheCutIsHiddenWhole) {
  store_key(kKey);
  // The key starts 5 bytes before the 2 MiB cut, so only its first 5 bytes are kept, yet the whole
  // key becomes [redacted] and nothing of "tail" remains.
  std::string big(2'097'152 - 5, 'a');
  big += kKey + "tail";
  reply = Reply::chunks({big.substr(0, 1'000'000), big.substr(1'000'000)});
  auto r = evaluate(kRequest);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, std::string(2'097'152 - 5, 'a') + "[redacted]");
}

TEST_F(DecisionCommand, TransportFailuresAreClassified) {
  store_key(kKey);
  testing::SelfSignedTlsServer tls;
  // The endpoint is re-pointed at a self-signed TLS server, so the failure is a certificate
  // refusal.
  override_endpoint(std::string(kDecisionEndpointName), tls.url(""));
  auto r = evaluate(kRequest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::tls);
  EXPECT_THAT(r.error().message, ::testing::StartsWith("Request failed (tls): SSL certificate problem"));
}

TEST(DecisionReply, MembersInOrder) {
  // The headers are given b then a but serialize a then b, and the members come out as status,
  // headers, body.
  EXPECT_EQ(write_json(to_reply(DecisionResponse{200, {{"b", "2"}, {"a", "1"}}, "x"})),
            R"({"status":200,"headers":{"a":"1","b":"2"},"body":"x"})");
}

}  // namespace
}  // namespace velloran
