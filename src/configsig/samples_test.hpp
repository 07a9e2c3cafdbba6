/*
 * Builds unsigned profile and card texts around two fixed key pairs, with the line under test
 * passed in by the caller. Both texts end in one LF, which their canonical bodies lack, so
 * comparisons have to add it.
 */
#pragma once
// Sample texts shared by the configsig tests.
#include <string>

namespace quarn::configsig::samples {

// A device key pair (private, public), checked against `wg pubkey`.
inline const std::string kPriv1 = "oDIiVMa5e90QyvtoAj4P8nDuFRu6hYIZSHNBbHuUFms=";
inline const std::string kPub1 = "0jziIS97NBuaTyMU71+iFYt7nILpJJRmr/BwGfBRIyc=";
// The public half of this second pair is the peer's key in both texts.
inline const std::string kPriv2 = "QPtDcaXXW+WBgpKZbAwdXlad7fnpDM9Cd9W6rl4OUnw=";
inline const std::string kPub2 = "bAazWjG1FpkFwMSaTqLdfb04hp7n8HDELeRk6tkdyzM=";

// The key line comes without LF, which is added here; CardText below expects card lines that bring
// their own.
inline std::string Profile(const std::string& key_line = "PrivateKey = " + kPriv1) {
  return "[Interface]\n" + key_line +
         "\n"
         "Address = 10.66.0.2/32\n"
         "DNS = 10.66.0.1\n"
         "\n"
         "[Peer]\n"
         "PublicKey = " +
         kPub2 +
         "\n"
         "Endpoint = 198.51.100.7:51820\n"
         "AllowedIPs = 0.0.0.0/0\n";
}

// `s` with every `from` replaced by `to`.
inline std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so replacing "a" with "aa" ends. `from` must not
  // be empty, since an empty string is found at every position.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Must equal the activation value in CardText's default lines, which the card tests compare with
// it.
inline const std::string kActivation = "act_abcdefghijklmnopqrstuvwxyz";

inline std::string CardText(const std::string& card_lines =
                                "# quarn-card: v1\n"
                                "# quarn-activation: act_abcdefghijklmnopqrstuvwxyz\n"
                                "# quarn-card-expires: 2026-03-01T10:00:00Z\n"
                                "# quarn-portal: 10.66.0.1:8080\n") {
  return "[Interface]\nPrivateKey = " + kPriv1 + "\nAddress = 10.66.0.2/32\n" + card_lines +
         "\n[Peer]\nPublicKey = " + kPub2 + "\nEndpoint = 198.51.100.7:51820\n";
}

}  // namespace quarn::configsig::samples
