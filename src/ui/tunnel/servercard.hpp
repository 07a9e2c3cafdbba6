#pragma once
// The server card of the connected screen: the shown profile's line, the card's status
// and the profile picker. The window keeps the picker's rows and what a pick means.
// GTK thread.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtkmm/box.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/signallistitemfactory.h>
#include <gtkmm/stringlist.h>

#include "i18n/translator.hpp"

namespace quarn::ui {

class ServerCard : public Gtk::Box {
 public:
  struct Actions {
    std::function<void()> picked;  // the user chose a row of the picker
  };
  // The profile on the server line.
  struct Server {
    std::string label;
    std::string icon;  // the source's icon name
    std::string host;  // "" hides the host line
  };
  // `rows` draws the picker's rows.
  ServerCard(const i18n::Translator& tr, const Glib::RefPtr<Gtk::SignalListItemFactory>& rows,
             Actions actions);

  // The server line of `s`; none empties it.
  void ShowServer(const std::optional<Server>& s);
  // The host line alone.
  void ShowHost(const std::string& host);
  void ShowStatus(const std::string& text);
  void SetPickerVisible(bool visible);
  // Replaces the picker's rows and selects `selected` when given; neither is a pick.
  void SetRows(const std::vector<Glib::ustring>& rows, std::optional<size_t> selected);
  // Selects row `row` without a pick.
  void SelectRow(size_t row);
  // The picker's selected row, or none.
  std::optional<size_t> selectedRow() const;

  // For tests.
  Gtk::Label& label() const { return *label_; }
  Gtk::Image& icon() const { return *icon_; }
  Gtk::Label& endpoint() const { return *endpoint_; }
  Gtk::Label& status() const { return *status_; }
  Gtk::DropDown& picker() const { return *picker_; }
  const Glib::RefPtr<Gtk::StringList>& pickerList() const { return pickerList_; }

 private:
  Actions actions_;
  Gtk::Image* icon_ = nullptr;
  Gtk::Label* label_ = nullptr;
  Gtk::Label* endpoint_ = nullptr;
  Gtk::Label* status_ = nullptr;
  Gtk::DropDown* picker_ = nullptr;
  Glib::RefPtr<Gtk::StringList> pickerList_;
  bool pickerSync_ = false;  // the card sets the selection itself: no pick
};

}  // namespace quarn::ui
