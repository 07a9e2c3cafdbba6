#pragma once
// Small pieces shared by the fake portal's route files.
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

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

}  // namespace quarn::testkit::routes
