/*
 * Tests `send_server_message`: each message becomes exactly one sink frame holding
 * `write_server_message`'s text. A failing sink's error comes back unchanged and records no frame.
 * The returned send keeps no reference to the message, so it can outlive it.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "core/server/message_sink.hpp"
#include "core/server/testing/recording_sink.hpp"
#include "support/runtime.hpp"

namespace corvalin::server {
namespace {

class MessageSinkTest : public ::testing::Test {
 protected:
  support::Runtime runtime_{1};
  testing::RecordingSink sink_;
};

TEST_F(MessageSinkTest, SendsEachMessageAsOneFrameOfItsText) {
  const ServerMessage pong = ServerMessage::Pong{};
  const ServerMessage result = ServerMessage::PlaybackResult{.request_id = "r", .error_code = "play_failed"};
  EXPECT_TRUE(runtime_.block_on(send_server_message(sink_, pong)));
  EXPECT_TRUE(runtime_.block_on(send_server_message(sink_, result)));
  EXPECT_EQ(sink_.frames(), (std::vector<std::string>{write_server_message(pong), write_server_message(result)}));
}

TEST_F(MessageSinkTest, ReturnsTheSinksErrorUnchanged) {
  // From here on the sink fails each write with `broken_pipe`.
  sink_.fail_with(boost::asio::error::broken_pipe);
  const SendResult sent = runtime_.block_on(send_server_message(sink_, ServerMessage::Pong{}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), boost::asio::error::broken_pipe);
  EXPECT_TRUE(sink_.frames().empty());
}

// The message may go away as soon as the send has started: the frame's text is already written.
TEST_F(MessageSinkTest, TheSendHoldsNoReferenceToTheMessage) {
  auto send = [&] {
    const ServerMessage message = ServerMessage::PairRejected{.reason = "denied"};
    return send_server_message(sink_, message);
  }();
  EXPECT_TRUE(runtime_.block_on(std::move(send)));
  EXPECT_EQ(sink_.frames(), (std::vector<std::string>{R"({"type":"pair_rejected","reason":"denied"})"}));
}

}  // namespace
}  // namespace corvalin::server
