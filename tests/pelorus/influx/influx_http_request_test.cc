#include "pelorus/pelorus/influx/influx_http_request.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <optional>

#include "pelorus/pelorus/influx/influx_database.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/loop_test.h"

namespace pelorus {
namespace {

using support::answer;
using support::HttpServer;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

/// demo:s3c?r>t-w?rd
constexpr const char* AUTH = "ZGVtbzpzM2M/cj50LXc/cmQ=";
constexpr const char* NO_CONTENT = "HTTP/1.1 204 No Content\r\n\r\n";

/// A buffer that writes each message at once, and the endpoint that it writes to.
struct InfluxHTTPRequestTest : support::LoopTest {
  void connect_to(const std::string& host, std::uint16_t port) {
    connection = {.auth = AUTH, .http_connection = "influx:8086", .host = host, .port = port};
  }

  void until_outcome() {
    until([this] { return !database->has_current_request(); });
  }
  void end_with(const skein::Socket& peer, std::string_view response) {
    answer(peer, response);
    until_outcome();
  }
  /// Begins a write and returns the endpoint's side of its connection.
  skein::Socket begin(const std::string& message = "m value=1 1") {
    database->add(message);
    skein::Socket peer;
    until([&] { return static_cast<bool>(peer = endpoint.accept()); });
    return peer;
  }
  /// All that comes up to and with `last`.
  std::string receive_to(const skein::Socket& peer, const std::string& last) {
    std::string text;
    until([&] { return (text += support::receive(peer)).ends_with(last); });
    return text;
  }
  auto warnings() const { return logs.texts("warning"); }

  support::LogCapture logs;
  HttpServer endpoint;
  InfluxConnection connection;
  const BufferSettings settings{.max_pending_messages = 10,
                                .max_buffer_time = 60,
                                .ideal_queued_messages = 1,
                                .max_batch_size = 3,
                                .discard_size = 10};
  std::optional<InfluxDatabase> database;

  InfluxHTTPRequestTest() {
    connect_to("127.0.0.1", endpoint.port());
    database.emplace("café", settings, connection, loop_);
  }
};

TEST_F(InfluxHTTPRequestTest, AcknowledgedWriteSendsTheseVeryBytesAndCloses) {
  database->add("a value=1 1");
  database->add("b value=2 2");  // joins: nothing is pulled before the connection stands
  const auto peer = begin("c value=3 3");
  EXPECT_EQ(
      receive_to(peer, "3 3"),
      "POST /write?db=caf\xc3\xa9 HTTP/1.1\r\nAuthorization: Basic ZGVtbzpzM2M/cj50LXc/cmQ=\r\n"
      "Host: influx:8086\r\nContent-Length: 35\r\n\r\na value=1 1\nb value=2 2\nc value=3 3");
  clock_.tick(3);
  answer(peer, NO_CONTENT);  // and leaves the connection open
  until_outcome();
  EXPECT_EQ(database->last_sent_time(), clock_.clocks().wall());
  EXPECT_EQ(database->failure_count(), 0);
  EXPECT_THAT(warnings(), IsEmpty());
  char byte;
  until([&] { return ::recv(peer.descriptor(), &byte, 1, 0) == 0; });
}

TEST_F(InfluxHTTPRequestTest, FailureIsCountedOnceAndItsWarningShowsTheAnswerButNoSecret) {
  std::vector<std::pair<std::string, std::string>> rows{
      {"HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n\x01'" + std::string(298, 'x'),
       "status 200: b\"\\x01'" + std::string(254, 'x') + "\""},
      {"HTTP/1.1 500 Bad\r\nContent-Length: 9\r\n\r\npart",
       "status 500, closed in the middle of the answer: b'part'"},
      {"220 mail\n", "the answer does not begin with an HTTP/1.x status line: b'220 mail'"},
      {"", "closed without an answer"},
  };
  for (const char* told : {"Basic ZGVtbzpzM2M/cj50LXc/cmQ=", "Basic ZGVtbzpzM2M%2fcj50LXc%2FcmQ%3D",
                           R"("ZGVtbzpzM2M\/cj50LXc\/cmQ\u003d")", "cut in demo:s3",
                           "demo:s3c?r>t-w?rd may not", R"(no "s3c?r\u003Et-w?rd" here)"}) {
    rows.emplace_back(std::string("HTTP/1.1 401 No\r\n\r\n") + told,
                      "status 401: an answer that repeats the credentials");
  }
  for (const auto& [text, reason] : rows) {
    auto peer = begin();
    receive_to(peer, "1 1");
    answer(peer, text);
    peer = {};
    until_outcome();
    EXPECT_EQ(logs.texts("warning").back(),
              "InfluxDB write (café database) failed: " + reason + "; 1 messages lost (11 bytes)");
  }
  EXPECT_EQ(warnings().size(), rows.size());
  EXPECT_EQ(database->failure_count(), static_cast<std::int64_t>(rows.size()));
}

TEST_F(InfluxHTTPRequestTest, WriteStoredInPartIsToldFromALostOne) {
  const std::vector<std::array<std::string, 3>> rows{
      {R"("partial write: field type conflict dropped=16")", "stored in part", "points: 16, of 1"},
      {R"("partial write: unable to parse 'm dropped=7': x dropped=0")", "stored in part",
       "points: unknown, of 1"},
      {R"("partial write of line protocol occurred")", "stored in part", "points: unknown, of 1"},
      {R"("unable to parse 'm partial write': x dropped=7")", "failed", "1"},
  };
  for (const auto& [body, outcome, loss] : rows) {
    const auto peer = begin();
    receive_to(peer, "1 1");
    end_with(peer,
             fmt::format("HTTP/1.1 400 X\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
    EXPECT_THAT(logs.texts("warning").back(),
                testing::AllOf(HasSubstr(") " + outcome + ": status 400"),
                               HasSubstr(loss + " messages "), testing::EndsWith("(11 bytes)")));
  }
  const WriteCounters& counters = database->counters();
  EXPECT_EQ(counters.partial.bytes, 33U);
  EXPECT_EQ(counters.failed.messages, 1U);
  EXPECT_EQ(counters.partial_writes, 3U);
  EXPECT_EQ(counters.dropped_points, 16U);
  EXPECT_EQ(counters.unknown_drops, 2U);
  EXPECT_EQ(database->failure_count(), 4);
}

TEST_F(InfluxHTTPRequestTest, FailureThatLosesNothingIsLoggedFirstThenEveryTenSecondsWithACount) {
  const HttpServer refuses(HttpServer::Mode::REFUSES);
  const std::string line =
      "InfluxDB write (café database) failed: could not connect to influx:8086: Connection "
      "refused; nothing lost";
  connect_to("127.0.0.1", refuses.port());
  const auto fail_once = [this] {
    database->add("m value=1 1");
    until_outcome();
  };
  for (int i = 0; i < 3; ++i) fail_once();
  EXPECT_THAT(warnings(), ElementsAre(line));
  tick(10);
  fail_once();
  EXPECT_EQ(warnings().back(), line + " (2 times more before)");
  connect_to("127.0.0.1", endpoint.port());
  end_with(begin(), NO_CONTENT);
  EXPECT_EQ(database->failure_count(), 0);
  connect_to("127.0.0.1", refuses.port());
  fail_once();
  EXPECT_EQ(warnings().size(), 3U) << "at once after a success";
}

TEST_F(InfluxHTTPRequestTest, AnswerIsReadToItsEndAfterSendingFailed) {
  auto peer = begin(std::string(32U << 20, 'x'));
  answer(peer, "HTTP/1.1 413 Too Large\r\n\r\n" + std::string(60'000, 'h'));
  peer = {};  // an orderly close: what is sent from now on is reset
  until_outcome();
  EXPECT_EQ(database->failure_count(), 1);
  EXPECT_THAT(warnings(), ElementsAre(HasSubstr("status 413: b'hhh")));
}

TEST_F(InfluxHTTPRequestTest, FailureAtTheVeryStartComesOnALaterTurnToo) {
  connect_to(std::string(300, 'x'), 8086);  // no host name is that long: not even looked up
  database->add("m value=1 1");
  EXPECT_TRUE(database->has_current_request());
  until_outcome();
  EXPECT_EQ(database->failure_count(), 1);
}

TEST_F(InfluxHTTPRequestTest, TwentySecondsWithoutAByteEndIt) {
  const auto peer = begin();
  receive_to(peer, "1 1");
  tick(19);
  answer(peer, "HTTP/1.1 100 Continue\r\n");
  tick(0);
  tick(19.5);
  EXPECT_TRUE(database->has_current_request());
  tick(0.5);
  until_outcome();
  EXPECT_EQ(database->failure_count(), 1);
  EXPECT_THAT(warnings(), ElementsAre(HasSubstr("no progress for 20 seconds while waiting")));
}

TEST_F(InfluxHTTPRequestTest, TakingABodyHasNoLimitAndTheAnswerToItHasAMinute) {
  const auto peer = begin(std::string(64U << 20, 'x'));
  std::size_t received = 0;
  for (int i = 0; i < 10; ++i) {
    tick(10);
    received += support::receive(peer).size();
  }
  EXPECT_LT(received, 64U << 20);
  until([&] { return (received += support::receive(peer).size()) > 64U << 20; });
  answer(peer, "HTTP/1.1 500 X\r\n\r\n");
  for (int i = 0; i < 12; ++i) {  // the first of these looks sees that the last byte was taken
    EXPECT_TRUE(database->has_current_request());
    tick(5);
    answer(peer, ".");
  }
  tick(5);
  until_outcome();
  EXPECT_THAT(warnings(), ElementsAre(HasSubstr("500, no end of the answer within 60 seconds: b")));
}

TEST_F(InfluxHTTPRequestTest, PiecesOfALargeBatchMakeOneBody) {
  const std::string first(3U << 20, 'a'), second(5U << 20, 'b');
  database->add(first);
  database->add(second);
  const auto peer = begin("");
  const std::string text = receive_to(peer, "b\n");
  const std::string body = first + "\n" + second + "\n";  // and an empty message
  EXPECT_TRUE(text.ends_with("Content-Length: 8388610\r\n\r\n" + body));
  EXPECT_LT(database->memory(), 1000U) << "what is sent is no memory any more";
  end_with(peer, NO_CONTENT);
  end_with(begin(), NO_CONTENT);
  EXPECT_EQ(database->counters().largest_body, body.size());
}

TEST_F(InfluxHTTPRequestTest, AnswerThatCameWhileTheProcessStoodStillCounts) {
  const auto peer = begin();
  receive_to(peer, "1 1");
  answer(peer, NO_CONTENT);
  tick(3600);
  until_outcome();
  EXPECT_EQ(database->failure_count(), 0);
}

TEST_F(InfluxHTTPRequestTest, EmptyBodyIsSentAndContinueIsNoAnswer) {
  database->add("m value=1 1");
  database->discard_old_data();
  skein::Socket peer;
  until([&] { return static_cast<bool>(peer = endpoint.accept()); });
  receive_to(peer, "\r\nContent-Length: 0\r\n\r\n");
  answer(peer, "HTTP/1.1 100 Continue\r\n\r\n");
  loop_.run_once();
  EXPECT_TRUE(database->has_current_request());
  end_with(peer, NO_CONTENT);
  EXPECT_EQ(database->failure_count(), 0);
}

TEST_F(InfluxHTTPRequestTest, LateCloseOfAnOldConnectionLeavesTheNextRequestAlone) {
  auto old = begin();
  end_with(old, NO_CONTENT);
  const auto peer = begin();
  old = {};
  run_loop();
  EXPECT_TRUE(database->has_current_request());
  end_with(peer, NO_CONTENT);
}

TEST_F(InfluxHTTPRequestTest, NumericAddressIsNotLookedUp) {
  connect_to("::1", 1);
  database->add("m value=1 1");
  loop_.run_once();
  EXPECT_EQ(HTTPExchange::lookups_pending(), 0U);
  until_outcome();
  EXPECT_THAT(warnings(), ElementsAre(HasSubstr("could not connect to influx:8086: Conn")));
}

TEST_F(InfluxHTTPRequestTest, EveryAddressIsTriedAndOneThatHangsLeavesTimeForTheNext) {
  const HttpServer refuses(HttpServer::Mode::REFUSES);
  const HttpServer hangs(HttpServer::Mode::HANGS);
  support::resolve_several_to({refuses.port(), hangs.port(), endpoint.port()});
  connect_to("several.test", 1);
  database->add("m value=1 1");
  loop_.run_once();
  until([] { return HTTPExchange::lookups_pending() == 0; });
  run_loop();
  EXPECT_FALSE(endpoint.accept());
  tick(2.5);
  const auto peer = begin();
  end_with(peer, NO_CONTENT);
  EXPECT_EQ(database->failure_count(), 0);
}

TEST_F(InfluxHTTPRequestTest, LookupThatHangsIsGivenUpAndStaysPendingUntilItsThreadReturns) {
  connect_to("hangs.test", 8086);
  {
    const support::HangingLookups hanging;
    database->add("m value=1 1");
    until([] { return HTTPExchange::lookups_pending() == 1; });
    tick(5);
    until_outcome();
    EXPECT_THAT(warnings(), ElementsAre(HasSubstr("influx:8086: the name lookup takes too long")));
  }
  until([] { return HTTPExchange::lookups_pending() == 0; });
  EXPECT_EQ(database->failure_count(), 1);
}

}  // namespace
}  // namespace pelorus
