#pragma once
// A window test's screenshot read back: the colours each label is drawn in and where
// widgets lie in it, to check that a screen reads well (text against what is behind it,
// nothing laid over the content, text inside its frame).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtkmm/label.h>
#include <gtkmm/widget.h>

namespace quarn::testkit {

// A rectangle in the pixels of a shot.
struct Area {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;

  bool Empty() const { return w <= 0 || h <= 0; }
  Area Intersect(const Area& o) const;
  // How far `inner` keeps from this area's edges: the smallest of its four distances,
  // negative when it reaches past an edge.
  int Inset(const Area& inner) const;
};

// Where `w` lies in the coordinates of `root` (the shot of `root`), or nullopt when it is
// not drawn: hidden, not mapped, of no size, or not under `root`.
std::optional<Area> AreaIn(Gtk::Widget& w, Gtk::Widget& root);

// The part of AreaIn that shows: a widget inside a scrolled window only where the window
// shows it; nullopt when none does.
std::optional<Area> ShownArea(Gtk::Widget& w, Gtk::Widget& root);

// The WCAG contrast ratio of two sRGB colours given as 0xRRGGBB: 1 to 21.
double Contrast(uint32_t a, uint32_t b);

// A label as it came out in a shot.
struct DrawnLabel {
  Gtk::Label* label = nullptr;
  std::string text;
  Area area;
  uint32_t ink = 0;         // the colour furthest from the background: the text's
  uint32_t background = 0;  // the colour drawn most often in the label's area
  double contrast = 1;
};

// A screenshot that Screenshot wrote, as opaque 0xRRGGBB pixels.
class Shot {
 public:
  // Reads the PNG at `path`; a file that cannot be read fails the test and gives an empty
  // shot.
  explicit Shot(const std::string& path);
  int Width() const { return width_; }
  int Height() const { return height_; }
  uint32_t At(int x, int y) const { return pixels_[static_cast<size_t>(y) * width_ + x]; }

  // Every label under `under` (`root` itself when null) with text that is drawn in this
  // shot of `root`; labels of insensitive widgets are left out, as their dimmed look is
  // meant. A label inside a scrolled window counts only where the window shows it.
  std::vector<DrawnLabel> Labels(Gtk::Widget& root, Gtk::Widget* under = nullptr) const;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<uint32_t> pixels_;
};

// One line for each label drawn below `min` ("text": ratio, ink on background); empty
// when every label reads.
std::string BelowContrast(const std::vector<DrawnLabel>& labels, double min = 4.5);

// The languages the window speaks.
inline const std::vector<std::string>& Languages() {
  static const std::vector<std::string> all{"en", "fr", "es", "ru", "he", "ar"};
  return all;
}

}  // namespace quarn::testkit
