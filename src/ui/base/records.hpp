#pragma once
// What the window's features share of their records: the generation that tells a result
// of a feature's current state from a stale one, and the contact form's draft. Each
// feature's own record sits beside the feature. No GTK here.
#include <memory>
#include <string>

#include "ui/base/idle.hpp"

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

// The contact form's texts as they stand, kept across a sign-in.
struct ContactDraft {
  std::string name;
  std::string email;
  std::string company;
  std::string team;
  std::string message;
  bool operator==(const ContactDraft&) const = default;
};

}  // namespace quarn::ui
