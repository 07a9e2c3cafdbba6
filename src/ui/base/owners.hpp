#pragma once
// The owners a feature of the main window holds on to. GTK thread.
#include <memory>

#include "config/environment.hpp"
#include "config/service_config.hpp"
#include "i18n/translator.hpp"
#include "session/store.hpp"
#include "tunnels/store.hpp"
#include "ui/base/idle.hpp"
#include "ui/base/tunnelcontrol.hpp"
#include "vpn/engine.hpp"

namespace quarn::ui {

// All live as long as the window. The translator is the window's own, renewed in place by
// a language change.
struct WindowOwners {
  const i18n::Translator& tr;
  const config::Config& cfg;
  const config::EnvironmentStore& env;
  std::shared_ptr<session::Store> sess;
  std::shared_ptr<tunnels::Store> store;
  std::shared_ptr<vpn::Engine> engine;
  Liveness alive;  // results for the window
  // The only way to start or end a tunnel.
  TunnelControl& tunnel;
};

}  // namespace quarn::ui
