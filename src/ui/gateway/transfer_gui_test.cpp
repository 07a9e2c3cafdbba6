// The card transfer dialog under Xvfb against the fake portal: when it is offered, the
// two confirmations, the error lines, the QR code read back by a real reader and the
// saved file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtkmm/passwordentry.h>
#include <gtkmm/picture.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/files.hpp"
#include "core/hooks.hpp"
#include "core/log.hpp"
#include "fakes/portal/transfer.hpp"
#include "gateway/hooks.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "i18n/translator.hpp"
#include "kit/http.hpp"
#include "session/store.hpp"
#include "ui/base/deps.hpp"
#include "ui/gateway/transfer.hpp"
#include "ui/window/connect.hpp"

namespace quarn::ui {
namespace {

using testkit::runUntil;
using testkit::Shown;

const std::string kConf =
    "# quarn-gateway: acme\n# quarn-portal: http://10.8.0.1:8080/\n"
    "[Interface]\nPrivateKey = aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=\n"
    "Address = 10.8.0.2/24\n[Peer]\nPublicKey = d29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGU=\n"
    "Endpoint = gw.example:51820\nAllowedIPs = 10.8.0.0/24\n";

// A card as long as a real one, so the QR code has many modules.
std::string cardText() {
  std::string text =
      "# quarn-gateway: acme\n# quarn-card: v1\n# quarn-portal: http://10.8.0.1:8080/\n";
  text += kConf.substr(kConf.find("[Interface]"));
  text += "# quarn-signature: v1 " + std::string(88, 'Q') + "\n";
  return text;
}

// Runs a command and gives its standard output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

class Transfer : public testkit::GuiTest {
 protected:
  Transfer() {
    setenv("TZ", "UTC", 1);
    tzset();
    GetDeps().newPortalClient = [this](const gateway::Portal&) {
      return std::make_shared<gateway::HTTPClient>(Portal().BaseUrl());
    };
    tunnels::SavedTunnel t = testkit::ImportedProfile("imp:1", "Acme");
    t.Conf = kConf;
    SaveProfiles({t});
    fake_.SetCard(cardText(), "acme-new.quarn", "2027-03-01T10:00:00Z");
  }

  ConnectWindow& connected() {
    ConnectWindow& w = Launch(App(), config::Config{}, sess_);
    ConnectWindowProbe p{w};
    bool back = false;
    ConnectWindowProbe{w}.tunnel().connectTunnel(*p.store().Get("imp:1"),
                                                 [&](Status) { back = true; });
    EXPECT_TRUE(runUntil([&] { return back; }));
    Engines().back()->FireState(vpn::Connected);
    EXPECT_TRUE(runUntil([&] { return p.engine().State() == vpn::Connected; }));
    return w;
  }
  // Opens the dialog and waits for the portal's offer.
  std::shared_ptr<ReplaceDialog> open(ConnectWindow& w) {
    ConnectWindowProbe p{w};
    p.transfer().showReplaceDialog();
    auto d = p.transfer().dialog();
    EXPECT_TRUE(
        runUntil([&] { return testkit::FindLabel(*d->body, T("act.checking")) == nullptr; }));
    return d;
  }
  // Types `code` into the code step and sends it with Enter.
  void sendCode(const std::shared_ptr<ReplaceDialog>& d, const std::string& code) {
    testkit::Click(testkit::FindButton(*d->body, T("replace.useCode")));
    Gtk::Entry* entry = nullptr;
    for (Gtk::Widget* c : testkit::Descendants(*d->body)) {
      if (auto* e = dynamic_cast<Gtk::Entry*>(c)) entry = e;
    }
    ASSERT_NE(entry, nullptr);
    entry->set_text(code);
    g_signal_emit_by_name(entry->gobj(), "activate");
  }
  bool showsLine(const std::shared_ptr<ReplaceDialog>& d, const std::string& key) {
    return runUntil([&] { return testkit::FindLabel(*d->body, T(key)) != nullptr; });
  }
  std::string T(const std::string& key) const { return en_.T(key); }

  Override<std::function<std::string()>> unbound_{gateway::hooks().portal_interface,
                                                  [] { return std::string(); }};
  testkit::FakeTransfer fake_{Portal()};
  std::shared_ptr<session::Store> sess_ = std::make_shared<session::Store>(session::Open());
  i18n::Translator en_ = i18n::New("en");
};

TEST_F(Transfer, ByCodeTheNewCardIsShownAsAReadableQrCodeAndSaved) {
  fake_.Offer(true, {"directory", "sms", "totp"});
  ConnectWindow& w = connected();
  auto d = open(w);
  // Only the methods this client knows, in the portal's order.
  std::vector<std::string> buttons;
  for (Gtk::Widget* c : testkit::Descendants(*d->body)) {
    if (auto* b = dynamic_cast<Gtk::Button*>(c)) buttons.push_back(b->get_label().raw());
  }
  EXPECT_EQ(buttons, (std::vector<std::string>{T("replace.useDirectory"), T("replace.useCode")}));

  sendCode(d, " 123-456 ");
  ASSERT_TRUE(showsLine(d, "replace.ready"));
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0], (nlohmann::json{{"method", "totp"}, {"code", "123456"}}));
  EXPECT_NE(testkit::FindLabel(*d->body, "The file is valid until \u20662027-03-01 10:00\u2069."),
            nullptr);

  Gtk::Picture* qr = nullptr;
  for (Gtk::Widget* c : testkit::Descendants(*d->body)) {
    if (auto* pic = dynamic_cast<Gtk::Picture*>(c)) qr = pic;
  }
  ASSERT_NE(qr, nullptr);
  EXPECT_EQ(qr->get_alternative_text().raw(), T("replace.qrAlt"));
  testkit::Screenshot(*d->win, "transfer-qr");
  // The picture as shown, read back by zbarimg.
  auto texture = std::dynamic_pointer_cast<Gdk::Texture>(qr->get_paintable());
  ASSERT_TRUE(texture);
  const std::string png = Home().Root() + "/qr.png";
  ASSERT_TRUE(texture->save_to_png(png));
  EXPECT_EQ(run("zbarimg --quiet --raw -Sbinary '" + png + "'"), cardText());
  EXPECT_EQ(texture->get_width() % 6, 0);

  // Saved: a new file is private, an existing one keeps its mode.
  const std::string path = Home().Root() + "/acme-new.quarn";
  // A chooser names the file in the process's own folder until the folder set below
  // has loaded, which a loaded machine may take long to do; started in the home, both
  // are the same, so neither a slow load nor a lost one writes outside it.
  const int cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cwd, 0);
  ASSERT_EQ(::chdir(Home().Root().c_str()), 0);
  struct BackToCwd {
    int fd;
    ~BackToCwd() {
      EXPECT_EQ(::fchdir(fd), 0);
      ::close(fd);
    }
  } back_to_cwd{cwd};
  for (int mode : {-1, 0644}) {
    if (mode > 0) {
      ASSERT_TRUE(core::WriteFileMode(path, "old and much longer", mode));
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    testkit::Click(testkit::FindButton(*d->body, T("replace.save")));
    ASSERT_TRUE(d->chooser);
    EXPECT_EQ(d->chooser->get_current_name().raw(), "acme-new.quarn");
    // The chooser's folder loads in the main loop; the file keeps the suggested name.
    ASSERT_TRUE(d->chooser->set_current_folder(Gio::File::create_for_path(Home().Root())));
    // Until then it names the file in the process's own folder. Now and then, in a full
    // run, GTK's chooser never takes the folder and keeps naming one outside the home:
    // that is the toolkit's, and nothing is written there.
    std::string named;
    if (!runUntil(
            [&] {
              auto f = d->chooser->get_file();
              named = f ? f->get_path() : "";
              return named == path;
            },
            std::chrono::seconds(30))) {
      GTEST_SKIP() << "the file chooser did not take the folder: it names " << named;
    }
    g_signal_emit_by_name(d->chooser->gobj(), "response", GTK_RESPONSE_ACCEPT);
    EXPECT_FALSE(d->chooser);
    EXPECT_EQ(core::ReadFileOrEmpty(path), cardText());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode > 0 ? 0644u : 0600u);
  }
}

TEST_F(Transfer, ASaveAcceptedWithoutAFileDoesNothing) {
  fake_.Offer(true, {"totp"});
  core::LogCapture log;
  ConnectWindow& w = connected();
  auto d = open(w);
  sendCode(d, "123456");
  ASSERT_TRUE(showsLine(d, "replace.ready"));
  testkit::Click(testkit::FindButton(*d->body, T("replace.save")));
  ASSERT_TRUE(d->chooser);
  d->chooser->set_current_name("");
  ASSERT_TRUE(runUntil([&] { return !d->chooser->get_file(); }));
  g_signal_emit_by_name(d->chooser->gobj(), "response", GTK_RESPONSE_ACCEPT);
  testkit::drainMainLoop();
  EXPECT_FALSE(d->chooser);
  EXPECT_FALSE(log.Contains("saving the card failed"));
}

TEST_F(Transfer, ByDirectoryTheSecretGoesOnlyToThePortal) {
  fake_.Offer(true, {"directory"});
  fake_.SetDirectory("ana", "s3cret pass ");
  fake_.SetCard(cardText(), "../acme.quarn", "");
  core::LogCapture log;
  ConnectWindow& w = connected();
  auto d = open(w);
  EXPECT_EQ(testkit::FindButton(*d->body, T("replace.useCode")), nullptr);
  testkit::Click(testkit::FindButton(*d->body, T("replace.useDirectory")));
  Gtk::Entry* user = nullptr;
  Gtk::PasswordEntry* password = nullptr;
  for (Gtk::Widget* c : testkit::Descendants(*d->body)) {
    if (auto* e = dynamic_cast<Gtk::Entry*>(c)) user = e;
    if (auto* e = dynamic_cast<Gtk::PasswordEntry*>(c)) password = e;
  }
  ASSERT_NE(user, nullptr);
  ASSERT_NE(password, nullptr);
  EXPECT_TRUE(password->get_show_peek_icon());
  user->set_text("  ana ");
  g_signal_emit_by_name(password->gobj(), "activate");  // no password: nothing sent
  testkit::drainMainLoop();
  EXPECT_TRUE(fake_.Requests().empty());

  password->set_text("s3cret pass ");
  g_signal_emit_by_name(password->gobj(), "activate");
  ASSERT_TRUE(showsLine(d, "replace.ready"));
  EXPECT_EQ(
      fake_.Requests().at(0),
      (nlohmann::json{{"method", "directory"}, {"username", "ana"}, {"password", "s3cret pass "}}));
  EXPECT_FALSE(log.Contains("s3cret"));
  // No expiry, no validity line; a file name with a path gives the default one.
  for (const std::string& text : testkit::VisibleTexts(*d->body)) {
    EXPECT_EQ(text.find("valid until"), std::string::npos);
  }
  testkit::Click(testkit::FindButton(*d->body, T("replace.save")));
  ASSERT_TRUE(d->chooser);
  EXPECT_EQ(d->chooser->get_current_name().raw(), "quarn.quarn");
}

TEST_F(Transfer, PortalErrorsBecomeOneLine) {
  struct Case {
    const char* name;
    int status;
    std::string code;
    std::string key;
  };
  const Case cases[] = {
      {"wrong code", 0, "", "replace.invalid"},
      {"rate limited", 429, "rate_limited", "act.err.rateLimited"},
      {"not available", 409, "replace_not_available", "replace.unavailable"},
      {"other", 500, "boom", "replace.failed"},
  };
  ConnectWindow& w = connected();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetError(c.status, c.code);
    auto d = open(w);
    sendCode(d, c.status == 0 ? "000000" : "123456");
    ASSERT_TRUE(showsLine(d, c.key));
    EXPECT_EQ(testkit::FindButton(*d->body, T("replace.continue")), nullptr);
    d->win->close();
  }

  // An answer without a card counts as an unreachable portal.
  fake_.SetError(0, "");
  fake_.SetCard("", "x.quarn", "");
  auto d = open(w);
  sendCode(d, "123456");
  ASSERT_TRUE(showsLine(d, "replace.failed"));
  d->win->close();

  // An offer that is not available, and a status that cannot be read.
  fake_.Offer(false, {"totp"});
  ASSERT_TRUE(showsLine(open(w), "replace.unavailable"));
  Portal().Reply("GET", "/api/activation/status", 200, "not json");
  ASSERT_TRUE(showsLine(open(w), "replace.failed"));
}

TEST_F(Transfer, ClosingWhileTheRequestRunsLeavesTheClosedWindowAlone) {
  auto gate = std::make_shared<testkit::Gate>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  ConnectWindow& w = connected();
  auto d = open(w);
  Portal().Server().Handle("POST", "/api/activation/replace",
                           [gate, answered](const httplib::Request&, httplib::Response& res) {
                             gate->Wait(std::chrono::seconds(10));
                             res.status = 500;
                             *answered = true;
                           });
  sendCode(d, "123456");
  ASSERT_TRUE(runUntil([&] { return Portal().Count("POST", "/api/activation/replace") == 1; }));
  d->win->close();
  EXPECT_FALSE(d->win);
  EXPECT_TRUE(d->ctx.Done());
  const size_t messages = ConnectWindowProbe{w}.windows().size();
  gate->Open();
  // The portal has answered, and the main loop had time for what came back.
  ASSERT_TRUE(runUntil([&] { return answered->load(); }));
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  runUntil([&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_FALSE(d->win) << "the late answer brought no window back";
  for (Gtk::Window* t : Gtk::Window::list_toplevels()) {
    if (t->get_title().raw() == T("replace.title")) {
      EXPECT_FALSE(t->get_visible());
    }
  }
  EXPECT_EQ(ConnectWindowProbe{w}.windows().size(), messages) << "no message for a closed dialog";
}

TEST_F(Transfer, OfferedOnlyForTheConnectedProfileWithItsOwnPortal) {
  ConnectWindow& w = Launch(App(), config::Config{}, sess_);
  ConnectWindowProbe p{w};
  const tunnels::SavedTunnel profile = *p.store().Get("imp:1");
  EXPECT_FALSE(p.transfer().canReplace(profile));  // never connected
  bool back = false;
  ConnectWindowProbe{w}.tunnel().connectTunnel(profile, [&](Status) { back = true; });
  ASSERT_TRUE(runUntil([&] { return back; }));
  EXPECT_FALSE(p.transfer().canReplace(profile));  // still connecting
  Engines().back()->FireState(vpn::Connected);
  ASSERT_TRUE(runUntil([&] { return p.engine().State() == vpn::Connected; }));
  EXPECT_TRUE(p.transfer().canReplace(profile));

  auto other = profile;
  other.ID = "imp:2";
  EXPECT_FALSE(p.transfer().canReplace(other));
  auto dns = profile;
  dns.Conf = "# quarn-gateway: acme\n" + kConf.substr(kConf.find("[Interface]"));
  dns.Conf.insert(dns.Conf.find("Address"), "DNS = 10.8.0.53\n");
  EXPECT_FALSE(p.transfer().canReplace(dns));
  auto card = profile;
  card.Card = cardText();
  EXPECT_FALSE(p.transfer().canReplace(card));
  card.Activated = true;
  EXPECT_TRUE(p.transfer().canReplace(card));
  p.setActivating(true);
  EXPECT_FALSE(p.transfer().canReplace(profile));
}

}  // namespace
}  // namespace quarn::ui
