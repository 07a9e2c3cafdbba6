// Profile import under Xvfb: files given to "open", dropped on the window and chosen in
// the file dialog, each through the signature check; the notice of the first failure.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>

#include "configsig/keys.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "i18n/translator.hpp"
#include "session/store.hpp"
#include "testsigner/signer.hpp"
#include "tunnels/store.hpp"
#include "ui/window/connect.hpp"
#include "ui/window/handlers.hpp"

namespace quarn::ui {
namespace {

using testkit::runUntil;
using testkit::Shown;

// Private keys of distinct devices.
constexpr const char* kImportKeyA = "aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=";
constexpr const char* kImportKeyB = "YmVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=";
constexpr const char* kImportKeyC = "Y2VsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=";

// The key and the host vary separately, so a test can offer the same device key with a new
// endpoint and expect an update.
std::string tunnelText(const char* key, const std::string& host) {
  return std::string("[Interface]\nPrivateKey = ") + key +
         "\nAddress = 10.7.0.2/32\n\n[Peer]\nPublicKey = "
         "d29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGU=\nEndpoint = " +
         host + ":51820\nAllowedIPs = 0.0.0.0/0\n";
}

// Fixture that passes files through OpenConfigFiles(), as "open" does, and reads the outcome from
// the live window and its notice.
class Import : public testkit::GuiTest {
 protected:
  // A file in the test's home; signed unless told otherwise.
  std::string file(const std::string& name, const std::string& text, bool sign = true) {
    std::string dir = Home().Root() + "/files";
    std::filesystem::create_directories(dir);
    std::string path = dir + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when the path is returned.
    std::ofstream(path) << (sign ? *testsigner::SignV1(text) : text);
    return path;
  }
  ConnectWindow& openFiles(const std::vector<std::string>& paths) {
    std::vector<Glib::RefPtr<Gio::File>> files;
    for (const auto& p : paths) files.push_back(Gio::File::create_for_path(p));
    return openGio(files);
  }
  // The first call in a test launches the window; later ones reuse it, so a test can import
  // several times into the same window.
  ConnectWindow& openGio(const std::vector<Glib::RefPtr<Gio::File>>& files) {
    OpenConfigFiles(App(), config::Config{}, sess_, files);
    return *liveWindow();
  }
  // An empty string means that the notice is hidden.
  std::string noticeBody(ConnectWindow& w) {
    ConnectWindowProbe p{w};
    return Shown(*p.importNotice()) ? p.importNoticeBody()->get_text().raw() : "";
  }
  // Emits "drop" of these files on the window's drop target; whether it was taken.
  bool drop(ConnectWindow& w, const std::vector<Glib::RefPtr<Gio::File>>& files) {
    GListModel* list = gtk_widget_observe_controllers(GTK_WIDGET(w.gobj()));
    GObject* target = nullptr;
    for (guint i = 0; i < g_list_model_get_n_items(list) && target == nullptr; ++i) {
      auto* c = static_cast<GObject*>(g_list_model_get_item(list, i));
      if (GTK_IS_DROP_TARGET(c)) target = c;
      // Drops the reference that g_list_model_get_item() returned. The window still holds its
      // controllers, so target stays usable below.
      g_object_unref(c);
    }
    g_object_unref(list);
    EXPECT_NE(target, nullptr) << "no drop target on the window";
    if (target == nullptr) return false;
    GSList* items = nullptr;
    // The list borrows the file pointers. The GdkFileList made from it takes its own references,
    // so afterwards only the list nodes are freed.
    for (const auto& f : files) items = g_slist_append(items, f->gobj());
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GDK_TYPE_FILE_LIST);
    // Hands the file list over to the value, and g_value_unset() releases it after the signal.
    g_value_take_boxed(&value, gdk_file_list_new_from_list(items));
    g_slist_free(items);
    gboolean taken = FALSE;
    // The handler's return value lands in taken, which tells whether the window accepted the
    // files.
    g_signal_emit_by_name(target, "drop", &value, 1.0, 1.0, &taken);
    g_value_unset(&value);
    return taken != FALSE;
  }

  // Puts the test signer's keys in force for the life of the fixture, so files signed here pass
  // the signature check.
  configsig::ScopedKeyTableForTesting keys_{testsigner::TestKeys()};
  std::shared_ptr<session::Store> sess_ = std::make_shared<session::Store>(session::Open());
  i18n::Translator en_ = i18n::New("en");
};

TEST_F(Import, OpenImportsInOrderAndReportsTheFirstFailure) {
  ConnectWindow& w =
      openFiles({file("office.quarn", tunnelText(kImportKeyA, "a.example.net")),
                 file("unsigned.quarn", tunnelText(kImportKeyB, "b.example.net"), false),
                 file("quarn_cabin_lake.conf", tunnelText(kImportKeyC, "c.example.net"))});
  ConnectWindowProbe p{w};
  ASSERT_EQ(liveWindow(), &w);
  const auto list = p.store().List();
  // The unsigned file in the middle is left out, but it doesn't stop the one after it.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Label, "office");
  // The label comes from the file name: "quarn_cabin_lake.conf" loses its prefix and extension,
  // and the underscore left becomes a space.
  EXPECT_EQ(list[1].Label, "cabin lake");
  EXPECT_EQ(p.selectedID(), list[1].ID) << "the last one imported";
  EXPECT_EQ(p.store().LastSelected(), list[1].ID);
  EXPECT_EQ(p.serverCard()->label().get_text().raw(), "cabin lake");
  EXPECT_TRUE(Shown(*p.connBox()));
  EXPECT_EQ(noticeBody(w), en_.T("home.importRejected"));
  testkit::Screenshot(w, "import-rejected");

  // A later import hides the notice; the same key updates its profile instead of adding.
  openFiles({file("office-2.quarn", tunnelText(kImportKeyA, "a2.example.net"))});
  EXPECT_EQ(noticeBody(w), "");
  ASSERT_EQ(p.store().List().size(), 2u);
  EXPECT_EQ(p.selectedID(), list[0].ID);
  // The file was signed, yet the stored text equals the unsigned one, so the signature isn't kept
  // in the profile.
  EXPECT_EQ(p.store().Get(list[0].ID)->Conf, tunnelText(kImportKeyA, "a2.example.net"));
}

// An import while another profile's tunnel runs, or while its start waits on the prompt,
// lists the new profile and names it; the card stays on the tunnel that runs.
class ImportBeside : public Import, public ::testing::WithParamInterface<bool> {};

TEST_P(ImportBeside, LeavesTheCardOnTheRunningTunnel) {
  // True keeps the connect pending, as if waiting on the prompt; false lets it reach Connected.
  const bool held = GetParam();
  ConnectWindow& w = openFiles({file("office.quarn", tunnelText(kImportKeyA, "a.example.net"))});
  ConnectWindowProbe p{w};
  const std::string office = p.selectedID();
  ASSERT_FALSE(office.empty());
  std::shared_ptr<testkit::FakeEngine> engine = Engines().back();
  // Must be set before the click, or the connect would go through without waiting.
  if (held) engine->HoldConnects();
  testkit::Click(p.connect());
  // Waits until the engine has been asked to connect, so the second import really meets a start
  // under way.
  ASSERT_TRUE(runUntil([&] { return engine->ConnectCalls().size() == 1; }));
  if (!held) {
    engine->FireState(vpn::Connected);
    testkit::drainMainLoop();
  }

  openFiles({file("cabin.quarn", tunnelText(kImportKeyB, "b.example.net"))});
  testkit::drainMainLoop();
  ASSERT_EQ(p.store().List().size(), 2u);
  EXPECT_EQ(p.selectedID(), office);
  EXPECT_EQ(p.store().LastSelected(), office);
  EXPECT_EQ(p.serverCard()->label().get_text().raw(), "office");
  // The new profile is in the picker even though the card doesn't move to it.
  EXPECT_EQ(p.serverCard()->pickerList()->get_n_items(), 2u);
  EXPECT_NE(p.status()->get_text().raw().find("cabin"), std::string::npos)
      << p.status()->get_text().raw();
  // Letting the held start finish must not move the selection to the imported profile either.
  if (held) engine->ReleaseConnects();
  testkit::settle();
  EXPECT_EQ(p.selectedID(), office);
}

INSTANTIATE_TEST_SUITE_P(Running, ImportBeside, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Prompt" : "Connected"; });

TEST_F(Import, UnreadableFilesGiveTheReadNoticeAndSelectNothingNew) {
  // A folder with a profile's extension exists but can't be read as a file, while the second path
  // doesn't exist at all.
  std::filesystem::create_directories(Home().Root() + "/a-folder.quarn");
  ConnectWindow& w = openFiles({Home().Root() + "/a-folder.quarn", Home().Root() + "/gone.quarn"});
  ConnectWindowProbe p{w};
  EXPECT_TRUE(p.store().List().empty());
  EXPECT_EQ(p.selectedID(), "");
  EXPECT_EQ(noticeBody(w), en_.T("home.importReadFailed"));
  EXPECT_TRUE(Shown(*p.emptyBox()));
  testkit::Screenshot(w, "import-read-failed");

  // "open" with no files only presents the window, and the notice goes.
  openGio({});
  EXPECT_EQ(noticeBody(w), "");
  EXPECT_TRUE(p.store().List().empty());

  // Files with no local path at all: the read notice.
  openGio({Gio::File::create_for_uri("https://files.example.invalid/office.quarn")});
  // Such a file has no local path, so it counts as unreadable rather than being fetched or skipped
  // in silence.
  EXPECT_EQ(noticeBody(w), en_.T("home.importReadFailed"));
  testkit::Click(testkit::FindButton(*p.importNotice(), en_.T("common.close")));
  EXPECT_EQ(noticeBody(w), "");
}

TEST_F(Import, ScriptHookIsRefusedAsNotIssuedByQuarn) {
  // "[Interface]" and its line break are 12 characters, so the hook becomes the first line of that
  // section. The whole text is then signed, which means the refusal is due to the hook and not to
  // a bad signature.
  const std::string hooked =
      tunnelText(kImportKeyA, "a.example.net").insert(12, "PostUp = touch /tmp/owned\n");
  ConnectWindow& w = openFiles({file("hook.quarn", hooked)});
  EXPECT_TRUE(ConnectWindowProbe{w}.store().List().empty());
  EXPECT_EQ(noticeBody(w), en_.T("home.importRejected"));
}

TEST_F(Import, NameWithoutALabelGetsTheNumberedFallback) {
  // Without its prefix and extension this name is empty, so the label falls back to the location
  // text and the number 1.
  ConnectWindow& w = openFiles({file("quarn_.quarn", tunnelText(kImportKeyA, "a.example.net"))});
  const auto list = ConnectWindowProbe{w}.store().List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Label, en_.T("home.locationN") + " 1");
}

TEST_F(Import, DropImportsAfterTheDropHasFinished) {
  ConnectWindow& w = openGio({});
  ConnectWindowProbe p{w};
  const std::string path = file("lab.quarn", tunnelText(kImportKeyB, "b.example.net"));
  ASSERT_TRUE(drop(w, {Gio::File::create_for_path(path)}));
  // The drop signal has returned but the main loop hasn't run since, so the import must still be
  // waiting.
  EXPECT_TRUE(p.store().List().empty()) << "imported inside the drop";
  ASSERT_TRUE(runUntil([&] { return !p.store().List().empty(); }));
  // Waited for separately, because the profile can be in the store before the selection has moved
  // to it.
  ASSERT_TRUE(runUntil([&] { return p.selectedID() == p.store().List()[0].ID; }));
  EXPECT_EQ(p.serverCard()->label().get_text().raw(), "lab");

  EXPECT_FALSE(drop(w, {Gio::File::create_for_uri("https://files.example.invalid/x.quarn")}))
      << "nothing local to import";
}

TEST_F(Import, DialogImportsTheChosenFileAndCancelDoesNothing) {
  ConnectWindow& w = openGio({});
  ConnectWindowProbe p{w};
  testkit::Click(p.menuBtn());
  testkit::Click(testkit::FindButton(*p.drawer(), en_.T("home.importFile")));
  // This reference keeps the dialog alive for the test after the window lets go of its own.
  Glib::RefPtr<Gtk::FileChooserNative> dialog = p.fileDialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->get_title().raw(), en_.T("home.importFile"));
  EXPECT_EQ(dialog->get_accept_label().raw(), en_.T("common.open"));
  EXPECT_TRUE(dialog->get_modal());
  ASSERT_TRUE(dialog->get_filter());
  EXPECT_EQ(dialog->get_filter()->get_name().raw(), en_.T("home.importFile"));

  // Emits the response directly in place of a user's click in the native dialog.
  g_signal_emit_by_name(dialog->gobj(), "response", GTK_RESPONSE_CANCEL);
  EXPECT_FALSE(p.fileDialog());
  EXPECT_TRUE(p.store().List().empty());

  // Opens the chooser without going through the menu, as the first half has already covered that
  // way.
  ConnectWindowProbe{w}.profileImport().chooseFile();
  dialog = p.fileDialog();
  ASSERT_TRUE(dialog);
  const std::string path = file("office.quarn", tunnelText(kImportKeyA, "a.example.net"));
  ASSERT_TRUE(dialog->set_file(Gio::File::create_for_path(path)));
  // The chooser takes the file over asynchronously, so accepting before get_file() reports it
  // could import nothing.
  ASSERT_TRUE(runUntil([&] {
    auto f = dialog->get_file();
    return f && f->get_path() == path;
  }));
  g_signal_emit_by_name(dialog->gobj(), "response", GTK_RESPONSE_ACCEPT);
  EXPECT_FALSE(p.fileDialog());
  ASSERT_EQ(p.store().List().size(), 1u);
  EXPECT_EQ(p.selectedID(), p.store().List()[0].ID);
}

}  // namespace
}  // namespace quarn::ui
