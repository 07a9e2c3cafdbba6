/*
 * Turns files picked in the native chooser or dropped on a widget into stored profiles, and shows
 * one notice for the first failure. Both routes end in importFiles with plain local paths: the
 * chooser passes one path from its response handler, while a drop reduces its file list through
 * localPaths and queues the import for later. Both deferred steps are tied to own_.alive, because
 * the window may go before they run. buildNotice has to run before a failure can be seen, since
 * showNotice and hideNotice do nothing until it has set notice_.
 */
#include "ui/profiles/profileimport.hpp"

#include <gdk/gdk.h>

#include <optional>

#include <gtkmm/dialog.h>
#include <gtkmm/droptarget.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/filefilter.h>
#include <gtkmm/label.h>

#include "configsig/readfile.hpp"
#include "tunnels/conftext.hpp"
#include "ui/base/host.hpp"
#include "ui/profiles/profiles_rules.hpp"

namespace quarn::ui {

std::vector<std::string> localPaths(const std::vector<Glib::RefPtr<Gio::File>>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    if (!f) continue;
    std::string path = f->get_path();
    if (!path.empty()) out.push_back(std::move(path));
  }
  return out;
}

ProfileImport::ProfileImport(WindowHost& screen, WindowOwners own)
    : screen_(screen), own_(std::move(own)) {}

void ProfileImport::importFiles(const std::vector<std::string>& paths) {
  AssertGtkThread("importFiles");
  // One bad file does not stop the batch. With A bad, B good and C bad, `first` keeps the error of
  // A and `last` ends as B, so B is selected and the notice speaks of A.
  std::optional<Error> first;
  std::optional<tunnels::SavedTunnel> last;
  for (const std::string& path : paths) {
    Result<std::string> bytes = configsig::ReadFile(path);
    if (!bytes) {
      if (!first) first = bytes.error();
      continue;
    }
    // The fallback name is a callback that reads the store when it is called. With two profiles
    // listed it ends in 3.
    std::string label = tunnels::ImportLabel("", path, [this] {
      return own_.tr.T("home.locationN") + " " + std::to_string(own_.store->List().size() + 1);
    });
    auto [stored, status] = own_.store->Import(*bytes, label);
    // A profile that did not reach the disk is not reported as imported.
    if (!status) {
      if (!first) first = status.error();
      continue;
    }
    last = stored;
  }
  // Hidden before the new outcome is known to the user, so a notice from an earlier batch does not
  // outlast a batch without failures.
  hideNotice();
  if (last) selectArrival(screen_, own_, *last);
  if (first) showNotice(own_.tr.T(importNoticeKey(*first)));
}

void ProfileImport::chooseFile() {
  pickFile(own_.tr.T("home.importFile"), {"*.quarn", "*.conf"},
           [this](const std::string& path) { importFiles({path}); });
}

void ProfileImport::pickFile(const std::string& title, const std::vector<std::string>& patterns,
                             std::function<void(std::string)> then) {
  AssertGtkThread("pickFile");
  auto filter = Gtk::FileFilter::create();
  filter->set_name(title);
  for (const std::string& p : patterns) filter->add_pattern(p);
  // GTK here predates GtkFileDialog; the native chooser is its equivalent.
  auto dialog = Gtk::FileChooserNative::create(
      title, screen_.window(), Gtk::FileChooser::Action::OPEN, own_.tr.T("common.open"), "");
  dialog->set_modal(true);
  dialog->add_filter(filter);
  dialog->set_filter(filter);
  dialog->signal_response().connect(
      [this, alive = own_.alive, then = std::move(then)](int response) {
        if (alive.expired()) return;  // the window went while the dialog was open
        // Taken out of the member first: the local reference keeps the dialog alive through the
        // rest of the handler, and fileDialog_ is already empty if `then` opens another chooser.
        Glib::RefPtr<Gtk::FileChooserNative> answered = std::move(fileDialog_);
        fileDialog_.reset();
        if (!answered) return;
        answered->hide();
        // Cancelling or closing the dialog ends here, so `then` is not called.
        if (response != Gtk::ResponseType::ACCEPT) return;
        Glib::RefPtr<Gio::File> file = answered->get_file();
        if (!file) return;
        std::string path = file->get_path();
        if (!path.empty()) then(path);
      });
  if (fileDialog_) fileDialog_->hide();
  fileDialog_ = dialog;
  dialog->show();
}

void ProfileImport::acceptDrops(Gtk::Widget& target) {
  auto drop = Gtk::DropTarget::create(GDK_TYPE_FILE_LIST, Gdk::DragAction::COPY);
  drop->signal_drop().connect(
      [this](const Glib::ValueBase& value, double, double) {
        if (!G_VALUE_HOLDS(value.gobj(), GDK_TYPE_FILE_LIST)) return false;
        auto* list = static_cast<GdkFileList*>(g_value_get_boxed(value.gobj()));
        if (list == nullptr) return false;
        std::vector<Glib::RefPtr<Gio::File>> files;
        GSList* items = gdk_file_list_get_files(list);
        for (GSList* l = items; l != nullptr; l = l->next) {
          // `true` makes the wrapper take its own reference, since the files still belong to the
          // GdkFileList.
          files.push_back(Glib::wrap(G_FILE(l->data), true));
        }
        // Frees the list nodes only; the files they point to are not owned by this list.
        g_slist_free(items);
        std::vector<std::string> paths = localPaths(files);
        if (paths.empty()) return false;
        // The import runs after the drop has finished.
        PostIdle(own_.alive, [this, paths] { importFiles(paths); });
        return true;
      },
      false);
  target.add_controller(drop);
}

// The widgets are managed, so the container that takes the box owns them. A later call points
// notice_ and noticeBody_ at the new view's widgets.
Gtk::Widget* ProfileImport::buildNotice() {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
  box->add_css_class("quarn-notice");
  box->set_valign(Gtk::Align::END);
  box->set_halign(Gtk::Align::FILL);
  box->set_margin_start(24);
  box->set_margin_end(24);
  box->set_margin_bottom(24);
  box->set_visible(false);
  auto* title = Gtk::make_managed<Gtk::Label>(own_.tr.T("home.importFailedTitle"));
  title->add_css_class("quarn-notice-title");
  title->set_wrap(true);
  title->set_justify(Gtk::Justification::CENTER);
  noticeBody_ = Gtk::make_managed<Gtk::Label>("");
  noticeBody_->add_css_class("quarn-notice-body");
  noticeBody_->set_wrap(true);
  noticeBody_->set_justify(Gtk::Justification::CENTER);
  auto* close = Gtk::make_managed<Gtk::Button>(own_.tr.T("common.close"));
  close->add_css_class("flat");
  close->add_css_class("quarn-signin");
  close->set_halign(Gtk::Align::CENTER);
  close->signal_clicked().connect([this] { hideNotice(); });
  box->append(*title);
  box->append(*noticeBody_);
  box->append(*close);
  notice_ = box;
  return box;
}

void ProfileImport::showNotice(const std::string& text) {
  if (notice_ == nullptr) return;
  noticeBody_->set_text(text);
  notice_->set_visible(true);
}

void ProfileImport::hideNotice() {
  if (notice_ != nullptr) notice_->set_visible(false);
}

}  // namespace quarn::ui
