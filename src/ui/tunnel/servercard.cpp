/*
 * Builds the card's widgets once and afterwards changes only their contents and visibility. The
 * drop-down signals a changed selection whether code or the user caused it, so SetRows and
 * SelectRow raise pickerSync_ around their changes and the handler reports only the rest. The
 * report carries no row; selectedRow gives it.
 */
#include "ui/tunnel/servercard.hpp"

namespace quarn::ui {

ServerCard::ServerCard(const i18n::Translator& tr,
                       const Glib::RefPtr<Gtk::SignalListItemFactory>& rows, Actions actions)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 4), actions_(std::move(actions)) {
  add_css_class("quarn-server-card");
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  icon_ = Gtk::make_managed<Gtk::Image>();
  icon_->add_css_class("quarn-src-icon");
  icon_->set_pixel_size(16);
  label_ = Gtk::make_managed<Gtk::Label>("");
  label_->add_css_class("quarn-server-label");
  label_->set_halign(Gtk::Align::START);
  head->append(*icon_);
  head->append(*label_);
  endpoint_ = Gtk::make_managed<Gtk::Label>("");
  endpoint_->add_css_class("quarn-endpoint");
  endpoint_->set_halign(Gtk::Align::START);
  endpoint_->set_visible(false);
  status_ = Gtk::make_managed<Gtk::Label>(tr.T("conn.disconnected"));
  status_->add_css_class("quarn-muted");
  status_->set_halign(Gtk::Align::START);
  pickerList_ = Gtk::StringList::create({});
  picker_ = Gtk::make_managed<Gtk::DropDown>(pickerList_);
  picker_->set_factory(rows);
  // The callback must be set: calling an empty std::function throws.
  picker_->property_selected().signal_changed().connect([this] {
    if (!pickerSync_) actions_.picked();
  });
  append(*head);
  append(*endpoint_);
  append(*status_);
  append(*picker_);
}

void ServerCard::ShowServer(const std::optional<Server>& s) {
  if (s) {
    label_->set_text(s->label);
    icon_->set_from_icon_name(s->icon);
    icon_->set_visible(true);
  } else {
    label_->set_text("");
    icon_->set_visible(false);
  }
  ShowHost(s ? s->host : "");
}

void ServerCard::ShowHost(const std::string& host) {
  endpoint_->set_text(host);
  endpoint_->set_visible(!host.empty());
}

void ServerCard::ShowStatus(const std::string& text) { status_->set_text(text); }

void ServerCard::SetPickerVisible(bool visible) { picker_->set_visible(visible); }

void ServerCard::SetRows(const std::vector<Glib::ustring>& rows, std::optional<size_t> selected) {
  // Raised before the splice, since replacing the rows can already move the selection. Without a
  // given row, the drop-down's own choice stands.
  pickerSync_ = true;
  pickerList_->splice(0, pickerList_->get_n_items(), rows);
  if (selected) picker_->set_selected(static_cast<guint>(*selected));
  pickerSync_ = false;
}

void ServerCard::SelectRow(size_t row) {
  pickerSync_ = true;
  picker_->set_selected(static_cast<guint>(row));
  pickerSync_ = false;
}

std::optional<size_t> ServerCard::selectedRow() const {
  const guint row = picker_->get_selected();
  // GTK's mark for no selection, as with an empty list; it must not leave here as an index.
  if (row == GTK_INVALID_LIST_POSITION) return std::nullopt;
  return row;
}

}  // namespace quarn::ui
