#pragma once
// The reclaim of the connected profile through the gateway session: the task, its cancel
// and the profile it leaves connected. GTK thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "gateway/mfa.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/host.hpp"
#include "ui/base/idle.hpp"

namespace quarn::ui {

class ReclaimFlow {
 public:
  ReclaimFlow(ScreenPaint& host, WindowOwners own, ConnectRoad& road)
      : host_(host), own_(std::move(own)), road_(road) {}
  ReclaimFlow(const ReclaimFlow&) = delete;
  ReclaimFlow& operator=(const ReclaimFlow&) = delete;

  void cancelReclaim();
  // A reclaim of the connected profile through `s`: false when none can start; `done`
  // hears the result on the GTK thread while `s` is still the session and `owner` lives.
  // An empty code resumes the stored replacement.
  bool startReclaim(const std::shared_ptr<gateway::Session>& s, const std::string& code,
                    Liveness owner, std::function<void(const gateway::Result&)> done);
  // Whether the connected profile has a stored replacement to resume.
  bool reclaimResumable() const;
  void afterReclaim(const std::string& id);

  // A reclaim task, which may switch the tunnel, runs.
  bool reclaiming() const { return reclaiming_; }

 private:
  ScreenPaint& host_;
  WindowOwners own_;
  ConnectRoad& road_;
  bool reclaiming_ = false;
  std::optional<Context> reclaimCancel_;  // cancels the running reclaim
};

}  // namespace quarn::ui
