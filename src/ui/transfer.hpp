#pragma once
// The card transfer dialog: the portal's offer, the confirmation, the new card as a QR
// code and as a saved file. GTK thread only.
#include <memory>
#include <optional>
#include <string>

#include <gtkmm/box.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/window.h>

#include "core/context.hpp"
#include "gateway/portal.hpp"

namespace quarn::ui {

// The text as a QR code (level L, 6 pixels per module, a quiet zone of 4 modules) in a
// 1-bit greyscale PNG; none when it cannot be encoded.
std::optional<std::string> cardQrPng(const std::string& text);

// One open transfer dialog; its handlers keep it alive.
struct replaceDialog {
  std::unique_ptr<Gtk::Window> win;
  Gtk::Box* body = nullptr;
  std::shared_ptr<gateway::HTTPClient> client;
  Context ctx = Context::Background();           // cancelled when the window closes
  Glib::RefPtr<Gtk::FileChooserNative> chooser;  // the save dialog, kept until it answers
};

}  // namespace quarn::ui
