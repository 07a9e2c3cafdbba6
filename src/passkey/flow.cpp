/*
 * Runs a ceremony as one blocking sequence: fetch the options, start the loopback server, open the
 * page, wait for the credential, check it and pass it to the service. A step that fails returns
 * its error at once, so a credential that does not match the request never reaches Verify.
 */
#include "passkey/flow.hpp"

#include "passkey/clientdata.hpp"
#include "passkey/hooks.hpp"
#include "passkey/server.hpp"

namespace quarn::passkey {

Result<std::string> LoginAPI::Options(const Context& ctx) const {
  return client_.PasskeyLoginOptions(ctx);
}

Result<std::string> LoginAPI::Verify(const Context& ctx, std::string_view credential) const {
  auto r = client_.PasskeyLoginVerify(ctx, credential);
  if (!r) return Fail(r.error());
  return r->Token;
}

Result<std::string> RegisterAPI::Options(const Context& ctx) const {
  return client_.PasskeyRegisterOptions(ctx);
}

Result<std::string> RegisterAPI::Verify(const Context& ctx, std::string_view credential) const {
  if (auto st = client_.PasskeyRegisterVerify(ctx, credential, "Linux"); !st) {
    return Fail(st.error());
  }
  // Saving a passkey yields no token, so success is an empty string.
  return std::string();
}

Result<std::string> Flow::Run(const Context& ctx) const {
  if (!API) return Fail(Error("passkey: no service API"));
  auto options = API->Options(ctx);
  if (!options) return Fail(options.error());
  // The server closes itself when `srv` goes out of scope, whichever way Run ends.
  auto srv = Start(*options, Origins, Timeout);
  if (!srv) return Fail(srv.error());
  const std::string url = srv->PageURL(ClientBase, Mode, Lang);
  if (auto st = Open ? Open(url) : OpenPage(url); !st) return Fail(st.error());
  if (OnCode) OnCode(VerificationCode(srv->State()));
  auto credential = srv->Wait(ctx);
  if (!credential) return Fail(credential.error());
  // Compared with the same options text the page was given, so an answer to another challenge
  // stops here.
  if (auto st = CheckClientData(Mode, *options, *credential, Origins); !st) {
    return Fail(st.error());
  }
  return API->Verify(ctx, *credential);
}

}  // namespace quarn::passkey
