// TURN credentials of the dev server: the TURN REST scheme that a relay
// configured with the same secret (use-auth-secret) accepts.
#include <gtest/gtest.h>

#include <memory>

#include "ice_servers.h"
#include "signaling.h"

using namespace palomir::devserver;
using palomir::Json;

namespace {

class OneCode : public RandomSource {
 public:
  palomir::Result<uint32_t> next() override { return 12345678u; }
};

}  // namespace

TEST(TurnRest, PasswordIsBase64OfHmacSha1OverTheUserName) {
  // RFC 2202 test case 2, and a user name in the scheme's form (both
  // checked against `openssl dgst -sha1 -hmac`).
  EXPECT_EQ(turn_rest_password("Jefe", "what do ya want for nothing?"), "7/zfauXrL6LSdBbV8YTfnCWafHk=");
  EXPECT_EQ(turn_rest_password("s3cret", "1700000000:agent"), "WVz0cFkCucREb3qBU581PxaTrSs=");
  EXPECT_NE(turn_rest_password("s3cret", "1700000001:agent"), turn_rest_password("s3cret", "1700000000:agent"));
}

TEST(TurnRest, EachHandOutGetsCredentialsThatExpireAfterTheLifetime) {
  int64_t now = 1700000000;
  const IceServers ice(Json::parse(R"([{"urls":"stun:10.0.0.1:3478"}])"),
                       TurnRest{"s3cret", {"turn:10.0.0.1:3478?transport=udp", "turn:10.0.0.1:3478?transport=tcp"}, 600},
                       [&now] { return now; });
  const Json first = ice.list("agent");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].dump(), R"({"urls":"stun:10.0.0.1:3478"})") << "fixed entries come first, unchanged";
  EXPECT_EQ(first[1]["urls"].dump(), R"(["turn:10.0.0.1:3478?transport=udp","turn:10.0.0.1:3478?transport=tcp"])");
  EXPECT_EQ(first[1]["username"], "1700000600:agent");
  EXPECT_EQ(first[1]["credential"], turn_rest_password("s3cret", "1700000600:agent"));

  now += 30;
  const Json later = ice.list("viewer");
  EXPECT_EQ(later[1]["username"], "1700000630:viewer");
  EXPECT_EQ(later[1]["credential"], turn_rest_password("s3cret", "1700000630:viewer"));
}

TEST(TurnRest, WithoutASecretTheListIsTheFixedOne) {
  EXPECT_EQ(IceServers().list("agent").dump(), "[]");
  EXPECT_EQ(IceServers(Json::parse(R"({"urls":"stun:x"})")).list("agent").dump(), "[]") << "not a list: none";
  EXPECT_EQ(IceServers(Json::parse(R"([{"urls":"stun:x"}])")).list("viewer").dump(), R"([{"urls":"stun:x"}])");
}

TEST(TurnRest, CreatedAndJoinedCarryCredentialsForTheirReceiver) {
  OneCode random;
  int64_t now = 1800000000;
  Hub hub(random, IceServers(Json::array(), TurnRest{"k", {"turn:10.0.0.1:3478"}, 3600}, [&now] { return now; }));
  hub.opened(1, 0);
  hub.opened(2, 0);
  const Actions created = hub.text(1, R"({"type":"hello","role":"agent"})", 0);
  ASSERT_EQ(created.size(), 1u);
  const Json agent_ice = Json::parse(created[0].text)["iceServers"];
  ASSERT_EQ(agent_ice.size(), 1u);
  EXPECT_EQ(agent_ice[0]["username"], "1800003600:agent");
  EXPECT_EQ(agent_ice[0]["credential"], turn_rest_password("k", "1800003600:agent"));

  now += 100;
  const Actions joined = hub.text(2, R"({"type":"hello","role":"viewer","code":"12345678"})", 0);
  ASSERT_FALSE(joined.empty());
  ASSERT_EQ(joined[0].to, 2u);
  const Json viewer_ice = Json::parse(joined[0].text)["iceServers"];
  ASSERT_EQ(viewer_ice.size(), 1u);
  EXPECT_EQ(viewer_ice[0]["username"], "1800003700:viewer");
  EXPECT_EQ(viewer_ice[0]["credential"], turn_rest_password("k", "1800003700:viewer"));
}
