#pragma once
// Profiles imported from files: the open-file dialog, files dropped on the window, and the
// notice of a file that could not be imported. Lives as long as the main window. GTK
// thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <giomm/file.h>
#include <glibmm/refptr.h>

#include "i18n/translator.hpp"
#include "tunnels/store.hpp"
#include "ui/base/host.hpp"
#include "ui/base/idle.hpp"

namespace Gtk {
class FileChooserNative;
class Label;
class Widget;
}  // namespace Gtk

namespace quarn::ui {

class WindowHost;

class ProfileImport {
 public:
  ProfileImport(WindowHost& screen, WindowOwners own);
  ProfileImport(const ProfileImport&) = delete;
  ProfileImport& operator=(const ProfileImport&) = delete;

  // The open-file dialog, then the import of the chosen file.
  void chooseFile();
  // Imports the files in order and selects the last one imported; the first failure
  // shows in the notice.
  void importFiles(const std::vector<std::string>& paths);
  // Imports files dropped on `target` (the main window).
  void acceptDrops(Gtk::Widget& target);
  // The notice over the window's content (once per view).
  Gtk::Widget* buildNotice();
  void showNotice(const std::string& text);
  void hideNotice();

  Gtk::Widget* notice() const { return notice_; }
  Gtk::Label* noticeBody() const { return noticeBody_; }
  Glib::RefPtr<Gtk::FileChooserNative> fileDialog() const { return fileDialog_; }

 private:
  // An open-file dialog with one filter of `patterns`; `then` gets the chosen local path.
  void pickFile(const std::string& title, const std::vector<std::string>& patterns,
                std::function<void(std::string)> then);

  WindowHost& screen_;
  WindowOwners own_;
  Gtk::Widget* notice_ = nullptr;  // owned by the window's overlay
  Gtk::Label* noticeBody_ = nullptr;
  Glib::RefPtr<Gtk::FileChooserNative> fileDialog_;  // kept until it answers
};

// The local paths of the files, in order; files without one are skipped.
std::vector<std::string> localPaths(const std::vector<Glib::RefPtr<Gio::File>>& files);

}  // namespace quarn::ui
