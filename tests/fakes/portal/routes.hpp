#pragma once
// Small pieces shared by the fake portal's added routes.
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace quarn::testkit::routes {

inline void Answer(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The request's JSON object; an empty one when the body is not one.
inline nlohmann::json BodyOf(const httplib::Request& req) {
  try {
    nlohmann::json j = nlohmann::json::parse(req.body);
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return nlohmann::json::object();
}

// A string member of `j`, empty when absent or not a string.
inline std::string Text(const nlohmann::json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

}  // namespace quarn::testkit::routes
