/*
 * Drives the memory in a temporary home with a clock moved by hand, and checks both its answers
 * and the text it leaves on disk. Opening a second memory on the same path stands for a restart.
 * The times in the prepared files are chosen around the start of the clock, noon on 1 March 2026,
 * so moving that start changes which entries are pruned and which marks hold.
 */
#include "xray/memory.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/timefmt.hpp"
#include "kit/kit.hpp"

namespace quarn::xray {
namespace {

using namespace std::chrono_literals;

WallTime At(std::string_view rfc3339) { return *core::ParseRfc3339(rfc3339); }

// A memory in a temporary home whose clock only moves when the test says so.
class MemoryTest : public ::testing::Test {
 protected:
  std::shared_ptr<Memory> Open() {
    // Captures the fixture, so moving `now_` ages every memory opened this way.
    return OpenMemory(path_, [this] { return now_; });
  }
  std::string File() const { return core::ReadFileOrEmpty(path_); }

  // Declared before `path_`: members are initialised in order, and MemoryPath reads the
  // environment that the temporary home sets up.
  testkit::TempHome home_;
  std::string path_ = MemoryPath();
  WallTime now_ = At("2026-03-01T12:00:00Z");
};

// Leaves flow, network and security empty, so a test can tell the stored text from the profile
// after Normalize.
Profile GoodWithoutShortID() {
  Profile p;
  p.Address = "8.8.4.4";
  p.Port = 443;
  p.UUID = "0b4e1c2a-1111-4a2b-9c3d-0123456789ab";
  p.PublicKey = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE";
  p.ServerName = "www.example.com";
  p.DNS = {"9.9.9.9"};
  return p;
}

TEST(XrayNetworkKey, Vector) {
  // A fixed digest: a change of prefix, separator or length shows up here, and would also orphan
  // the keys in existing files.
  EXPECT_EQ(NetworkKey({"abc"}), "1000c234838453b5873198ced1736cda");
  EXPECT_EQ(NetworkKey({}), "");
  EXPECT_EQ(NetworkKey({"", ""}), "");
  EXPECT_NE(NetworkKey({"a", "b"}), NetworkKey({"ab"}));
  EXPECT_EQ(NetworkKey({"a", "b"}).size(), 32u);
}

TEST_F(MemoryTest, PathAndGoldenFile) {
  EXPECT_EQ(path_, home_.ConfigDir() + "/quarn/connect-methods.json");
  auto m = Open();
  m->Worked("k1", "xray");
  m->SaveProfile("vpn-7", GoodWithoutShortID());
  now_ += 1500ms;
  // The empty network replaces the pending "ok" but leaves k1 in place.
  m->XrayFailed("");
  EXPECT_EQ(File(),
            R"({"networks":{"k1":{"method":"xray","at":"2026-03-01T12:00:00Z",)"
            R"("awgTriedAt":"0001-01-01T00:00:00Z"}},"unavailableUntil":"0001-01-01T00:00:00Z",)"
            R"("pendingResult":"failed","profiles":{"vpn-7":{"address":"8.8.4.4","port":443,)"
            R"("uuid":"0b4e1c2a-1111-4a2b-9c3d-0123456789ab","flow":"","network":"",)"
            R"("security":"","publicKey":"AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE",)"
            R"("shortId":"","serverName":"www.example.com","fingerprint":"","dns":["9.9.9.9"],)"
            R"("mtu":0}}})");
  struct stat file {
  }, dir{};
  ASSERT_EQ(stat(path_.c_str(), &file), 0);
  ASSERT_EQ(stat(core::DirName(path_).c_str(), &dir), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);

  // A fresh open reads back what was written, fractions of a second included.
  m->MarkUnavailable();
  std::string before = File();
  EXPECT_NE(before.find(R"("unavailableUntil":"2026-03-01T13:00:01.5Z")"), std::string::npos);
  auto again = Open();
  EXPECT_EQ(again->Pending(), "failed");
  // The clock stands where the mark was set, so the mark is exactly one hour ahead, the furthest
  // that is still believed.
  EXPECT_FALSE(again->Available());
  ASSERT_TRUE(again->SavedProfile("vpn-7"));
  again->Reported("failed");
  // The second call finds nothing pending and returns early.
  again->Reported("failed");
  EXPECT_EQ(again->Pending(), "");
}

TEST_F(MemoryTest, DamagedFileGivesEmptyMemory) {
  // Unparsable text, a root that is no object, fields of the wrong type, and an empty file.
  for (const char* text : {"{not json", "[1,2]", R"({"networks":7,"pendingResult":3})", ""}) {
    home_.Write(".config/quarn/connect-methods.json", text);
    auto m = Open();
    EXPECT_EQ(m->Pending(), "") << text;
    EXPECT_TRUE(m->Available()) << text;
    EXPECT_FALSE(m->SavedProfile("vpn-7")) << text;
    EXPECT_EQ(File(), text) << "opening writes nothing";
  }
  // A damaged part leaves the rest readable.
  home_.Write(".config/quarn/connect-methods.json",
              R"({"networks":{"k1":{"method":"xray","at":"2026-03-01T11:00:00Z"},"k2":5},)"
              R"("pendingResult":"ok","profiles":{"a":{"port":"x"}}})");
  auto m = Open();
  // One hour old and without `awgTriedAt`, which counts as no retry yet; the damaged k2 and
  // profile do not matter.
  EXPECT_TRUE(m->StartWithXray("k1"));
  EXPECT_EQ(m->Pending(), "ok");
}

TEST_F(MemoryTest, StartWithXrayTwentyFourHourRule) {
  auto m = Open();
  m->Worked("net", "xray");
  now_ += 23h;
  EXPECT_TRUE(m->StartWithXray("net"));
  EXPECT_FALSE(m->StartWithXray("other"));
  EXPECT_FALSE(m->StartWithXray(""));
  now_ += 2h;  // 25 h after it worked: AmneziaWG gets one more chance
  EXPECT_FALSE(m->StartWithXray("net"));
  EXPECT_NE(File().find(R"("awgTriedAt":"2026-03-02T13:00:00Z")"), std::string::npos);
  // The retry at 13:00 on 2 March restarts the 24 hours: 1 and 23 hours after it Xray comes first,
  // and 25 hours after it AmneziaWG is due again.
  now_ += 1h;
  EXPECT_TRUE(m->StartWithXray("net"));
  now_ += 22h;
  EXPECT_TRUE(m->StartWithXray("net"));
  now_ += 2h;
  EXPECT_FALSE(m->StartWithXray("net"));
  // AmneziaWG worked: the network is forgotten.
  m->Worked("net", "awg");
  EXPECT_FALSE(m->StartWithXray("net"));
  EXPECT_EQ(File().find("\"net\""), std::string::npos);
}

// At noon on 1 March, "old" is eight days back and "ahead" two hours in front, so both are pruned.
// "soon" is 30 minutes in front, inside the one-hour slack. "six" is 5 days and 23 hours old, and
// its retry one hour ago puts Xray first.
TEST_F(MemoryTest, PruneSevenDaysAndFuture) {
  home_.Write(
      ".config/quarn/connect-methods.json",
      R"({"networks":{)"
      R"("old":{"method":"xray","at":"2026-02-21T12:00:00Z","awgTriedAt":"0001-01-01T00:00:00Z"},)"
      R"("six":{"method":"xray","at":"2026-02-23T13:00:00Z","awgTriedAt":"2026-03-01T11:00:00Z"},)"
      R"("ahead":{"method":"xray","at":"2026-03-01T14:00:00Z","awgTriedAt":"0001-01-01T00:00:00Z"},)"
      R"("soon":{"method":"xray","at":"2026-03-01T12:30:00Z","awgTriedAt":"0001-01-01T00:00:00Z"}},)"
      R"("unavailableUntil":"0001-01-01T00:00:00Z"})");
  std::string before = File();
  auto m = Open();
  EXPECT_EQ(File(), before) << "pruning alone writes nothing";
  EXPECT_FALSE(m->StartWithXray("old"));
  EXPECT_FALSE(m->StartWithXray("ahead"));
  EXPECT_TRUE(m->StartWithXray("six"));
  EXPECT_TRUE(m->StartWithXray("soon"));
  // This save writes the pruned record, so it also removes "old" and "ahead" from the file.
  m->XrayFailed("soon");
  EXPECT_EQ(File().find("\"old\""), std::string::npos);
  EXPECT_EQ(File().find("\"ahead\""), std::string::npos);
  EXPECT_NE(File().find("\"six\""), std::string::npos);
}

TEST_F(MemoryTest, WorkedAndPendingResult) {
  auto m = Open();
  m->Worked("net", "awg");
  EXPECT_FALSE(core::Exists(path_)) << "nothing to forget, nothing written";
  m->Worked("", "awg");
  EXPECT_FALSE(core::Exists(path_));
  // Without a network only the pending result changes, so the file gets no networks object.
  m->Worked("", "xray");
  EXPECT_EQ(m->Pending(), "ok");
  EXPECT_EQ(File().find("networks"), std::string::npos);
  m->XrayFailed("");
  m->Reported("ok");  // sent before the newer outcome: it stays
  EXPECT_EQ(m->Pending(), "failed");
  m->Reported("failed");
  EXPECT_EQ(m->Pending(), "");
}

TEST_F(MemoryTest, AvailabilityOneHour) {
  auto m = Open();
  EXPECT_TRUE(m->Available());
  // The mark is set to 13:00; the next two checks fall at 12:59 and 13:01.
  m->MarkUnavailable();
  EXPECT_FALSE(m->Available());
  now_ += 59min;
  EXPECT_FALSE(m->Available());
  now_ += 2min;
  EXPECT_TRUE(m->Available());
  // A mark two hours ahead (the clock moved back) is not believed.
  now_ -= 61min;
  m->MarkUnavailable();
  now_ -= 1h;
  EXPECT_TRUE(m->Available());

  Attempt a;
  a.Reset("net");
  EXPECT_EQ(a.Network, "net");
  EXPECT_FALSE(a.MayTry(nullptr));
  EXPECT_TRUE(a.MayTry(m.get()));
  // At 12:00 again the mark of 13:00 counts, and the memory alone refuses.
  now_ += 1h;
  EXPECT_FALSE(a.MayTry(m.get()));
  a.Tried = true;
  a.Active = a.Remembered = true;
  // By 14:00 the mark has run out, so `Tried` alone refuses now.
  now_ += 2h;
  EXPECT_FALSE(a.MayTry(m.get()));
  a.Reset("");
  EXPECT_FALSE(a.Tried || a.Active || a.Remembered);
}

TEST_F(MemoryTest, StoredProfiles) {
  auto m = Open();
  m->SaveProfile("", GoodWithoutShortID());
  EXPECT_FALSE(core::Exists(path_));
  m->SaveProfile("good", GoodWithoutShortID());
  Profile bad = GoodWithoutShortID();
  // A private address, which SaveProfile stores as it is and Normalize rejects on reading.
  bad.Address = "10.1.2.3";
  m->SaveProfile("bad", bad);
  auto got = m->SavedProfile("good");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Flow, "xtls-rprx-vision") << "answered after Normalize";
  EXPECT_FALSE(m->SavedProfile("bad"));
  EXPECT_NE(File().find("10.1.2.3"), std::string::npos) << "kept until forgotten";
  m->ForgetProfile("bad");
  EXPECT_EQ(File().find("10.1.2.3"), std::string::npos);
  EXPECT_FALSE(m->SavedProfile("missing"));
}

TEST(XrayMemory, EmptyPathLivesInMemoryOnly) {
  testkit::TempHome home;
  // With no path, saveLocked returns before it touches a file, and the answers come from the
  // process.
  auto m = OpenMemory("");
  m->Worked("net", "xray");
  EXPECT_TRUE(m->StartWithXray("net"));
  EXPECT_EQ(m->Pending(), "ok");
}

TEST(XrayStatus, Classes) {
  struct Case {
    int status;
    StatusClass cls;
    bool reported;
  };
  // Rows outside ClassOther are reported and ClassOther rows are not, the pairing the two
  // functions must keep.
  for (auto [status, cls, reported] : std::vector<Case>{{200, ClassOK, true},
                                                        {204, ClassOK, true},
                                                        {404, ClassUnavailable, true},
                                                        {503, ClassUnavailable, true},
                                                        {409, ClassConflict, true},
                                                        {502, ClassRetry, true},
                                                        {500, ClassOther, false},
                                                        {0, ClassOther, false},
                                                        {401, ClassOther, false}}) {
    EXPECT_EQ(ClassifyStatus(status), cls) << status;
    EXPECT_EQ(ReportedBy(status), reported) << status;
  }
}

}  // namespace
}  // namespace quarn::xray
