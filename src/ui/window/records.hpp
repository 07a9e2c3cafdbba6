#pragma once
// The window's feature records: plain classes on the GTK thread, each with the generation
// counter that tells a result of its own current state from a stale one. No GTK here.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "cfgrefresh/refresh.hpp"
#include "firstconnect/firstconnect.hpp"
#include "homebox/homebox.hpp"
#include "homestatus/homestatus.hpp"
#include "ui/window/idle.hpp"
#include "xray/memory.hpp"

namespace quarn::ui {

// A counter that a feature raises when it starts (or cancels) work whose result may come
// back late; a result carries the value it started with and applies only while current.
// Its Token is the same in the form RunTask, PostIdle and Timers::After take: a result
// posted with it is dropped unrun once the generation moved on (or the record ended).
class Generation {
 public:
  // A new generation: every earlier one is stale.
  int Begin() {
    renew();
    return gen_;
  }
  // Makes every handed-out generation stale without starting anything.
  void Cancel() { renew(); }
  bool Current(int gen) const { return gen == gen_; }
  int Value() const { return gen_; }
  // The current generation's token.
  Liveness Token() const { return live_; }

 private:
  void renew() {
    ++gen_;
    live_ = std::make_shared<int>(gen_);
  }
  int gen_ = 0;
  std::shared_ptr<const int> live_ = std::make_shared<int>(0);
};

// The server switch's own fields (the generation of the user's actions is the road's).
struct SwitchState {
  bool switchHeldBlock = false;
  int switchActive = 0;
  std::string switchTarget;
  bool switchDownInFlight = false;
};

// The measured exit address of the running tunnel and the text it was measured for.
struct ExitIPReading {
  std::string conf;
  std::string ip;
};

// Configuration refresh, automatic reconnect budget and the move offer.
struct MoveOffer {
  std::string forID;
  std::string orderID;
  bool busy = false;
  std::string result;     // the key of the card's text once an order came back
  std::string resultArg;  // what fills the result's %s (the new country)
  bool buttonGone = false;
  Generation gen;
};
struct RefreshState {
  cfgrefresh::Budget budget;
  bool fetching = false;
  bool reconnecting = false;
  Generation gen;
  bool moving = false;
  // When the last account sync this window started began.
  std::optional<std::chrono::steady_clock::time_point> lastSync;
  MoveOffer move;
};

// The Xray fallback attempt of the window.
struct XrayState {
  std::shared_ptr<xray::Memory> mem;  // opened on first use
  xray::Attempt attempt;
  bool fetching = false;
  std::string fetchingFor;  // the profile the request in flight is for
  Generation gen;
};

// The first-connect card's run (its widgets are FirstConnectCard's).
struct FirstConnectRun {
  firstconnect::UI ui = firstconnect::UI::UIHidden;
  bool running = false;
  bool checking = false;
  std::chrono::steady_clock::time_point started{};  // the service accepted the start
  Generation gen;
};

// The home diagnoses the window holds and what its status row (HomeRow) is shown from.
struct HomeState {
  std::map<std::string, homestatus::Entry> entries;  // by profile id
  std::set<std::string> preparing;                   // homes still setting this device up
  std::set<std::string> endpointTried;               // endpoint try keys already followed
  std::optional<homestatus::Line> failure;           // after a failed home connect
  std::optional<homestatus::Line> blocked;           // a connect refused by the home's state
  bool busy = false;                                 // a home action runs
};

// What a home diagnosis fetch came back with.
enum class HomeFetch {
  None,   // no answer: signed out, no key, failed, or the session changed
  Fresh,  // a diagnosis is at hand, fresh or cached
  Gone,   // the service knows neither this device nor the home (404)
};

// The contact form's texts as they stand, kept across a sign-in.
struct ContactDraft {
  std::string name;
  std::string email;
  std::string company;
  std::string team;
  std::string message;
  bool operator==(const ContactDraft&) const = default;
};

// The Box list, the acceptances and the polling watch (its widgets are HomeBoxCard's).
struct HomeBoxState {
  homebox::Boxes boxes;
  homebox::IDSet accepting;
  std::string failedID;
  homebox::AutoAdd autoAdd;
  std::optional<homebox::Time> fastUntil;
  homebox::Time fastPhaseUntil{};
  std::map<std::string, homebox::Time> acceptedAt;
  homebox::IDSet late;
  bool unsupported = false;  // the service has no Box list: no polling until a reset
  Generation gen;            // every stop raises it
  bool inFlight = false;
  std::chrono::seconds timerAfter{0};
  std::string cardBoxID;
};

}  // namespace quarn::ui
