#pragma once
// Reclaim routes for the fake portal: a start with the organisation's code opens a ticket
// (a version-2 template naming the device's new public key, signed with the test key), the
// open ticket can be asked for again, and a commit takes the profile over to that key.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/portal/fake_portal.hpp"
#include "fakes/portal/routes.hpp"

namespace quarn::testkit {

class ReclaimRoutes {
 public:
  // The template for a device public key: a profile whose [Interface] names
  // "PrivateKey.pub = <key>".
  using TemplateFor = std::function<std::string(const std::string& public_key)>;

  // Installs the routes on `portal`, which must outlive this.
  ReclaimRoutes(FakePortal& portal, TemplateFor template_for, std::string code);
  ReclaimRoutes(const ReclaimRoutes&) = delete;
  ReclaimRoutes& operator=(const ReclaimRoutes&) = delete;

  // The next start opens its ticket but its answer does not arrive (an empty body).
  void LoseNextStartAnswer();
  // Forgets the open ticket: the pending query and a commit answer "not_found".
  void DropTicket();
  // Opens a ticket for `public_key` as if another start had done it.
  void OpenTicketFor(const std::string& public_key);
  // Called with the ticket's public key when a commit takes the profile over (the gateway's
  // side of the switch), on the server's thread.
  void OnCommit(std::function<void(const std::string& public_key)> f);
  // The public key of the last commit, empty before one.
  std::string CommittedKey() const;
  int Commits() const;

 private:
  struct Ticket {
    std::string id;
    std::string public_key;
    std::string templ;
    std::string signature_line;
  };
  Ticket openLocked(const std::string& public_key);

  FakePortal& portal_;
  TemplateFor templateFor_;
  const std::string code_;
  mutable std::mutex mu_;  // guards the fields below
  std::optional<Ticket> open_;
  int serial_ = 0;
  bool loseStart_ = false;
  std::function<void(const std::string&)> onCommit_;
  std::string committedKey_;
  int commits_ = 0;
  routes::Gate gate_;  // last: closes first
};

}  // namespace quarn::testkit
