#include "api/records.hpp"

namespace quarn::api {

namespace {

// Runs the field reads of one record, stopping at the first failure.
template <class... Reads>
Status Record(const core::Json& j, const char* name, Reads&&... reads) {
  auto is = RecordObject(j, name);
  if (!is) return Fail(is.error());
  if (!*is) return {};
  Status st;
  ((st = st ? reads() : st), ...);
  return st;
}

}  // namespace

core::Json ToJson(const FirstConnectStartBody& b) {
  core::Json j = core::Json::object();
  core::PutIfNotEmpty(j, "locale", b.Locale);
  core::PutIfNotEmpty(j, "storeRegion", b.StoreRegion);
  core::PutIfNotEmpty(j, "deviceId", b.DeviceID);
  return j;
}

Status Decode(const core::Json& j, VerifyOtpResult& out) {
  return Record(
      j, "VerifyOtpResult", [&] { return Field(j, "token", out.Token); },
      [&] { return Field(j, "role", out.Role); });
}

Status Decode(const core::Json& j, MyProfile& out) {
  return Record(
      j, "MyProfile", [&] { return Field(j, "email", out.Email); },
      [&] { return Field(j, "hadSubscription", out.HadSubscription); });
}

Status Decode(const core::Json& j, MyLocation& out) {
  return Record(
      j, "MyLocation", [&] { return Field(j, "orderId", out.OrderID); },
      [&] { return Field(j, "vpnUserId", out.VpnUserID); },
      [&] { return Field(j, "countryCode", out.CountryCode); },
      [&] { return Field(j, "countryName", out.CountryName); },
      [&] { return Field(j, "serverName", out.ServerName); },
      [&] { return Field(j, "status", out.Status); });
}

Status Decode(const core::Json& j, MoveOptions& out) {
  return Record(
      j, "MoveOptions", [&] { return Field(j, "currentCountryCode", out.CurrentCountryCode); },
      [&] { return Field(j, "countries", out.Countries); },
      [&] { return Field(j, "rateLimited", out.RateLimited); });
}

Status Decode(const core::Json& j, MoveResult& out) {
  return Record(
      j, "MoveResult", [&] { return Field(j, "orderId", out.OrderID); },
      [&] { return Field(j, "countryCode", out.CountryCode); },
      [&] { return Field(j, "previousCountryCode", out.PreviousCountryCode); },
      [&] { return Field(j, "configRefetchRequired", out.ConfigRefetchRequired); });
}

Status Decode(const core::Json& j, FirstConnectState& out) {
  return Record(
      j, "FirstConnectState", [&] { return Field(j, "eligible", out.Eligible); },
      [&] { return Field(j, "live", out.Live); });
}

Status Decode(const core::Json& j, FirstConnectStartResult& out) {
  return Record(j, "FirstConnectStartResult", [&] { return Field(j, "status", out.Status); });
}

Status Decode(const core::Json& j, XrayConfigData& out) {
  return Record(
      j, "XrayConfigData", [&] { return Field(j, "protocol", out.Protocol); },
      [&] { return Field(j, "uri", out.URI); }, [&] { return xray::FromJson(j, out.Profile); });
}

Status Decode(const core::Json& j, ProfileInUse& out) {
  return Record(
      j, "ProfileInUse", [&] { return Field(j, "inUseElsewhere", out.InUseElsewhere); },
      [&] { return Field(j, "canSeparate", out.CanSeparate); },
      [&] { return Field(j, "canDisconnectOther", out.CanDisconnectOther); });
}

Status Decode(const core::Json& j, ProfileConfig& out) {
  return Record(j, "ProfileConfig", [&] { return Field(j, "config", out.Config); });
}

Status Decode(const core::Json& j, PasskeyRegistered& out) {
  return Record(j, "PasskeyRegistered", [&] { return Field(j, "verified", out.Verified); });
}

Status Decode(const core::Json& j, ExitIPAnswer::Data& out) {
  return Record(j, "ExitIPAnswer.Data", [&] { return Field(j, "ip", out.IP); });
}

Status Decode(const core::Json& j, std::optional<ExitIPAnswer::Data>& out) {
  if (j.is_null()) return {};
  ExitIPAnswer::Data d;
  if (auto st = Decode(j, d); !st) return st;
  out = std::move(d);
  return {};
}

Status Decode(const core::Json& j, ExitIPAnswer& out) {
  return Record(
      j, "ExitIPAnswer", [&] { return Field(j, "success", out.Success); },
      [&] { return Field(j, "data", out.Payload); });
}

}  // namespace quarn::api
