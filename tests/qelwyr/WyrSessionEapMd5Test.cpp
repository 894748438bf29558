#include "qelwyr/WyrSessionEapMd5.h"

#include <gtest/gtest.h>

#include <string>

#include "qelwyr/WyrSrv.h"
#include "ServerFixture.h"
#include "support/EapTestClient.h"

namespace qel::test {
namespace {

const std::string challenge = bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
                                     0xdd, 0xee, 0xff});

class EapMd5 : public ServerTest {
 protected:
  // Starts a conversation for abc and checks the echo of the Identity.
  void open(EapTestClient& client) {
    const auto answer = client.exchange(EapTestClient::identity(7, "abc"));
    ASSERT_EQ(hex(answer), hex(bytes({0x02, 0x07, 0x00, 0x08, 0x04, 'a', 'b', 'c'})));
  }
};

TEST_F(EapMd5, ConversationRunsToTheClientsVerdict) {
  start();
  EapTestClient client(port_);
  open(client);
  const auto answer = client.exchange(EapTestClient::md5Challenge(9, challenge, "server"));
  // 02 09, length 22 + 3, type 4, value size 16, MD5(09, password, challenge), "abc".
  const std::string expected = EapTestClient::md5Answer(9, md5Password, challenge, "abc");
  ASSERT_EQ(expected.size(), 25u);
  EXPECT_EQ(hex(answer), hex(expected));
  EXPECT_EQ(server_->SessionCount(), 1u);

  ASSERT_TRUE(sendAndWait(client, EapTestClient::result(3, 10), "  Receive EAP Success"));
  EXPECT_EQ(server_->SessionCount(), 0u) << "the client's Success ends the session";
  EXPECT_TRUE(waitForTrace("Delete EAP Session "));
  EXPECT_TRUE(client.idle()) << "the server sends no verdict of its own";
}

TEST_F(EapMd5, TheClientEndsTheSessionWithAnyCodeButRequest) {
  start();
  struct Case {
    std::string packet;
    std::string trace;
  };
  const Case cases[] = {
      {EapTestClient::result(3, 1), "  Receive EAP Success"},
      {EapTestClient::result(4, 2), "  Receive EAP Failed"},
      {EapTestClient::packet(4, 3, 4), "  Receive EAP Failed"},
      {EapTestClient::packet(2, 4, 4, bytes({16}) + challenge), "  EAP Code=2, Id=4, Type=4"},
      {EapTestClient::packet(5, 5, 4), "  EAP Code=5, Id=5, Type=4"},
  };
  for (const auto& c : cases) {
    EapTestClient client(port_);
    open(client);
    ASSERT_TRUE(sendAndWait(client, c.packet, c.trace));
    EXPECT_EQ(server_->SessionCount(), 0u) << hex(c.packet);
    // Without its session the next packet is no Identity: the sessionless Failure.
    EXPECT_EQ(hex(client.exchange(EapTestClient::md5Challenge(6, challenge))), hex(bytes({4, 6, 0, 5, 3})));
  }
}

TEST_F(EapMd5, PacketsTheSessionCannotUseAreIgnored) {
  start();
  EapTestClient client(port_);
  open(client);
  struct Case {
    std::string packet;
    std::string trace;
  };
  const Case cases[] = {
      {EapTestClient::md5Challenge(20, challenge.substr(0, 15)), "  EAP Code=1, Id=20, Type=4"},  // 21 bytes
      {EapTestClient::result(1, 21), "  EAP Code=1, Id=21"},
      {EapTestClient::tls(1, 22, 0x20), "Received EAP Type (13) != Excepted EAP Type (4)"},
      {EapTestClient::identity(23, "abc", 2), "Received EAP Type (1) != Excepted EAP Type (4)"},
  };
  std::uint8_t id = 30;
  for (const auto& c : cases) {
    ASSERT_TRUE(sendAndWait(client, c.packet, c.trace)) << hex(c.packet);
    // The first answer that comes is the one to the next challenge: the packet got none.
    EXPECT_EQ(hex(client.exchange(EapTestClient::md5Challenge(id, challenge))),
              hex(EapTestClient::md5Answer(id, md5Password, challenge, "abc")))
        << hex(c.packet);
    ++id;
  }
  EXPECT_EQ(server_->SessionCount(), 1u);
}

TEST_F(EapMd5, ExactlySixteenChallengeBytesAreHashedWhateverTheValueSizeSays) {
  start();
  EapTestClient client(port_);
  open(client);
  // Value size 8, and bytes behind the challenge that are no part of it.
  EXPECT_EQ(hex(client.exchange(EapTestClient::md5Challenge(0xFF, challenge, "name bytes", 8))),
            hex(EapTestClient::md5Answer(0xFF, md5Password, challenge, "abc")));
  // 22 bytes, the shortest challenge that is answered.
  EXPECT_EQ(hex(client.exchange(EapTestClient::md5Challenge(0, challenge))),
            hex(EapTestClient::md5Answer(0, md5Password, challenge, "abc")));
}

TEST_F(EapMd5, PasswordsReadBackWholeFromTheirEncipheredForm) {
  // Stored as "crypt:" + hex: a password with blanks, '#' and '=' comes back whole.
  const std::string password = "p#ss = word with blanks";
  const std::string users = "[WYR-USER x]\nUsername=abc\nEAP-Type=md5\nPassword=crypt:" +
                            ConfigStringToHex(password) + "\n";
  start(users);
  EapTestClient client(port_);
  open(client);
  EXPECT_EQ(hex(client.exchange(EapTestClient::md5Challenge(1, challenge))),
            hex(EapTestClient::md5Answer(1, password, challenge, "abc")));
}

}  // namespace
}  // namespace qel::test
