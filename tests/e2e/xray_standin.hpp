#pragma once
// The stand-in Xray server of the end-to-end tests, in the server namespace, and the
// client profile that reaches it. The server sends its clients' packets on through the
// harness's TUN of the server's side, which the server namespace forwards to the
// internet namespace.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/files.hpp"
#include "e2e/harness.hpp"
#include "kit/kit.hpp"
#include "xray/profile.hpp"

namespace quarn::e2e {

inline constexpr int kXrayPort = 8443;
inline constexpr const char* kXrayUUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
inline constexpr const char* kXrayServerName = "www.example.com";
inline constexpr const char* kXrayShortID = "ab12";

// Starts the stand-in on `listen`:8443 with its configuration in `dir`; its pid, or -1
// when it did not answer within a minute.
inline pid_t StartXrayServer(const std::string& listen, const std::string& dir) {
  using namespace std::chrono_literals;
  std::string config = fmt::format(
      R"({{"inbounds":[{{"listen":"{}","port":{},"protocol":"vless",)"
      R"("settings":{{"clients":[{{"id":"{}","flow":"xtls-rprx-vision"}}],"decryption":"none"}},)"
      R"("streamSettings":{{"network":"tcp","security":"reality","realitySettings":)"
      R"({{"serverNames":["{}"],"shortIds":["{}"]}}}}}}],"outbounds":[{{"protocol":"freedom"}}]}})",
      listen, kXrayPort, kXrayUUID, kXrayServerName, kXrayShortID);
  std::string path = dir + "/xray-server.json";
  if (!core::WriteFileMode(path, config, 0600)) return -1;
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string xray = Get().standins + "/xray";
    std::string tun = "XRAY_STANDIN_TUN=" + Get().xrayServerTun;
    ::execlp("ip", "ip", "netns", "exec", Get().serverNs.c_str(), "env", tun.c_str(), xray.c_str(),
             "run", "-config", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (!testkit::Eventually([&] { return TcpRead(listen, kXrayPort, 200ms).has_value(); }, 60s)) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// The profile of the stand-in on `address`; its DNS is the harness's dnsmasq unless
// `dns` names others.
inline xray::Profile XrayStandinProfile(const std::string& address,
                                        std::vector<std::string> dns = {}) {
  xray::Profile p;
  p.Address = address;
  p.Port = kXrayPort;
  p.UUID = kXrayUUID;
  p.PublicKey = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE";
  p.ShortID = kXrayShortID;
  p.ServerName = kXrayServerName;
  p.DNS = dns.empty() ? std::vector<std::string>{Get().serverTunnel} : std::move(dns);
  return p;
}

}  // namespace quarn::e2e
