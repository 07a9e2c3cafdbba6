#pragma once
// The exit address's reading. No GTK here: the window's rules read it.
#include <string>

namespace quarn::ui {

// The measured exit address of the running tunnel and the text it was measured for.
struct ExitIPReading {
  std::string conf;
  std::string ip;
};

}  // namespace quarn::ui
