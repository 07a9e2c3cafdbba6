/*
 * Maps the JSON of the service onto its records. Each decoder hands ReadRecord a function that
 * ties keys to fields, and passes the resulting status back to the caller. The Xray answer needs a
 * second pass over the same object, and one request body goes the other way, from record to JSON.
 */
#include "api/records.hpp"

namespace quarn::api {

core::Json ToJson(const FirstConnectStartBody& b) {
  // Starting from an object makes a body with three empty fields print as {} and not as null.
  core::Json j = core::Json::object();
  core::PutIfNotEmpty(j, "locale", b.Locale);
  core::PutIfNotEmpty(j, "storeRegion", b.StoreRegion);
  core::PutIfNotEmpty(j, "deviceId", b.DeviceID);
  return j;
}

Status Decode(const core::Json& j, VerifyOtpResult& out) {
  return ReadRecord(j, "VerifyOtpResult",
                    [&](core::FieldReader& r) { r("token", out.Token)("role", out.Role); });
}

Status Decode(const core::Json& j, MyProfile& out) {
  return ReadRecord(j, "MyProfile", [&](core::FieldReader& r) {
    r("email", out.Email)("hadSubscription", out.HadSubscription);
  });
}

Status Decode(const core::Json& j, MyLocation& out) {
  return ReadRecord(j, "MyLocation", [&](core::FieldReader& r) {
    r("orderId", out.OrderID)("vpnUserId", out.VpnUserID)("countryCode", out.CountryCode)(
        "countryName", out.CountryName)("serverName", out.ServerName)("status", out.Status);
  });
}

Status Decode(const core::Json& j, MoveOptions& out) {
  return ReadRecord(j, "MoveOptions", [&](core::FieldReader& r) {
    r("currentCountryCode", out.CurrentCountryCode)("countries", out.Countries)("rateLimited",
                                                                                out.RateLimited);
  });
}

Status Decode(const core::Json& j, MoveResult& out) {
  return ReadRecord(j, "MoveResult", [&](core::FieldReader& r) {
    r("orderId", out.OrderID)("countryCode", out.CountryCode)(
        "previousCountryCode", out.PreviousCountryCode)("configRefetchRequired",
                                                        out.ConfigRefetchRequired);
  });
}

Status Decode(const core::Json& j, FirstConnectState& out) {
  return ReadRecord(j, "FirstConnectState",
                    [&](core::FieldReader& r) { r("eligible", out.Eligible)("live", out.Live); });
}

Status Decode(const core::Json& j, FirstConnectStartResult& out) {
  return ReadRecord(j, "FirstConnectStartResult",
                    [&](core::FieldReader& r) { r("status", out.Status); });
}

Status Decode(const core::Json& j, XrayConfigData& out) {
  auto st = ReadRecord(j, "XrayConfigData",
                       [&](core::FieldReader& r) { r("protocol", out.Protocol)("uri", out.URI); });
  // A null has no profile keys to read, so the status of the first pass is the answer. After a
  // failed first pass the profile is left untouched as well.
  if (!st || j.is_null()) return st;
  // This only reads the embedded profile; checking and completing it waits until Normalize is
  // called.
  return xray::FromJson(j, out.Profile);
}

Status Decode(const core::Json& j, ProfileConfig& out) {
  return ReadRecord(j, "ProfileConfig", [&](core::FieldReader& r) { r("config", out.Config); });
}

Status Decode(const core::Json& j, PasskeyRegistered& out) {
  return ReadRecord(j, "PasskeyRegistered",
                    [&](core::FieldReader& r) { r("verified", out.Verified); });
}

// The header does not declare this overload, so only this file can use it, for the payload of the
// decoder below.
Status Decode(const core::Json& j, ExitIPAnswer::Data& out) {
  return ReadRecord(j, "ExitIPAnswer.Data", [&](core::FieldReader& r) { r("ip", out.IP); });
}

// Both fields are optional, which lets ParseExitIP tell a missing "success" from an explicit
// false.
Status Decode(const core::Json& j, ExitIPAnswer& out) {
  return ReadRecord(j, "ExitIPAnswer",
                    [&](core::FieldReader& r) { r("success", out.Success)("data", out.Payload); });
}

}  // namespace quarn::api
