#pragma once
// The window's feature records: plain classes on the GTK thread, each with the generation
// counter that tells a result of its own current state from a stale one. No GTK here.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "xray/memory.hpp"

namespace quarn::ui {

// A counter that a feature raises when it starts (or cancels) work whose result may come
// back late; a result carries the value it started with and applies only while current.
class Generation {
 public:
  // A new generation: every earlier one is stale.
  int Begin() { return ++gen_; }
  // Makes every handed-out generation stale without starting anything.
  void Cancel() { ++gen_; }
  bool Current(int gen) const { return gen == gen_; }
  int Value() const { return gen_; }

 private:
  int gen_ = 0;
};

// The server-switch fields of the window.
struct switchState {
  int switchGen = 0;  // raised by every newer user action (each connect-button press)
  bool switchHeldBlock = false;
  int switchActive = 0;
  std::string switchTarget;
  bool switchDownInFlight = false;
};

// The measured exit address of the running tunnel and the text it was measured for.
struct exitIPReading {
  std::string conf;
  std::string ip;
};

// Configuration refresh, automatic reconnect budget and the move offer.
struct moveOffer {
  std::string forID;
  std::string orderID;
  bool busy = false;
  std::string result;
  bool buttonGone = false;
  Generation gen;
};
struct refreshState {
  bool fetching = false;
  bool reconnecting = false;
  Generation gen;
  Generation prepGen;
  bool moving = false;
  // When the last account sync this window started began.
  std::optional<std::chrono::steady_clock::time_point> lastSync;
  moveOffer move;
};

// The Xray fallback attempt of the window.
struct xrayState {
  std::shared_ptr<xray::Memory> mem;  // opened on first use
  xray::Attempt attempt;
  bool fetching = false;
  Generation gen;
};

// The first-connect card's run (its widgets belong to the window).
struct firstConnectState {
  bool running = false;
  bool checking = false;
  bool started = false;
  Generation gen;
};

// The contact form's texts as they stand, kept across a sign-in.
struct contactDraft {
  std::string name;
  std::string email;
  std::string company;
  std::string team;
  std::string message;
  bool operator==(const contactDraft&) const = default;
};

}  // namespace quarn::ui
