/*
 * Moves an activation card to another device: it decides whether a profile qualifies, asks the
 * portal for a replacement card and shows that card as a QR code and a file to save.
 * showReplaceDialog builds a fixed frame whose body is swapped from step to step: checking, choice
 * of method, code or directory login, working, then the card or an error. Portal calls run on
 * tasks under the dialog's cancel context, and their completions test it before touching a widget.
 * closeDialog cancels that context first, so a late answer finds nothing to do.
 */
#include "ui/gateway/transfer.hpp"

#include <png.h>
#include <qrencode.h>

#include <chrono>
#include <functional>
#include <vector>

#include <glibmm/main.h>
#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/passwordentry.h>
#include <gtkmm/picture.h>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "gateway/discovery.hpp"
#include "ui/base/deps.hpp"
#include "ui/base/host.hpp"
#include "ui/base/rules.hpp"
#include "ui/base/widgets.hpp"
#include "ui/gateway/activate.hpp"
#include "ui/gateway/cardactivation.hpp"
#include "ui/gateway/gateway_rules.hpp"

namespace quarn::ui {

namespace {

using namespace std::chrono_literals;

constexpr int kModulePixels = 6;
// The blank margin on each side, in modules; the QR standard asks for four so that scanners can
// find the code.
constexpr int kQuietModules = 4;

// libpng calls this repeatedly with pieces of the file, so it appends. The target string is the
// pointer registered with png_set_write_fn.
void appendPng(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// Asks for the first child each time because removal changes the list. The children are managed
// widgets, so pointers to a step's widgets must not be used once the body is cleared.
void clearBody(Gtk::Box& body) {
  while (Gtk::Widget* child = body.get_first_child()) body.remove(*child);
}

void errorStep(ReplaceDialog& d, const std::string& text) {
  clearBody(*d.body);
  d.body->append(*wrappedLabel(text, "quarn-mfa-error"));
}

void workingStep(ReplaceDialog& d, const std::string& text) {
  clearBody(*d.body);
  d.body->append(*wrappedLabel(text, "quarn-muted"));
}

// A second call does nothing more: the chooser is reset and release() leaves `win` null. The
// window is deleted from an idle callback because the close may come from one of its own signals.
void closeDialog(const std::shared_ptr<ReplaceDialog>& d) {
  d->ctx.Cancel();
  if (d->chooser) d->chooser->hide();
  d->chooser.reset();
  if (d->win) {
    d->win->set_visible(false);
    Glib::signal_idle().connect_once([w = d->win.release()] { delete w; });
  }
}

}  // namespace

std::optional<std::string> cardQrPng(const std::string& text) {
  // Version 0 lets the library pick the smallest size that fits, and level L adds the least
  // redundancy, which keeps the modules few. Text that is empty or too long yields null.
  QRcode* qr = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L);
  if (qr == nullptr) return std::nullopt;
  const int modules = qr->width;
  // A code of 21 modules gives (21 + 8) * 6 = 174 pixels a side; its rows then take (174 + 7) / 8
  // = 22 bytes, the last one partly padding.
  const int side = (modules + 2 * kQuietModules) * kModulePixels;
  // 1-bit rows, white (1) everywhere except the dark modules.
  const size_t stride = (static_cast<size_t>(side) + 7) / 8;
  std::vector<unsigned char> rows(stride * side, 0xFF);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // In libqrencode's data the lowest bit of a byte says whether the module is dark; the others
      // describe its role.
      if ((qr->data[y * modules + x] & 1) == 0) continue;
      for (int dy = 0; dy < kModulePixels; ++dy) {
        const int py = (y + kQuietModules) * kModulePixels + dy;
        for (int dx = 0; dx < kModulePixels; ++dx) {
          const int px = (x + kQuietModules) * kModulePixels + dx;
          // Clears one bit, leftmost pixel first. The first module starts at pixel 4 * 6 = 24, so
          // it begins at byte 3 with mask 0x80.
          rows[py * stride + px / 8] &= static_cast<unsigned char>(~(0x80 >> (px % 8)));
        }
      }
    }
  }
  QRcode_free(qr);

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  std::string out;
  // libpng reports an error in the later calls by jumping back here with a nonzero value, so this
  // branch is the clean-up for them as well as for a failed info struct.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, appendPng, nullptr);
  png_set_IHDR(png, info, side, side, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < side; ++y) png_write_row(png, rows.data() + y * stride);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Returns an empty reference when the text cannot be encoded or the image cannot be loaded, so
// callers can leave the picture out. The bytes object copies the data, so the local string may go.
Glib::RefPtr<Gdk::Texture> CardTransfer::cardQr(const std::string& text) {
  auto png = cardQrPng(text);
  if (!png) return {};
  try {
    return Gdk::Texture::create_from_bytes(Glib::Bytes::create(png->data(), png->size()));
  } catch (const Glib::Error&) {
    return {};
  }
}

// Only the running, connected profile qualifies, with no activation under way and a portal its
// configuration declares. A profile with a card must also be activated: a stored card that is not
// yet activated gives false, no card at all gives true.
bool CardTransfer::canReplace(const tunnels::SavedTunnel& profile) const {
  const std::optional<tunnels::SavedTunnel>& conn = road_.running();
  if (!conn || conn->ID != profile.ID || own_.engine->State() != vpn::Connected) return false;
  if (activation_.activating()) return false;
  auto portal = gateway::ResolvePortal(profile.Conf);
  if (!portal || !portal->Declared) return false;
  return profile.Card.empty() || profile.Activated;
}

void CardTransfer::showReplaceDialog() {
  AssertGtkThread("showReplaceDialog");
  if (!road_.portal()) return;
  auto d = std::make_shared<ReplaceDialog>();
  d->client = GetDeps().newPortalClient(*road_.portal());
  d->ctx = TaskContext().WithCancel();
  replaceDlg_ = d;

  d->win = std::make_unique<Gtk::Window>();
  Gtk::Window& win = *d->win;
  win.set_title(own_.tr.T("replace.title"));
  win.set_transient_for(host_.window());
  win.set_modal(true);
  win.set_resizable(false);
  win.set_default_size(440, -1);
  appTitlebar(win);
  // The frame's handlers live in the window that the dialog owns; a strong reference in them would
  // keep the dialog alive through itself.
  std::weak_ptr<ReplaceDialog> weak = d;
  win.signal_close_request().connect(
      [weak] {
        if (auto self = weak.lock()) closeDialog(self);
        return true;  // the window is already going
      },
      false);

  auto* root = dialogRoot(12);
  root->append(*wrappedLabel(own_.tr.T("replace.title"), "quarn-dialog-title"));
  d->body = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
  root->append(*d->body);
  auto* close = Gtk::make_managed<Gtk::Button>(own_.tr.T("common.close"));
  close->add_css_class("quarn-surface");
  close->signal_clicked().connect([weak] {
    if (auto self = weak.lock()) closeDialog(self);
  });
  root->append(*close);
  win.set_child(*root);

  // Fills the body before the window appears, so it does not open empty while the status is
  // fetched.
  workingStep(*d, own_.tr.T("act.checking"));
  win.present();

  // Sends the confirmation and shows what came back.
  auto request = [this, d](gateway::Fields fields) {
    workingStep(*d, own_.tr.T("replace.working"));
    RunTask<gateway::CallResult<gateway::ReplaceCard>>(
        own_.alive,
        [client = d->client, ctx = d->ctx, fields = std::move(fields)]() mutable {
          // The timeout is derived from the dialog's context, so closing the dialog cancels the
          // call too.
          auto answer = client->ActivationReplace(ctx.WithTimeout(60s), fields);
          // The fields can hold a password or a code, so the task's copy is wiped as soon as the
          // call is back.
          for (auto& [key, value] : fields) core::WipeString(value);
          return Result<gateway::CallResult<gateway::ReplaceCard>>(std::move(answer));
        },
        [this, d](Result<gateway::CallResult<gateway::ReplaceCard>> r) {
          if (d->ctx.Done()) return;
          // The task wraps its answer in a success, so the outer result is read unchecked; a
          // failure of the portal is in the inner one.
          const auto& answer = *r;
          if (!answer) {
            errorStep(*d, own_.tr.T(replaceErrorKey(answer.error().Code)));
            return;
          }
          clearBody(*d->body);
          replaceReady(d, *answer);
        });
  };

  auto codeStep = [this, d, request] {
    clearBody(*d->body);
    d->body->append(*wrappedLabel(own_.tr.T("replace.code.body"), "quarn-notice-body"));
    auto* entry = Gtk::make_managed<Gtk::Entry>();
    entry->add_css_class("quarn-input");
    entry->add_css_class("quarn-mfa-code");
    entry->set_direction(Gtk::TextDirection::LTR);
    entry->set_input_purpose(Gtk::InputPurpose::DIGITS);
    entry->set_max_length(16);
    entry->set_placeholder_text("123456");
    d->body->append(*entry);
    auto* go = Gtk::make_managed<Gtk::Button>(own_.tr.T("replace.continue"));
    go->add_css_class("quarn-primary");
    d->body->append(*go);
    // Enter and the button share this. An empty result sends nothing and leaves the step open for
    // another try.
    auto send = [entry, request] {
      const std::string code = replaceCode(entry->get_text().raw());
      if (code.empty()) return;
      request(gateway::Fields{{"method", "totp"}, {"code", code}});
    };
    entry->signal_activate().connect(send);
    go->signal_clicked().connect(send);
    entry->grab_focus();
  };

  auto directoryStep = [this, d, request] {
    clearBody(*d->body);
    d->body->append(*wrappedLabel(own_.tr.T("replace.directory.body"), "quarn-notice-body"));
    auto* user = Gtk::make_managed<Gtk::Entry>();
    user->add_css_class("quarn-input");
    user->set_direction(Gtk::TextDirection::LTR);
    user->set_max_length(256);
    user->set_placeholder_text(own_.tr.T("replace.username"));
    d->body->append(*user);
    auto* password = Gtk::make_managed<Gtk::PasswordEntry>();
    password->add_css_class("quarn-input");
    password->set_show_peek_icon(true);
    // gtkmm has no setter for the placeholder of a password entry.
    g_object_set(password->gobj(), "placeholder-text", own_.tr.T("replace.password").c_str(),
                 nullptr);
    d->body->append(*password);
    auto* go = Gtk::make_managed<Gtk::Button>(own_.tr.T("replace.continue"));
    go->add_css_class("quarn-primary");
    d->body->append(*go);
    // The name is trimmed but the password goes as typed, since spaces may belong to it. This
    // local copy is wiped once the request has its own.
    auto send = [user, password, request] {
      const std::string name(core::TrimSpace(user->get_text().raw()));
      std::string secret = password->get_text().raw();
      if (name.empty() || secret.empty()) return;
      request(gateway::Fields{{"method", "directory"}, {"username", name}, {"password", secret}});
      core::WipeString(secret);
    };
    // gtkmm wraps no "activate" of a password entry.
    g_signal_connect_data(
        password->gobj(), "activate",
        G_CALLBACK(+[](GtkWidget*, gpointer fn) { (*static_cast<std::function<void()>*>(fn))(); }),
        new std::function<void()>(send),
        +[](gpointer fn, GClosure*) { delete static_cast<std::function<void()>*>(fn); },
        GConnectFlags{});
    go->signal_clicked().connect(send);
    user->grab_focus();
  };

  // The portal is asked first which methods it offers, and the buttons follow its list. A failed
  // call and an empty list end in different error texts.
  RunTask<gateway::CallResult<gateway::ActivationStatus>>(
      own_.alive,
      [client = d->client, ctx = d->ctx] {
        return Result<gateway::CallResult<gateway::ActivationStatus>>(
            client->ActivationStatus(ctx.WithTimeout(10s)));
      },
      [this, d, codeStep, directoryStep](Result<gateway::CallResult<gateway::ActivationStatus>> r) {
        if (d->ctx.Done()) return;
        const auto& status = *r;
        if (!status) {
          errorStep(*d, own_.tr.T("replace.failed"));
          return;
        }
        const auto methods = status->ReplaceMethods();
        if (methods.empty()) {
          errorStep(*d, own_.tr.T("replace.unavailable"));
          return;
        }
        clearBody(*d->body);
        d->body->append(*wrappedLabel(own_.tr.T("replace.body"), "quarn-notice-body"));
        for (const std::string& m : methods) {
          // "totp" leads to the code step; any other method name gets the directory login.
          const bool code = m == "totp";
          auto* b = Gtk::make_managed<Gtk::Button>(
              own_.tr.T(code ? "replace.useCode" : "replace.useDirectory"));
          b->add_css_class(code ? "quarn-primary" : "quarn-surface");
          if (code) {
            b->signal_clicked().connect(codeStep);
          } else {
            b->signal_clicked().connect(directoryStep);
          }
          d->body->append(*b);
        }
      });
}

// Appends without clearing, so the caller has to empty the body first. Without a QR image the card
// can still be saved to a file.
void CardTransfer::replaceReady(const std::shared_ptr<ReplaceDialog>& d,
                                const gateway::ReplaceCard& card) {
  d->body->append(*wrappedLabel(own_.tr.T("replace.ready"), "quarn-notice-body"));
  if (auto texture = cardQr(card.Card)) {
    auto* picture = Gtk::make_managed<Gtk::Picture>(texture);
    picture->add_css_class("quarn-mfa-qr");
    picture->set_size_request(240, 240);
    picture->set_halign(Gtk::Align::CENTER);
    picture->set_can_shrink(true);
    picture->set_alternative_text(own_.tr.T("replace.qrAlt"));
    d->body->append(*picture);
  }
  // A default time means that no expiry was given, and the line is left out.
  if (card.ExpiresAt != gateway::WallTime{}) {
    d->body->append(*wrappedLabel(
        fillPlaceholder(own_.tr.T("replace.expires"), cardExpiry(card.ExpiresAt)), "quarn-muted"));
  }
  auto* save = Gtk::make_managed<Gtk::Button>(own_.tr.T("replace.save"));
  save->add_css_class("quarn-primary");
  std::weak_ptr<ReplaceDialog> weak = d;
  // The card is copied into the handler because the reference belongs to a portal answer that is
  // gone by the time of the click.
  save->signal_clicked().connect([this, weak, card] {
    if (auto self = weak.lock()) saveCard(self, card);
  });
  d->body->append(*save);
  d->body->append(*wrappedLabel(own_.tr.T("replace.after"), "quarn-muted"));
}

// `slot` keeps the native chooser alive while it is open, as no widget tree owns it. `done` hears
// of a write or of a missing local path; a cancelled dialog or one without a file calls nothing.
void saveTextAs(Gtk::Window& parent, const std::string& title, const std::string& name,
                std::string text, std::weak_ptr<void> owner,
                Glib::RefPtr<Gtk::FileChooserNative>* slot, std::function<void(Status)> done) {
  auto chooser =
      Gtk::FileChooserNative::create(title, parent, Gtk::FileChooser::Action::SAVE, title, "");
  chooser->set_modal(true);
  chooser->set_current_name(name);
  chooser->signal_response().connect(
      [owner, slot, text = std::move(text), done = std::move(done)](int response) {
        // The owner is locked before the slot is read, because the slot lies inside the owner. An
        // empty slot means the chooser was already answered or dropped.
        auto self = owner.lock();
        if (!self || !*slot) return;
        // Taken out of the slot so that a new chooser can be opened, while this reference lasts
        // until the handler has read the file.
        Glib::RefPtr<Gtk::FileChooserNative> answered = std::move(*slot);
        slot->reset();
        answered->hide();
        if (response != Gtk::ResponseType::ACCEPT) return;
        Glib::RefPtr<Gio::File> file = answered->get_file();
        if (!file) return;  // accepted without naming a file
        const std::string path = file->get_path();
        // A place that is not on a local file system has no path, which is reported as a failure.
        if (path.empty()) {
          done(Fail(Error("save: no local path")));
          return;
        }
        // Mode 0600 lets only the user's own account read the card.
        done(core::WriteFileMode(path, text, 0600));
      });
  // Hides a chooser that is still open before its reference is replaced, so one is shown at a
  // time.
  if (*slot) (*slot)->hide();
  *slot = chooser;
  chooser->show();
}

// `win` is null once the dialog is closed, which leaves the chooser without a parent to open over.
// The dialog serves as the owner of its own slot, and a failed write is only logged.
void CardTransfer::saveCard(const std::shared_ptr<ReplaceDialog>& d,
                            const gateway::ReplaceCard& card) {
  if (!d->win) return;
  saveTextAs(*d->win, own_.tr.T("replace.save"), cardFileName(card.FileName), card.Card, d,
             &d->chooser, [](Status st) {
               if (!st)
                 core::Logf("[quarn-activation] saving the card failed: {}", st.error().Text());
             });
}

}  // namespace quarn::ui
