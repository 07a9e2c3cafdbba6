#pragma once
// A gateway portal on loopback for tests: a small built-in portal (status, enrolment,
// verification, session end) whose state tests set, per-test answers that replace any
// route, and the record of every request.
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/http.hpp"

namespace quarn::testkit {

class FakePortal {
 public:
  FakePortal();
  ~FakePortal() { server_.Stop(); }
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // "http://127.0.0.1:PORT/"
  std::string BaseUrl() const;
  int Port() const { return server_.Port(); }
  FakeHttpServer& Server() { return server_; }

  // State of the built-in portal.
  void SetRequired(bool v);
  void SetEnrolled(bool v);
  void SetAuthorized(bool v);
  // The code that verify and enrolment finish accept.
  void SetCode(std::string code);
  // The secret enrolment start hands out.
  void SetSecret(std::string secret);
  // Extra keys merged into every status answer (e.g. "session", "accepts").
  void SetStatusExtra(nlohmann::json extra);
  bool Authorized() const;
  bool Enrolled() const;

  // Replaces one route with a fixed answer.
  void Reply(const std::string& method, const std::string& path, int status, std::string body,
             std::string content_type = "application/json");

  std::vector<Recorded> Requests() const { return server_.Requests(); }
  size_t Count(const std::string& method, const std::string& path) const {
    return server_.Count(method, path);
  }

 private:
  void install();
  nlohmann::json statusLocked() const;

  FakeHttpServer server_;
  mutable std::mutex mu_;  // guards the fields below
  bool required_ = true;
  bool enrolled_ = true;
  bool authorized_ = false;
  std::string code_ = "123456";
  std::string secret_ = "JBSWY3DPEHPK3PXP";
  nlohmann::json extra_ = nlohmann::json::object();
};

}  // namespace quarn::testkit
