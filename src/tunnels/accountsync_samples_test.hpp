/*
 * Builds profiles, server entries and fetch answers from one table of configuration texts, and
 * turns profile lists back into short strings, so a test can state its input and its expected
 * result in the same few letters. imp, acct and loc make the input, FakeFetch plays the service,
 * and describe reads the outcome through nameOf, which looks each text up in that same table. A
 * text that differs from its table entry by a single byte shows as "?" and fails the comparison.
 */
#pragma once
// Sample profiles and a compact description of profile lists, for the account sync tests.
#include <map>
#include <string>
#include <vector>

#include "tunnels/accountsync.hpp"
#include "tunnels/store_access_test.hpp"

namespace quarn::tunnels::sync_samples {

// Configuration texts by short name; the first letter is the private key.
inline const std::map<std::string, std::string>& confs() {
  static const std::map<std::string, std::string> m = [] {
    std::map<std::string, std::string> out;
    for (std::string name : {"A1", "A2", "A3", "A4", "B1", "B2", "C1", "N1"}) {
      // Names with the same first letter share a key, so A1 and A2 differ only in their endpoint.
      // N1 gets no PrivateKey line at all.
      std::string key =
          name.substr(0, 1) == "N" ? "" : "PrivateKey = key" + name.substr(0, 1) + "==\n";
      out[name] = "[Interface]\n" + key + "Address = 10.66.0.2/32\n\n[Peer]\nEndpoint = " + name +
                  ".example:51820\n";
    }
    // H1 would pass IsValid, since it is B1 with one more line; the hook is the one reason to
    // refuse it.
    out["H1"] = out["B1"] + "PostUp = touch /tmp/owned\n";
    // Answers that are no configuration at all.
    out["W1"] = "<!DOCTYPE html>\n<html><body><h1>502 Bad Gateway</h1></body></html>\n";
    out["J1"] = R"({"success":false})";
    return out;
  }();
  return m;
}
// at throws for a name that is not in the table, so a mistyped name cannot pass as an empty text.
inline const std::string& conf(const std::string& name) { return confs().at(name); }
inline std::string nameOf(const std::string& text) {
  for (const auto& [n, t] : confs()) {
    if (t == text) return n;
  }
  return "?";
}

inline SavedTunnel imp(const std::string& id, const std::string& c,
                       const std::string& label = "Mine", bool renamed = false,
                       std::vector<std::string> known = {}) {
  SavedTunnel t = testing_support::Imported(id, conf(c), label);
  t.Renamed = renamed;
  for (auto& k : known) t.KnownConfs.push_back(conf(k));
  return t;
}

// The default country code is lower case while loc uses upper case, so the default pair relies on
// codes being compared without regard to case.
inline SavedTunnel acct(const std::string& vpn, const std::string& c, const std::string& label,
                        std::vector<SavedTunnel> replaced = {}, std::vector<std::string> known = {},
                        const std::string& country = "de", const std::string& order = "o1") {
  SavedTunnel t = testing_support::Account(vpn, conf(c));
  t.Label = label;
  t.ReplacedImports = std::move(replaced);
  for (auto& k : known) t.KnownConfs.push_back(conf(k));
  t.CountryCode = country;
  t.OrderID = order;
  return t;
}

inline AccountLocation loc(const std::string& vpn, const std::string& country_name = "Germany",
                           const std::string& code = "DE", const std::string& status = "active",
                           const std::string& order = "o1") {
  // The values follow the member order of AccountLocation, which is not the order of the
  // parameters.
  return {order, vpn, code, country_name, "srv-" + vpn, status};
}

// One line per profile: id, label (with * when renamed), source, conf, earlier confs and the
// replaced imports (recursively).
inline std::string describe(const SavedTunnel& t) {
  std::string s =
      t.ID + " '" + t.Label + "'" + (t.Renamed ? "*" : "") + " " + t.Source + " " + nameOf(t.Conf);
  if (!t.KnownConfs.empty()) {
    s += " known=";
    for (size_t i = 0; i < t.KnownConfs.size(); ++i) s += (i ? "," : "") + nameOf(t.KnownConfs[i]);
  }
  if (!t.ReplacedImports.empty()) {
    s += " replaced=[";
    for (size_t i = 0; i < t.ReplacedImports.size(); ++i) {
      s += (i ? "; " : "") + describe(t.ReplacedImports[i]);
    }
    s += "]";
  }
  return s;
}
inline std::vector<std::string> describe(const std::vector<SavedTunnel>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(describe(t));
  return out;
}

// A fetch answering from a table (absent: a failure), counting calls.
struct FakeFetch {
  std::map<std::string, std::string> texts;
  std::vector<std::string> calls;
  AccountFetch fn() {
    // The function holds a pointer to this object, so the FakeFetch must outlive it and stay where
    // it is.
    return [this](const std::string& vpn) -> Result<std::string> {
      // Recorded before the lookup, so that failed fetches count as calls too.
      calls.push_back(vpn);
      auto it = texts.find(vpn);
      if (it == texts.end()) return Failf("fetch {}: 502", vpn);
      return it->second;
    };
  }
};

}  // namespace quarn::tunnels::sync_samples
