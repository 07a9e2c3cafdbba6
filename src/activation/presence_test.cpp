#include "activation/presence.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/hooks.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "fakes/portal/presence.hpp"
#include "gateway/hooks.hpp"
#include "kit/kit.hpp"

namespace quarn::activation {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DeviceMessage, EightLinesEndingInADash) {
  gateway::DeviceChallenge ch{"ch-1", "n0nce", "gw", "dev", "presence"};
  const std::string id = KeyID("spki bytes");
  EXPECT_EQ(id, core::HexEncode(core::Sha256("spki bytes")).substr(0, 32));
  EXPECT_EQ(DeviceMessage(ch, id),
            std::string(kDeviceMessageTag) + "\npresence\ngw\ndev\nch-1\nn0nce\n" + id + "\n-");
  for (std::string bad : {"", "a\nb", "a\r"}) {
    auto with = ch;
    with.Nonce = bad;
    EXPECT_FALSE(DeviceMessage(with, id)) << core::Quote(bad);
    with = ch;
    with.GatewayID = bad;
    EXPECT_FALSE(DeviceMessage(with, id)) << core::Quote(bad);
  }
}

class PresenceProof : public ::testing::Test {
 protected:
  Presence presence(const std::string& addr = "10.8.0.1:8080") {
    return Presence{std::make_shared<HTTPPortal>(client), "", addr};
  }
  std::vector<nlohmann::json> bodies(const std::string& path) {
    std::vector<nlohmann::json> out;
    for (const auto& r : portal.Requests()) {
      if (r.path == path) out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }

  testkit::TempHome home;
  Override<std::function<std::string()>> unbound{gateway::hooks().portal_interface,
                                                 [] { return std::string(); }};
  testkit::FakePortal portal;
  testkit::FakePresence fake{portal};
  std::shared_ptr<gateway::HTTPClient> client =
      std::make_shared<gateway::HTTPClient>(portal.BaseUrl());
  core::LogCapture log;
};

TEST_F(PresenceProof, RegistersOnceThenProves) {
  auto p = presence();
  const std::string path = p.keyPath();
  EXPECT_EQ(path, home.ConfigDir() + "/quarn/presence/" +
                      core::HexEncode(core::Sha256("10.8.0.1:8080").substr(0, 8)) + ".pem");
  p.Prove(Context::Background());
  EXPECT_EQ(fake.Registrations(), 1);
  EXPECT_EQ(fake.Proofs(), 0);
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(modeOf(core::DirName(path)), 0700);
  auto pem = core::ReadFile(path);
  ASSERT_TRUE(pem);
  EXPECT_TRUE(core::HasPrefix(*pem, "-----BEGIN EC PRIVATE KEY-----\n"));

  auto reg = bodies("/api/presence/register").at(0);
  EXPECT_EQ(reg["alg"], "ES256");
  EXPECT_EQ(reg["protection"], "software");
  EXPECT_EQ(reg["platform"], "linux");
  EXPECT_EQ(reg.size(), 6u);
  EXPECT_EQ(bodies("/api/mfa/device/challenge").at(0), nlohmann::json({{"purpose", "presence"}}));

  p.Prove(Context::Background());
  EXPECT_EQ(fake.Registrations(), 1);
  EXPECT_EQ(fake.Proofs(), 1);
  EXPECT_EQ(core::ReadFileOrEmpty(path), *pem);
  auto proof = bodies("/api/presence/prove").at(0);
  EXPECT_EQ(proof.size(), 3u);
  EXPECT_EQ(fake.Keys().count(proof["keyId"]), 1u);
  EXPECT_EQ(fake.Refused(), 0);
  EXPECT_FALSE(log.Contains("[quarn-presence]"));
}

TEST_F(PresenceProof, TamperedProofsAreRefusedByThePortal) {
  auto p = presence();
  p.Prove(Context::Background());
  p.Prove(Context::Background());
  ASSERT_EQ(fake.Proofs(), 1);
  auto proof = bodies("/api/presence/prove").at(0);
  gateway::Fields sent{{"challengeId", proof["challengeId"]},
                       {"keyId", proof["keyId"]},
                       {"signature", proof["signature"]}};

  // Sent again: the challenge was used up.
  auto replayed = client->PresenceProve(Context::Background(), sent);
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().Code, "bad_challenge");
  // The old signature over a fresh challenge.
  auto fresh = client->DeviceChallenge(Context::Background(), "presence");
  ASSERT_TRUE(fresh);
  sent["challengeId"] = fresh->ChallengeID;
  auto moved = client->PresenceProve(Context::Background(), sent);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Code, "bad_signature");
  EXPECT_EQ(fake.Proofs(), 1);
  EXPECT_EQ(fake.Refused(), 2);
}

TEST_F(PresenceProof, ForgottenKeyIsReplacedByOneNewRegistration) {
  auto p = presence();
  p.Prove(Context::Background());
  auto first = core::ReadFileOrEmpty(p.keyPath());
  fake.Forget();
  p.Prove(Context::Background());
  EXPECT_EQ(fake.Registrations(), 2);
  EXPECT_EQ(portal.Count("POST", "/api/presence/prove"), 1u);
  EXPECT_EQ(portal.Count("POST", "/api/presence/register"), 2u);
  EXPECT_NE(core::ReadFileOrEmpty(p.keyPath()), first);
  EXPECT_EQ(fake.Keys().size(), 1u);
  EXPECT_FALSE(log.Contains("[quarn-presence]"));
}

TEST_F(PresenceProof, UnusableKeyFileIsOverwrittenByANewKey) {
  const std::pair<const char*, std::string> cases[] = {
      {"not pem", "hello\n"},
      {"not an ec key", core::PemEncode("\x30\x03\x02\x01\x01", "EC PRIVATE KEY")},
      {"a p-384 key",
       "-----BEGIN EC PRIVATE KEY-----\n"
       "MIGkAgEBBDB1R7/ohetA/qqQugHdGWVFGl8q88w31ggzTrcnMBz961Qq/z2ZTdOO\n"
       "HFeLQEI3SAygBwYFK4EEACKhZANiAAT18z4DF80c+srw/YBUoOt77ryRa9h1WS20\n"
       "fYXOKA06dFH/a9j980JOLwDEIddDfS+kCsa5o7qr3hTOz3mWtoShr0GglqCvlurl\n"
       "oyOjk4al/G3nT8T1s2KbydUyVZBzhFE=\n"
       "-----END EC PRIVATE KEY-----\n"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    auto p = presence(std::string(name) + ":1");
    ASSERT_TRUE(core::MkdirAll(core::DirName(p.keyPath()), 0700));
    ASSERT_TRUE(core::WriteFileMode(p.keyPath(), content, 0644));
    p.Prove(Context::Background());
    EXPECT_EQ(portal.Count("POST", "/api/presence/prove"), 0u);
    EXPECT_NE(core::ReadFileOrEmpty(p.keyPath()), content);
    EXPECT_EQ(modeOf(p.keyPath()), 0600);
  }
  EXPECT_EQ(fake.Registrations(), 3);
}

TEST_F(PresenceProof, ChallengeWithALineBreakIsRefusedBeforeSigning) {
  fake.SetNonce("abc\ndef");
  auto p = presence();
  p.Prove(Context::Background());
  EXPECT_EQ(portal.Count("POST", "/api/mfa/device/challenge"), 1u);
  EXPECT_EQ(portal.Count("POST", "/api/presence/register"), 0u);
  EXPECT_EQ(portal.Count("POST", "/api/presence/prove"), 0u);
  EXPECT_TRUE(log.Contains("[quarn-presence] silent proof skipped: portal error: bad_challenge"));
  // A registration that did not go through leaves no key behind.
  EXPECT_FALSE(core::Exists(p.keyPath()));
}

TEST_F(PresenceProof, FailedRegistrationRemovesTheKey) {
  portal.Reply("POST", "/api/presence/register", 500, R"({"error":"boom"})");
  auto p = presence();
  p.Prove(Context::Background());
  EXPECT_FALSE(core::Exists(p.keyPath()));
  EXPECT_TRUE(log.Contains("[quarn-presence] silent proof skipped: portal error: boom"));
}

TEST_F(PresenceProof, OneKeyFilePerPortalAddress) {
  presence("10.8.0.1:8080").Prove(Context::Background());
  presence("10.9.0.1:8080").Prove(Context::Background());
  presence("10.8.0.1:8080").Prove(Context::Background());
  EXPECT_EQ(fake.Registrations(), 2);
  EXPECT_EQ(fake.Proofs(), 1);
  EXPECT_NE(presence("10.8.0.1:8080").keyPath(), presence("10.9.0.1:8080").keyPath());
  EXPECT_TRUE(core::Exists(presence("10.9.0.1:8080").keyPath()));
}

class FallbackFolder : public PresenceProof {
 protected:
  FallbackFolder() {
    env.Set("HOME", nullptr);
    env.Set("XDG_CONFIG_HOME", nullptr);
  }
  testkit::ScopedEnv env;
};

TEST_F(FallbackFolder, KeyLivesInAPrivateFolderInTmpdir) {
  auto p = presence();
  EXPECT_EQ(core::DirName(p.keyPath()), home.TmpDir() + "/quarn-presence");
  p.Prove(Context::Background());
  EXPECT_EQ(fake.Registrations(), 1);
  EXPECT_EQ(modeOf(core::DirName(p.keyPath())), 0700);
  EXPECT_EQ(modeOf(p.keyPath()), 0600);
}

TEST_F(FallbackFolder, FolderOfAnotherUserOrOpenToOthersIsRefused) {
  const std::string folder = home.TmpDir() + "/quarn-presence";
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  auto p = presence();
  p.Prove(Context::Background());
  EXPECT_TRUE(log.Contains("[quarn-presence] silent proof skipped: presence key folder"));

  if (geteuid() != 0) GTEST_SKIP() << "changing the folder's owner needs root";
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  p.Prove(Context::Background());
  EXPECT_TRUE(log.Contains("owned by uid 65534"));
  EXPECT_TRUE(portal.Requests().empty());
  EXPECT_FALSE(core::Exists(p.keyPath()));
}

TEST_F(FallbackFolder, LinkInPlaceOfTheFolderIsRefused) {
  const std::string elsewhere = home.Root() + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (home.TmpDir() + "/quarn-presence").c_str()), 0);
  presence().Prove(Context::Background());
  EXPECT_TRUE(log.Contains("symbolic link"));
  EXPECT_TRUE(portal.Requests().empty());
}

}  // namespace
}  // namespace quarn::activation
