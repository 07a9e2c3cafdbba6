/*
 * Checks the first-connect rules mostly at their edges: odd locale names, blank environment
 * values, the seconds on both sides of each polling limit, and failed or already live offers. The
 * environment is a map behind a lambda, so the real one is neither read nor changed.
 */
#include "firstconnect/firstconnect.hpp"

#include <map>

#include <gtest/gtest.h>

namespace quarn::firstconnect {
namespace {

using namespace std::chrono_literals;

TEST(FirstConnect, LocaleTagAndRegion) {
  // Covers both separators, both kinds of suffix, and the two ways a part can fail: a bad language
  // empties the tag and region, a bad region only itself.
  struct {
    const char* locale;
    const char* tag;
    const char* region;
  } cases[] = {
      {"de_DE.UTF-8", "de-DE", "DE"},
      {"sr_RS@latin", "sr-RS", "RS"},
      {"fr", "fr", ""},
      {"pt-br", "pt-BR", "BR"},
      {"C", "", ""},
      {"POSIX", "", ""},
      {"C.UTF-8", "", ""},
      {"english_US", "", ""},
      {"en_USA", "en", ""},
      {"  es_MX  ", "es-MX", "MX"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocaleTag(c.locale), c.tag) << c.locale;
    EXPECT_EQ(Region(c.locale), c.region) << c.locale;
  }
}

TEST(FirstConnect, SystemLocaleSkipsBlankValues) {
  std::map<std::string, std::string> env{
      {"LC_ALL", "  "}, {"LC_MESSAGES", " fr_FR "}, {"LANG", "de_DE"}};
  // Holds `env` by reference, so the clear() below reaches it. The count test keeps env[k] from
  // inserting missing names.
  auto get = [&](const char* k) { return env.count(k) ? env[k] : std::string(); };
  // LC_ALL is set but blank, so it must not hide LC_MESSAGES, which in turn wins over LANG.
  EXPECT_EQ(SystemLocale(get), "fr_FR");
  env.clear();
  EXPECT_EQ(SystemLocale(get), "");
}

TEST(FirstConnect, PreferUI) {
  EXPECT_EQ(PreferUI("de", "de-DE"), "de-DE");
  EXPECT_EQ(PreferUI(" DE ", "de-DE"), "de-DE");
  // A different language is sent in lower case and does not borrow the system's region.
  EXPECT_EQ(PreferUI("Fr", "de-DE"), "fr");
  EXPECT_EQ(PreferUI("", "de-DE"), "de-DE");
  EXPECT_EQ(PreferUI("", ""), "");
}

TEST(FirstConnect, StartAnswersAndPolling) {
  EXPECT_EQ(NextFor("started"), StartStep::StartPoll);
  EXPECT_EQ(NextFor("live"), StartStep::StartPoll);
  EXPECT_EQ(NextFor("full"), StartStep::StartRetryLater);
  EXPECT_EQ(NextFor("unavailable"), StartStep::StartRetryLater);
  // The words are matched exactly, so a capital letter makes the answer unknown.
  EXPECT_EQ(NextFor("Started"), StartStep::StartHide);
  EXPECT_EQ(NextFor(""), StartStep::StartHide);

  EXPECT_EQ(NextPollDelay(59s), (PollDelay{3s, true}));
  EXPECT_EQ(NextPollDelay(60s), (PollDelay{15s, true}));
  // The last second before the limit still polls at the slow pace.
  EXPECT_EQ(NextPollDelay(14min + 59s), (PollDelay{15s, true}));
  EXPECT_FALSE(NextPollDelay(15min).keep_looking);
  EXPECT_EQ(UIWhileWaiting(59s), UI::UIPreparing);
  EXPECT_EQ(UIWhileWaiting(60s), UI::UIPreparingLonger);
  EXPECT_TRUE(Waiting(UI::UIPreparingLonger));
  EXPECT_FALSE(Waiting(UI::UIRetryLater));
}

TEST(FirstConnect, ShowOffer) {
  EXPECT_TRUE(ShowOffer(api::FirstConnectState{true, false}));
  EXPECT_FALSE(ShowOffer(api::FirstConnectState{true, true}));
  EXPECT_FALSE(ShowOffer(api::FirstConnectState{false, false}));
  // An error result must hide the offer, not merely an ineligible state.
  EXPECT_FALSE(ShowOffer(Result<api::FirstConnectState>(Fail(quarn::Error("api GET x: 500")))));
}

}  // namespace
}  // namespace quarn::firstconnect
