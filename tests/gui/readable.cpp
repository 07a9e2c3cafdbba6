/*
 * Turns a screenshot and the live widget tree into contrast figures for the labels. Shot loads the
 * pixels; Labels walks the widgets, uses ShownArea to find where a label is visible, and reads
 * that part of the image for a background and an ink colour. BelowContrast then turns the poor
 * ones into a failure text. Widget positions come from the live tree and colours from the image,
 * so the layout must not change between taking the shot and calling Labels.
 */
#include "gui/readable.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/scrolledwindow.h>

#include "gui/harness.hpp"

namespace quarn::testkit {
namespace {

double channel(uint32_t c) {
  const double v = static_cast<double>(c & 0xFF) / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// The weights add up to 1, so black gives 0 and white gives 1.
double luminance(uint32_t rgb) {
  return 0.2126 * channel(rgb >> 16) + 0.7152 * channel(rgb >> 8) + 0.0722 * channel(rgb);
}

// The buffer holds exactly '#', six digits and the terminator; the mask keeps the number to six
// digits.
std::string hex(uint32_t rgb) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%06X", rgb & 0xFFFFFF);
  return buf;
}

}  // namespace

// Areas that do not meet get size zero instead of a negative one: x 0, width 10 against x 20,
// width 5 gives x0 = 20, x1 = 10 and width 0.
Area Area::Intersect(const Area& o) const {
  const int x0 = std::max(x, o.x);
  const int y0 = std::max(y, o.y);
  const int x1 = std::min(x + w, o.x + o.w);
  const int y1 = std::min(y + h, o.y + o.h);
  return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

// For an area of 100 by 40 at the origin and an inner one of 90 by 30 at 4,3 the distances are 4,
// 3, 6 and 7, so the result is 3.
int Area::Inset(const Area& inner) const {
  return std::min(
      {inner.x - x, inner.y - y, (x + w) - (inner.x + inner.w), (y + h) - (inner.y + inner.h)});
}

std::optional<Area> AreaIn(Gtk::Widget& w, Gtk::Widget& root) {
  if (!w.is_drawable() || w.get_width() <= 0 || w.get_height() <= 0) return std::nullopt;
  // Bounds say nothing about opacity, so a fully transparent ancestor has to be looked for
  // separately. The root's own opacity is checked too before the walk stops.
  for (Gtk::Widget* up = &w; up != nullptr; up = up->get_parent()) {
    if (up->get_opacity() <= 0.0) return std::nullopt;
    if (up == &root) break;
  }
  graphene_rect_t r;
  if (!gtk_widget_compute_bounds(w.gobj(), root.gobj(), &r)) return std::nullopt;
  // Whole pixels inside the bounds: a label's edge pixel may belong to its neighbour.
  const int x0 = static_cast<int>(std::ceil(r.origin.x));
  const int y0 = static_cast<int>(std::ceil(r.origin.y));
  const int x1 = static_cast<int>(std::floor(r.origin.x + r.size.width));
  const int y1 = static_cast<int>(std::floor(r.origin.y + r.size.height));
  // Rounding inwards turns a span from 10.4 to 30.4 into 11 to 30, 19 pixels. A span inside a
  // single pixel, 10.2 to 10.8, gives width -1, which Empty() covers.
  return Area{x0, y0, x1 - x0, y1 - y0};
}

// The walk starts at the parent and stops short of the root, so a root that is itself a scrolled
// window does not clip. Nested scrolled windows each cut the area further.
std::optional<Area> ShownArea(Gtk::Widget& w, Gtk::Widget& root) {
  std::optional<Area> area = AreaIn(w, root);
  for (Gtk::Widget* up = w.get_parent(); area && up != nullptr && up != &root;
       up = up->get_parent()) {
    if (dynamic_cast<Gtk::ScrolledWindow*>(up) == nullptr) continue;
    std::optional<Area> view = AreaIn(*up, root);
    area = view ? std::optional<Area>(area->Intersect(*view)) : std::nullopt;
    // Clearing the area also ends the loop, as its condition tests it.
    if (area && area->Empty()) area.reset();
  }
  return area;
}

// The order of the arguments does not matter. Black on white gives 1.05 / 0.05 = 21, and equal
// colours give 1.
double Contrast(uint32_t a, uint32_t b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Shot::Shot(const std::string& path) {
  GError* err = nullptr;
  GdkTexture* tex = gdk_texture_new_from_filename(path.c_str(), &err);
  if (tex == nullptr) {
    // Does not stop the test: it goes on with a shot of 0 by 0, in which Labels finds nothing but
    // At must not be called.
    ADD_FAILURE() << "cannot read " << path << ": " << (err != nullptr ? err->message : "");
    if (err != nullptr) g_error_free(err);
    return;
  }
  width_ = gdk_texture_get_width(tex);
  height_ = gdk_texture_get_height(tex);
  // Cairo's ARGB32: premultiplied, one native-endian word a pixel; read as drawn over
  // black, which is what a premultiplied pixel's colour channels are.
  std::vector<uint32_t> argb(static_cast<size_t>(width_) * height_);
  // The stride is exactly four bytes a pixel, matching the vector's rows without padding.
  gdk_texture_download(tex, reinterpret_cast<guchar*>(argb.data()), static_cast<gsize>(width_) * 4);
  g_object_unref(tex);
  pixels_.reserve(argb.size());
  for (uint32_t p : argb) pixels_.push_back(p & 0xFFFFFF);
}

std::vector<DrawnLabel> Shot::Labels(Gtk::Widget& root, Gtk::Widget* under) const {
  std::vector<DrawnLabel> out;
  const Area frame{0, 0, width_, height_};
  for (Gtk::Widget* w : Descendants(under != nullptr ? *under : root)) {
    auto* label = dynamic_cast<Gtk::Label*>(w);
    if (label == nullptr || label->get_text().empty() || !label->is_sensitive()) continue;
    // A popover is a surface of its own, outside this shot.
    if (gtk_widget_get_native(GTK_WIDGET(label->gobj())) != gtk_widget_get_native(root.gobj()))
      continue;
    std::optional<Area> at = ShownArea(*label, root);
    if (!at) continue;
    // At does no range check, so the area is cut to the image before its pixels are read.
    const Area area = at->Intersect(frame);
    if (area.Empty()) continue;

    std::map<uint32_t, int> count;
    for (int y = area.y; y < area.y + area.h; ++y) {
      for (int x = area.x; x < area.x + area.w; ++x) ++count[At(x, y)];
    }
    DrawnLabel d;
    d.label = label;
    d.text = label->get_text().raw();
    d.area = area;
    // The area is not empty, so there is at least one colour to find. On a tie the lowest colour
    // value wins, because the map is sorted and max_element keeps the first.
    d.background = std::max_element(count.begin(), count.end(), [](const auto& a, const auto& b) {
                     return a.second < b.second;
                   })->first;
    // If the area has a single colour, ink stays equal to the background and the contrast stays 1,
    // so text that cannot be seen is reported as unreadable instead of being skipped.
    d.ink = d.background;
    for (const auto& [colour, n] : count) {
      const double c = Contrast(colour, d.background);
      if (c > d.contrast) {
        d.contrast = c;
        d.ink = colour;
      }
    }
    out.push_back(d);
  }
  return out;
}

std::string BelowContrast(const std::vector<DrawnLabel>& labels, double min) {
  std::ostringstream out;
  for (const DrawnLabel& d : labels) {
    // Compares the exact ratio and rounds just for the text, so a label at 4.496 is listed
    // although it prints as 4.5.
    if (d.contrast >= min) continue;
    out << '"' << d.text << "\": " << std::round(d.contrast * 100) / 100 << ":1, " << hex(d.ink)
        << " on " << hex(d.background) << " at " << d.area.x << "," << d.area.y << "\n";
  }
  return out.str();
}

}  // namespace quarn::testkit
