#pragma once
// Small pieces shared by the fake portal's route files.
#include <memory>
#include <mutex>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "kit/http.hpp"

namespace quarn::testkit::routes {

inline void Answer(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The string under `key` of a JSON object body; empty when there is none.
inline std::string StringField(const httplib::Request& req, const char* key) {
  nlohmann::json j = nlohmann::json::parse(req.body, nullptr, false);
  if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return "";
}

// Routes a fake installs on a server it does not own outlive the fake: each answers under
// the gate, and the gate, declared last in the fake, closes first and waits for a route
// still answering. A request after that gets 404.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() {
    std::scoped_lock lock(s_->mu);
    s_->open = false;
  }
  FakeHttpServer::Handler Guard(FakeHttpServer::Handler h) const {
    return [s = s_, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
      std::scoped_lock lock(s->mu);
      if (!s->open) {
        res.status = 404;
        return;
      }
      h(req, res);
    };
  }

 private:
  struct State {
    std::mutex mu;
    bool open = true;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace quarn::testkit::routes
