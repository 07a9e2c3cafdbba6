#include "gui/harness.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtk/gtk.h>

#include "config/hooks.hpp"
#include "ui/base/deps.hpp"
#include "ui/base/idle.hpp"
#include "ui/window/connect.hpp"

namespace quarn::testkit {

bool Latch::Wait() const {
  // On a timeout the failure is recorded without ending the handler, which goes on to send its
  // answer.
  const bool opened = gate_.Wait(std::chrono::seconds(60));
  if (!opened) ADD_FAILURE() << "a held fake answer was never let go";
  return opened;
}

void HoldInUseCheck(fakes::FakeService& service, const Latch& held) {
  service.Handle(
      "POST", "vpn/profiles/in-use-check", [held](const httplib::Request&, httplib::Response& res) {
        held.Wait();
        res.set_content(fakes::Envelope(core::Json{{"inUseElsewhere", false}}), "application/json");
      });
}

// `done` is tested before the first iteration, so a condition that already holds runs nothing.
// Iterations never block, which lets the limit be checked while workers are busy; the short sleep
// keeps an idle wait from spinning.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}

void drainMainLoop() {
  // The cap ends the loop even when a source is ready again each time it runs.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// Timers kept in a list in the order they were set; the earliest due runs first, and of
// two due at once the one set first.
class VirtualTime::Timers : public ui::Timers {
 public:
  sigc::connection Every(std::function<bool()> tick, unsigned ms) override {
    auto t = std::make_unique<Timer>(
        Timer{now_ + std::chrono::milliseconds(ms), ms, next_++, sigc::slot<bool()>(tick)});
    // The connection must refer to the stored slot, not to a copy: disconnecting it empties that
    // slot, and an empty slot is how RunNext and Pending recognise a stopped timer.
    sigc::connection c(t->slot);
    set_.push_back(std::move(t));
    return c;
  }

  // Runs the earliest timer due by `until`, moving `clock` to its time; false when none.
  bool RunNext(std::chrono::milliseconds until, core::ManualClock& clock) {
    std::erase_if(set_, [](const auto& t) { return t->slot.empty(); });
    Timer* due = nullptr;
    for (const auto& t : set_) {
      if (t->due <= until &&
          (due == nullptr || t->due < due->due || (t->due == due->due && t->order < due->order)))
        due = t.get();
    }
    if (due == nullptr) return false;
    // The clock moves before the tick runs, so the tick reads its own due time rather than the end
    // of the whole advance.
    clock.Advance(due->due - now_);
    now_ = due->due;
    // The tick may set or stop timers, this one among them.
    const bool again = due->slot();
    if (again && !due->slot.empty()) {
      // A repeated timer gets a new order number and so queues behind others due at the same time.
      // With A set first for 100 ms and B for 50 ms, B runs at 50, then at 100 A runs before B.
      due->due = now_ + std::chrono::milliseconds(due->period);
      due->order = next_++;
    } else {
      std::erase_if(set_, [due](const auto& t) { return t.get() == due; });
    }
    return true;
  }

  // Covers the stretch after the last due timer, and never moves time back.
  void MoveTo(std::chrono::milliseconds t, core::ManualClock& clock) {
    if (t > now_) clock.Advance(t - now_);
    now_ = std::max(now_, t);
  }
  std::chrono::milliseconds Now() const { return now_; }
  size_t Pending() {
    std::erase_if(set_, [](const auto& t) { return t->slot.empty(); });
    return set_.size();
  }

 private:
  struct Timer {
    std::chrono::milliseconds due;
    unsigned period;
    uint64_t order;
    sigc::slot<bool()> slot;
  };
  // Held by pointer so that a timer stays at its address when a tick adds others: RunNext still
  // uses it after the tick, and connections refer to its slot.
  std::vector<std::unique_ptr<Timer>> set_;
  std::chrono::milliseconds now_{0};
  uint64_t next_ = 0;
};

// The previous timers and clock are saved before the body replaces them, and the destructor puts
// them back; nested instances must therefore end in reverse order.
VirtualTime::VirtualTime(std::shared_ptr<core::ManualClock> clock)
    : clock_(std::move(clock)),
      timers_(std::make_shared<Timers>()),
      oldTimers_(ui::GetDeps().timers),
      oldClock_(ui::GetDeps().clock) {
  ui::GetDeps().timers = timers_;
  ui::GetDeps().clock = clock_;
}

VirtualTime::~VirtualTime() {
  ui::GetDeps().timers = oldTimers_;
  ui::GetDeps().clock = oldClock_;
}

// Draining first lets work already posted set its timers before time moves. Timers set along the
// way also run if due by `until`. With one repeating every 100 ms from time 0, Advance(250) runs
// it at 100 and 200, stops at 250 and leaves it due at 300.
void VirtualTime::Advance(std::chrono::milliseconds d) {
  const std::chrono::milliseconds until = timers_->Now() + d;
  drainMainLoop();
  while (timers_->RunNext(until, *clock_)) drainMainLoop();
  timers_->MoveTo(until, *clock_);
  drainMainLoop();
}

bool VirtualTime::AdvanceUntil(const std::function<bool()>& done, std::chrono::milliseconds step,
                               std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Virtual time moves only when the loop had nothing to run, so posted work is handled before
    // the next timers come due.
    if (!g_main_context_iteration(nullptr, FALSE)) Advance(step);
  }
  return true;
}

size_t VirtualTime::Pending() const { return timers_->Pending(); }

bool settle(std::chrono::milliseconds limit) {
  // Both conditions are needed: a finished task may have left its answer waiting in the main loop.
  return runUntil([] { return ui::RunningTasks() == 0 && !g_main_context_pending(nullptr); },
                  limit);
}

// A parent comes before its children, which gives the Find functions their "first". Internal
// children count too, such as the label inside a button. The pointers are borrowed and last only
// as long as the widgets.
std::vector<Gtk::Widget*> Descendants(Gtk::Widget& root) {
  std::vector<Gtk::Widget*> out{&root};
  for (Gtk::Widget* c = root.get_first_child(); c != nullptr; c = c->get_next_sibling()) {
    auto more = Descendants(*c);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

// Compares the whole text and does not ask whether the label is visible.
Gtk::Label* FindLabel(Gtk::Widget& root, const std::string& text) {
  for (Gtk::Widget* w : Descendants(root)) {
    if (auto* l = dynamic_cast<Gtk::Label*>(w); l != nullptr && l->get_text().raw() == text)
      return l;
  }
  return nullptr;
}

Gtk::Label* FindLabelInWindows(const std::string& text) {
  for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
    if (!w->get_visible()) continue;
    if (Gtk::Label* l = FindLabel(*w, text)) return l;
  }
  return nullptr;
}

Gtk::Button* FindButton(Gtk::Widget& root, const std::string& text) {
  for (Gtk::Widget* w : Descendants(root)) {
    auto* b = dynamic_cast<Gtk::Button*>(w);
    if (b == nullptr) continue;
    // A button built around a child of its own may have no label property, so labels inside it are
    // searched as well.
    if (b->get_label().raw() == text || FindLabel(*b, text) != nullptr) return b;
  }
  return nullptr;
}

// get_visible tells only a widget's own flag: a label in a hidden box still reports true, hence
// the walk up to the root.
bool Shown(const Gtk::Widget& w) {
  for (const Gtk::Widget* p = &w; p != nullptr; p = p->get_parent()) {
    if (!p->get_visible()) return false;
  }
  return true;
}

std::vector<std::string> VisibleTexts(Gtk::Widget& root) {
  std::vector<std::string> out;
  for (Gtk::Widget* w : Descendants(root)) {
    if (auto* l = dynamic_cast<Gtk::Label*>(w);
        l != nullptr && Shown(*l) && !l->get_text().empty()) {
      out.push_back(l->get_text().raw());
    }
  }
  return out;
}

namespace {

// Returns a borrowed pointer, or nullptr when no controller fits. The list and its items come with
// references that are dropped here; the controller lives on because the widget holds it.
GObject* firstController(Gtk::Widget& w, GType type) {
  GListModel* list = gtk_widget_observe_controllers(w.gobj());
  GObject* found = nullptr;
  for (guint i = 0; i < g_list_model_get_n_items(list) && found == nullptr; ++i) {
    auto* c = static_cast<GObject*>(g_list_model_get_item(list, i));
    if (G_TYPE_CHECK_INSTANCE_TYPE(c, type)) found = c;
    g_object_unref(c);
  }
  g_object_unref(list);
  return found;
}

}  // namespace

void Click(Gtk::Button* b) {
  ASSERT_NE(b, nullptr) << "no such button";
  // Emitting the signal bypasses input handling, so the handlers run even if the button is
  // insensitive or hidden.
  g_signal_emit_by_name(b->gobj(), "clicked");
}

void PressGesture(Gtk::Widget& w, int n_press) {
  GObject* g = firstController(w, GTK_TYPE_GESTURE_CLICK);
  ASSERT_NE(g, nullptr) << "no click gesture";
  g_signal_emit_by_name(g, "pressed", n_press, 1.0, 1.0);
}

bool PressKey(Gtk::Widget& w, unsigned keyval) {
  GObject* k = firstController(w, GTK_TYPE_EVENT_CONTROLLER_KEY);
  // ASSERT_NE works only in functions returning void, so the null case is reported and then
  // handled by hand.
  EXPECT_NE(k, nullptr) << "no key controller";
  if (k == nullptr) return false;
  gboolean handled = FALSE;
  g_signal_emit_by_name(k, "key-pressed", keyval, 0u, GdkModifierType(0), &handled);
  return handled != FALSE;
}

std::string Screenshot(Gtk::Widget& w, const std::string& name) {
  int frames = 0;
  // The callback keeps frames coming and counts them. It points at the local `frames`, so it must
  // be removed before this function returns.
  guint tick = gtk_widget_add_tick_callback(
      w.gobj(),
      +[](GtkWidget*, GdkFrameClock*, gpointer n) -> gboolean {
        ++*static_cast<int*>(n);
        return G_SOURCE_CONTINUE;
      },
      &frames, nullptr);
  w.queue_draw();
  EXPECT_TRUE(runUntil([&] { return w.get_mapped() && frames >= 3; })) << "never drawn";
  gtk_widget_remove_tick_callback(w.gobj(), tick);
  drainMainLoop();

  // A screen just switched may have no drawing of its own yet, more so on a loaded
  // machine: the next frames give it one.
  int width = 0;
  int height = 0;
  GdkPaintable* paintable = gtk_widget_paintable_new(w.gobj());
  GskRenderNode* node = nullptr;
  (void)runUntil([&] {
    // The size is read again on each try, so that it belongs to the node finally rendered.
    width = w.get_width();
    height = w.get_height();
    GtkSnapshot* snap = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snap), width, height);
    // Consumes the snapshot and gives nullptr when nothing was drawn, which makes runUntil try
    // again.
    node = gtk_snapshot_free_to_node(snap);
    return node != nullptr;
  });
  std::string dir = std::string(QUARN_SHOTS_DIR);
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + name + ".png";
  if (node != nullptr) {
    GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(w.gobj()));
    graphene_rect_t area =
        GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &area);
    EXPECT_TRUE(gdk_texture_save_to_png(texture, path.c_str())) << path;
    g_object_unref(texture);
    gsk_render_node_unref(node);
  } else {
    ADD_FAILURE() << "nothing to draw for " << name;
  }
  g_object_unref(paintable);
  return path;
}

// Replaces an earlier file of that name; unlike Screenshot it adds no extension.
std::string WriteShotText(const std::string& name, const std::string& text) {
  const std::string dir = std::string(QUARN_SHOTS_DIR);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + name;
  std::ofstream out(path, std::ios::trunc);
  out << text;
  EXPECT_TRUE(out.good()) << path;
  return path;
}

namespace {

// The application sets the user's locale, whose number caches the C++ library fills on
// first use from whichever thread gets there, through atomics a sanitizer cannot see.
// Made before the fake servers start, with the caches filled here, no server or browser
// stand-in thread is left to race on them.
Glib::RefPtr<Gtk::Application> startApp() {
  // NON_UNIQUE keeps registration from handing this process over to another instance with the same
  // id.
  auto app = Gtk::Application::create("com.quarn.app.t" + std::to_string(getpid()),
                                      Gio::Application::Flags::NON_UNIQUE);
  long n = 0;
  std::istringstream("1") >> n;
  std::ostringstream() << n;
  return app;
}

}  // namespace

GuiTest::GuiTest()
    : app_(startApp()), engines_(std::make_shared<std::vector<std::shared_ptr<FakeEngine>>>()) {
  // Recording stand-ins: a call leaves its arguments in calls-<tool>, nothing else.
  bin_ = Home().Root() + "/bin";
  std::filesystem::create_directories(bin_);
  for (const char* tool : {"xdg-open", "pkexec"}) {
    std::string path = bin_ + "/" + tool;
    // The script appends its arguments joined by spaces, one line per call: "xdg-open a b" leaves
    // "a b" in calls-xdg-open, where CallsOf reads it.
    std::ofstream(path) << "#!/bin/sh\necho \"$*\" >>\"" << Home().Root() << "/calls-" << tool
                        << "\"\n";
    chmod(path.c_str(), 0755);
  }
  const char* path = std::getenv("PATH");
  env_.Set("PATH", bin_ + ":" + (path != nullptr ? path : "/usr/bin:/bin"));

  oldBases_ = config::GetHooks().bases;
  const std::string origin = service_.Origin();
  // Both environments lead to the one fake service and differ in their web and client paths.
  config::GetHooks().bases = {
      {service_.BaseUrl(), origin + "/web/", origin + "/client/"},
      {service_.BaseUrl(), origin + "/qa-web/", origin + "/qa-client/"},
  };

  // The destructor leaves this factory installed, so it holds the list itself instead of `this`.
  auto engines = engines_;
  ui::GetDeps().newEngine = [engines](std::function<void(vpn::State)> on_change) {
    auto e = std::make_shared<FakeEngine>(std::move(on_change));
    engines->push_back(e);
    return e;
  };

  app_->register_application();
}

// Windows go first, then what their closing posted is run, and only then is the application
// released. The fake service and portal are members and outlive this body.
GuiTest::~GuiTest() {
  ui::DropWindows();
  drainMainLoop();
  app_.reset();
  config::GetHooks().bases = oldBases_;
}

void GuiTest::TearDown() {
  // A start or teardown the test left held would keep its task forever.
  for (const auto& e : *engines_) {
    e->ReleaseConnects();
    e->ReleaseDisconnects();
    e->ReleaseDrop();
  }
  if (!ui::DrainTasks(std::chrono::seconds(10))) {
    ADD_FAILURE() << ui::RunningTasks() << " background tasks still run at the test's end";
  }
}

// A tool that was never called has no file, which gives an empty list.
std::vector<std::string> GuiTest::CallsOf(const std::string& tool) const {
  std::ifstream in(std::filesystem::path(bin_).parent_path().string() + "/calls-" + tool);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Each profile carries the same fixed keys; only the id, label and host differ. The host is
// inserted as given, with the port appended.
tunnels::SavedTunnel ImportedProfile(const std::string& id, const std::string& label,
                                     const std::string& host) {
  tunnels::SavedTunnel t;
  t.ID = id;
  t.Label = label;
  t.Source = std::string(tunnels::kSourceImport);
  t.Imported = true;
  t.Conf =
      "[Interface]\nPrivateKey = aGBhlL4pj42zrSDnsJAflG9jc32eoMFfiRYcmH9ze47=\nAddress = "
      "10.7.0.2/32\n\n[Peer]\nPublicKey = d29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGU=\n"
      "Endpoint = " +
      host + ":51820\nAllowedIPs = 0.0.0.0/0\n";
  return t;
}

void GuiTest::SaveProfiles(const std::vector<tunnels::SavedTunnel>& list) {
  std::string dir = Home().ConfigDir() + "/quarn";
  std::filesystem::create_directories(dir);
  // Overwrites the whole list; the temporary stream closes with the statement, so the file is
  // complete on return.
  std::ofstream(dir + "/tunnels.json") << tunnels::EncodeList(list);
}

// `base` is built from the address of `site`, so `site` must stay declared before it.
NewerReleaseSite::NewerReleaseSite() : base(site.BaseUrl() + "/") {
  site.Reply("GET", "/linux/latest.json", 200,
             R"({"version":"9.0.0","url":"https://download.example/quarn-9.deb"})");
}

}  // namespace quarn::testkit
