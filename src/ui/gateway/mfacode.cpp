// The verification dialogs' code entry and the enrolment's QR picture.
#include <png.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gdkmm/memorytexture.h>
#include <glib.h>
#include <glibmm/bytes.h>
#include <glibmm/main.h>

#include "core/process.hpp"
#include "core/text.hpp"
#include "gateway/codeentry.hpp"
#include "ui/base/idle.hpp"
#include "ui/gateway/mfadialog.hpp"

namespace quarn::ui {
namespace {

constexpr std::string_view kPngURI = "data:image/png;base64,";
constexpr png_uint_32 kMaxSide = 1024;
constexpr std::chrono::milliseconds kHandlerQueryLimit{2000};

}  // namespace

// The handler keeps a bare pointer to the entry and a reference to `last`, so `alive` must expire
// no later than either of them goes.
void bindAutoSubmit(Gtk::Entry& e, std::string& last, std::function<bool()> blocked,
                    std::weak_ptr<const void> alive, std::function<void()> complete) {
  Gtk::Entry* entry = &e;
  e.signal_changed().connect([entry, &last, blocked, alive, complete] {
    if (alive.expired()) return;
    const std::string text = entry->get_text();
    // Clearing `last` on an incomplete text lets the same code be submitted again after the user
    // deletes a digit and retypes it.
    if (!gateway::AutoSubmit(text)) {
      last.clear();
      return;
    }
    const std::string cleaned = gateway::CleanCode(text).Code;
    // A blocked code is not stored in `last`, so a later change to the same text can still submit
    // it.
    if (blocked() || cleaned == last) return;
    last = cleaned;
    // The submit waits for the main loop, and the text may change meanwhile: the code is read
    // again and must still match.
    PostIdle(alive, [entry, cleaned, complete] {
      const gateway::CleanedCode now = gateway::CleanCode(std::string(entry->get_text()));
      if (now.SixDigits && now.Code == cleaned) complete();
    });
  });
}

// Any failure gives an empty texture, which the caller takes as no picture to show.
Glib::RefPtr<Gdk::Texture> qrTexture(std::string_view data_uri) {
  if (!data_uri.starts_with(kPngURI)) return {};
  const std::string encoded(data_uri.substr(kPngURI.size()));
  gsize size = 0;
  std::unique_ptr<guchar, decltype(&g_free)> raw(g_base64_decode(encoded.c_str(), &size), g_free);
  if (!raw || size == 0) return {};
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&img, raw.get(), size) == 0) return {};
  // The header's sizes are checked before the pixel buffer is allocated: at most 1024 x 1024 x 4 =
  // 4,194,304 bytes.
  if (img.width == 0 || img.height == 0 || img.width > kMaxSide || img.height > kMaxSide) {
    png_image_free(&img);
    return {};
  }
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
  // Row stride 0 means tightly packed rows, which the texture's stride of w * 4 relies on: 200
  // pixels take 800 bytes.
  if (png_image_finish_read(&img, nullptr, px.data(), 0, nullptr) == 0) {
    png_image_free(&img);
    return {};
  }
  const int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
  auto bytes = Glib::Bytes::create(px.data(), px.size());
  return Gdk::MemoryTexture::create(w, h, Gdk::MemoryTexture::Format::R8G8B8A8, bytes,
                                    static_cast<gsize>(w) * 4);
}

// A failed or timed-out query and a blank answer all count as no handler.
bool hasOtpauthHandler() {
  // Asked on the GTK thread while the dialog is built: a stuck helper must not hang it.
  core::RunOptions opts;
  opts.timeout = kHandlerQueryLimit;
  Result<core::RunResult> r = core::Run(
      Context::Background(), {"xdg-mime", "query", "default", "x-scheme-handler/otpauth"}, opts);
  return r && !core::TrimSpace(r->out).empty();
}

}  // namespace quarn::ui
