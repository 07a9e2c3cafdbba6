// The Home node's systemd unit: the text `quarn node enable` writes and the package installs.
#include <string>

#include "node/node.hpp"

namespace quarn::node {

std::string UnitText(const std::string& executable) {
  return "[Unit]\n"
         "Description=Quarn Home node\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         executable +
         " node run\n"
         "Restart=always\n"
         "RestartSec=5\n"
         "RestartPreventExitStatus=" +
         std::to_string(kRevokedExit) +
         "\n"
         // A stop signals the node alone: it takes its tunnel and rules down while the
         // userspace WireGuard still carries the interface; systemd ends what is left after.
         "KillMode=mixed\n"
         // The node parses the service's answers, relay frames and the LAN's UPnP as root:
         // it keeps only what its tunnel needs. It writes its own folders, wireguard-go's
         // sockets, the legacy iptables lock and ufw's rules where ufw is the firewall;
         // wg-quick's PostUp lines write the forwarding switches under /proc/sys/net.
         "UMask=0077\n"
         "ConfigurationDirectory=quarn\n"
         "ConfigurationDirectoryMode=0700\n"
         // /run/wireguard is shared with any other userspace WireGuard: never removed.
         "RuntimeDirectory=quarn wireguard\n"
         "RuntimeDirectoryMode=0700\n"
         "RuntimeDirectoryPreserve=yes\n"
         "ProtectSystem=strict\n"
         "ReadWritePaths=/etc/quarn /run/quarn /run/wireguard -/run/xtables.lock -/etc/ufw\n"
         "ProtectHome=yes\n"
         "PrivateTmp=yes\n"
         "NoNewPrivileges=yes\n"
         // Interfaces, routes and firewall rules; the legacy iptables' raw socket.
         "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectClock=yes\n"
         "LockPersonality=yes\n"
         "SystemCallArchitectures=native\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

}  // namespace quarn::node
