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
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

}  // namespace quarn::node
