#pragma once
// Wire records of the service API and their strict decoders.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/decode.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "xray/profile.hpp"

namespace quarn::api {

// The answer envelope; only Data is used by the endpoints.
template <class T>
struct ApiResponse {
  bool Success = false;
  T Data{};
  std::string Message;
  std::string Error;
};

template <class T>
Status Decode(const core::Json& j, ApiResponse<T>& out) {
  return ReadRecord(j, "ApiResponse", [&](core::FieldReader& r) {
    r("success", out.Success)("data", out.Data)("message", out.Message)("error", out.Error);
  });
}

struct VerifyOtpResult {
  std::string Token;  // the account's bearer token
  std::string Role;
};

struct MyProfile {
  std::string Email;
  std::optional<bool> HadSubscription;  // absent: unknown
};

struct MyLocation {
  std::string OrderID;
  std::string VpnUserID;
  std::string CountryCode;
  std::string CountryName;
  std::string ServerName;
  std::string Status;
  bool operator==(const MyLocation&) const = default;
};

struct MoveOptions {
  std::string CurrentCountryCode;
  std::vector<std::string> Countries;
  bool RateLimited = false;
  // Some country to move to, and not rate limited now.
  bool Offers() const { return !Countries.empty() && !RateLimited; }
};

struct MoveResult {
  std::string OrderID;
  std::string CountryCode;
  std::string PreviousCountryCode;
  bool ConfigRefetchRequired = false;
};

struct FirstConnectState {
  bool Eligible = false;
  bool Live = false;
};

// Request body; each key is left out when empty.
struct FirstConnectStartBody {
  std::string Locale;
  std::string StoreRegion;
  std::string DeviceID;
};
core::Json ToJson(const FirstConnectStartBody& b);

struct FirstConnectStartResult {
  std::string Status;  // "started", "live", "full", "unavailable" or another word
};

// The Xray configuration of one server: the profile's keys sit in the same object.
struct XrayConfigData {
  std::string Protocol;
  std::string URI;
  xray::Profile Profile;
  // The embedded profile, checked and completed.
  Result<xray::Profile> Normalize() const { return Profile.Normalize(); }
};

// What an Xray configuration request reports (sent as headers, not JSON).
struct XrayRequest {
  std::string XrayResult;   // "ok" or "failed": the last Xray attempt not yet reported
  bool AwgFailed = false;   // the AmneziaWG attempt before it failed
  std::string AwgProtocol;  // "awg3.1" or "awg2.0"
};

// Payload of the two profile remedies.
struct ProfileConfig {
  std::string Config;
};

struct PasskeyRegistered {
  bool Verified = false;
};

// The exit-address answer.
struct ExitIPAnswer {
  std::optional<bool> Success;
  struct Data {
    std::string IP;
  };
  std::optional<Data> Payload;
};

Status Decode(const core::Json& j, VerifyOtpResult& out);
Status Decode(const core::Json& j, MyProfile& out);
Status Decode(const core::Json& j, MyLocation& out);
Status Decode(const core::Json& j, MoveOptions& out);
Status Decode(const core::Json& j, MoveResult& out);
Status Decode(const core::Json& j, FirstConnectState& out);
Status Decode(const core::Json& j, FirstConnectStartResult& out);
Status Decode(const core::Json& j, XrayConfigData& out);
Status Decode(const core::Json& j, ProfileConfig& out);
Status Decode(const core::Json& j, PasskeyRegistered& out);
Status Decode(const core::Json& j, ExitIPAnswer& out);

}  // namespace quarn::api
