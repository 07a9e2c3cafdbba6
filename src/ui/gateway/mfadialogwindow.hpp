/*
 * Holds the whole state of one verification dialog, from widgets and timers to the enrolment's
 * key, in a single class that its controller drives through the MfaDialog interface. An object is
 * first put under a shared_ptr, then build() creates the window, and only after that can the other
 * methods be used. From then on snapshots of the session choose the page, while clicks start steps
 * that take a code and produce a gateway::Result. The busy flag and the countdown connection are
 * shared by the pages, so a step or a rate limit on one also holds back automatic sending on
 * another.
 */
#pragma once
// The verification dialog's window: its pages (mfadialogpages.cpp) and the routing and
// steps behind them (mfadialog.cpp). Only the dialog's own files include this.
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <giomm/file.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/label.h>
#include <gtkmm/picture.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stack.h>

#include "core/context.hpp"
#include "gateway/mfa.hpp"
#include "ui/gateway/mfacontroller.hpp"
#include "ui/gateway/mfadialog.hpp"

namespace quarn::ui {

// Objects must be owned by a shared_ptr, because the automatic sending of codes relies on
// weak_from_this().
class MfaDialogWindow : public MfaDialog, public std::enable_shared_from_this<MfaDialogWindow> {
 public:
  // Only stores its arguments. The window is left to build(), since weak_from_this() is still
  // empty while a constructor runs.
  MfaDialogWindow(ScreenFrame& c, MfaController& owner, std::shared_ptr<gateway::Session> s,
                  SnapshotSource snap)
      : c(c), owner(owner), s(std::move(s)), snap(std::move(snap)) {}
  ~MfaDialogWindow() override;

  // Dereferences win without a check, so it may be called only after build().
  Gtk::Window& window() override { return *win; }
  void refresh() override;
  void onAuthorized() override;
  void closeQuietly() override;

  void build();

  // The frame and the controller are held by reference and must outlive the dialog. The session is
  // shared, so it stays alive as long as the dialog does.
  ScreenFrame& c;
  MfaController& owner;
  const std::shared_ptr<gateway::Session> s;
  // May be empty; snapshot() then asks the session itself.
  SnapshotSource snap;

  // The window is a plain allocation of this object. The widget pointers below it belong to their
  // containers, so they must not be deleted one by one.
  Gtk::Window* win = nullptr;
  Gtk::Stack* stack = nullptr;
  bool quiet = false;
  // While this is set, automatic sending waits, and a reclaim page counts as running, which keeps
  // a redraw from replacing it.
  bool busy = false;
  gateway::Path path = gateway::Path::PathNone;
  bool threeStep = false;
  Gtk::Label *ovWhy = nullptr, *ovLead2 = nullptr, *ovLead3 = nullptr;
  Gtk::Box* ovCodeStep = nullptr;
  Gtk::Label *ovCodeNum = nullptr, *ovAddNum = nullptr, *ovDigitsNum = nullptr;
  Gtk::Label* ovErr = nullptr;
  Gtk::Button* ovStart = nullptr;
  Gtk::Entry* enrollCode = nullptr;
  Gtk::Label* codeErr = nullptr;
  Gtk::Button* codeBtn = nullptr;
  Gtk::Label* addStep = nullptr;
  Gtk::Button* addNext = nullptr;
  Gtk::Picture* qr = nullptr;
  Gtk::Label* secret = nullptr;
  // The key as it goes to the clipboard through CopyKey(), kept apart from the label that displays
  // it.
  std::string secretRaw;
  Gtk::Label* keyCopied = nullptr;
  Gtk::Button* otpauthBtn = nullptr;
  // Empty until there is something to open; a click on the link then does nothing.
  std::string otpauthURI;
  Gtk::Label* digitsStep = nullptr;
  Gtk::Entry* confirm = nullptr;
  Gtk::Label *digitsErr = nullptr, *digitsLeft = nullptr;
  Gtk::Button* digitsBtn = nullptr;
  Gtk::Label *codes = nullptr, *codesMsg = nullptr;
  Gtk::Label* device = nullptr;
  Gtk::Entry* code = nullptr;
  Gtk::Label *verifyErr = nullptr, *verifyLeft = nullptr;
  Gtk::Button* verifyBtn = nullptr;
  // Both entries that send by themselves, confirm and code, are bound with this one string, not
  // with one each.
  std::string lastAuto;
  Gtk::Label* emKeyElsewhere = nullptr;
  Gtk::Entry* emCode = nullptr;
  Gtk::Label* emErr = nullptr;
  Gtk::Button *emBtn = nullptr, *emBack = nullptr;
  Gtk::Button* rcIntro = nullptr;
  Gtk::Box* rcBox = nullptr;
  Gtk::Entry* rcCode = nullptr;
  Gtk::Label* rcErr = nullptr;
  Gtk::Button* rcBtn = nullptr;
  Gtk::Box* rcProgress = nullptr;
  Gtk::Spinner* rcSpinner = nullptr;
  Gtk::Button* retryBtn = nullptr;
  Gtk::Label* deadline = nullptr;
  // Filled by cancelButton() as the pages are built, so that the Cancel buttons of different pages
  // can be handled together.
  std::vector<Gtk::Button*> cancelBtns;
  // Also serves as a flag: connected() means a rate limit is running, so disconnecting it lets
  // automatic sending go on.
  sigc::connection countdown;
  sigc::connection ticker;

 private:
  std::string T(std::string_view key) const { return owner.tr().T(key); }
  // Returns a copy, so a caller that keeps it works on one consistent state even if the session
  // moves on.
  gateway::Snapshot snapshot() const { return snap ? snap() : s->Snapshot(); }
  // Gives the name under which build() added the page. It needs the stack, so it cannot be used
  // earlier.
  std::string visible() const { return stack->get_visible_child_name(); }

  // Pages.
  Gtk::Box* page0(const char* stepKey = nullptr);
  Gtk::Label* text(const char* key, std::initializer_list<const char*> classes = {});
  Gtk::Label* errLabel();
  Gtk::Entry* codeEntry(const char* placeholder);
  Gtk::Entry* digitsEntry(std::function<void()> complete);
  void autoSubmit(Gtk::Entry& e, std::function<void()> complete);
  Gtk::Label* secondsLeftLabel();
  void setSecondsLeft(Gtk::Label* l);
  Gtk::Button* primary(const char* key, std::function<void()> onClick);
  Gtk::Button* secondary(const char* key, std::function<void()> onClick);
  Gtk::Button* link(const char* key, std::function<void()> onClick);
  Gtk::Button* cancelButton();
  // num is an output: the new number label is stored in the pointer passed in.
  Gtk::Box* overviewStep(const char* titleKey, const char* bodyKey, Gtk::Label*& num);
  Gtk::Widget* buildOverview();
  Gtk::Widget* buildCode();
  Gtk::Widget* buildAdd();
  Gtk::Widget* buildDigits();
  Gtk::Widget* buildRecovery();
  Gtk::Widget* buildVerify();
  Gtk::Widget* buildEmergency();
  Gtk::Widget* buildReclaim();
  Gtk::Widget* buildReclaimDone();
  Gtk::Widget* buildUnreachable();

  // Routing and the clock.
  void show(std::string_view name);
  // The parameter hides the member snap, so the snapshot source cannot be reached by its plain
  // name in here.
  void route(const gateway::Snapshot& snap);
  void updateOverview(const gateway::Snapshot& snap);
  void showOverview(const gateway::Snapshot& snap);
  // Pass true only from the code page, the one place the Back button returns to.
  void showEmergency(bool fromCode);
  void showReclaim();
  void tick();
  void done();
  void stopTimers();
  bool onCloseRequest();
  void recoveryNote(const char* key, bool isError);

  // The steps behind the buttons.
  void onStart();                                   // begins the enrolment at the portal
  void submitEnrollCode();                          // sends the enrolment code
  void submitEnrollFinish();                        // confirms the authenticator's first code
  void submitVerify();                              // checks a code
  void submitEmergency();                           // checks an emergency code
  void onReclaimButton();                           // resumes or opens the code part
  void openReclaimCode();                           // shows the code part, focused
  void submitReclaim(bool resume = false);          // runs the reclaim
  void saveCodes();                                 // saves the recovery codes to a file
  void startCountdown(gateway::WallTime until);     // the rate-limit countdown
  // Has no effect when no countdown is running, so callers need not check first.
  void stopCountdown() { countdown.disconnect(); }  // leaves the line and the buttons

  using step = std::function<gateway::Result(const Context&, const std::string&)>;
  // page is only a view. If it is kept beyond the call it needs a page constant behind it, as
  // visible() returns a temporary string.
  void call(std::string_view page, const std::string& codeText, Gtk::Entry* input, step run,
            std::function<void(const gateway::Result&)> ok);
  void setBusy(bool on);
  // The overview, code, digits, verify, emergency and reclaim pages have an error label. Add,
  // reclaim done and unreachable have none, and recovery uses codesMsg instead.
  Gtk::Label* errFor(std::string_view page) const;
  void showError(std::string_view page, const std::string& text);
  void showResult(std::string_view page, Gtk::Entry* input, const gateway::Result& r);
  void onEnrollment(const gateway::Result& r);
  void countdownTick(gateway::WallTime until);

  // GTK does not keep a native chooser alive while it is open, so the reference has to be held
  // here until the user has answered.
  Glib::RefPtr<Gtk::FileChooserNative> saver;  // the recovery codes' save dialog
};

}  // namespace quarn::ui
