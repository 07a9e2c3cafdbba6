#pragma once
// What card activation and the presence proof need of a gateway portal, and the adapter
// that gives them over the portal's HTTP client.
#include <memory>
#include <string>

#include "core/context.hpp"
#include "gateway/portal.hpp"

namespace quarn::activation {

using gateway::CallError;
using gateway::CallResult;

class Portal {
 public:
  virtual ~Portal() = default;
  virtual CallResult<void> ActivationCommit(const Context& ctx,
                                            const std::string& activation_id) = 0;
  // Gives the portal's id of the new reservation.
  virtual CallResult<std::string> ActivationStart(const Context& ctx, const std::string& public_key,
                                                  const std::string& code) = 0;
  virtual CallResult<gateway::ActivationStatus> ActivationStatus(const Context& ctx) = 0;
};

class PresencePortal {
 public:
  virtual ~PresencePortal() = default;
  virtual CallResult<gateway::DeviceChallenge> DeviceChallenge(const Context& ctx,
                                                               const std::string& purpose) = 0;
  virtual CallResult<void> PresenceProve(const Context& ctx, const gateway::Fields& fields) = 0;
  virtual CallResult<void> PresenceRegister(const Context& ctx, const gateway::Fields& fields) = 0;
};

// Both over one portal client; safe from any thread, as the client is.
class HTTPPortal final : public Portal, public PresencePortal {
 public:
  explicit HTTPPortal(std::shared_ptr<const gateway::HTTPClient> client)
      : client_(std::move(client)) {}

  CallResult<void> ActivationCommit(const Context& ctx, const std::string& activation_id) override {
    return client_->ActivationCommit(ctx, activation_id);
  }
  CallResult<std::string> ActivationStart(const Context& ctx, const std::string& public_key,
                                          const std::string& code) override {
    return client_->ActivationStart(ctx, public_key, code);
  }
  CallResult<gateway::ActivationStatus> ActivationStatus(const Context& ctx) override {
    return client_->ActivationStatus(ctx);
  }
  CallResult<gateway::DeviceChallenge> DeviceChallenge(const Context& ctx,
                                                       const std::string& purpose) override {
    return client_->DeviceChallenge(ctx, purpose);
  }
  CallResult<void> PresenceProve(const Context& ctx, const gateway::Fields& fields) override {
    return client_->PresenceProve(ctx, fields);
  }
  CallResult<void> PresenceRegister(const Context& ctx, const gateway::Fields& fields) override {
    return client_->PresenceRegister(ctx, fields);
  }

 private:
  std::shared_ptr<const gateway::HTTPClient> client_;
};

}  // namespace quarn::activation
