// The one executable: the Home node when the first argument is "node", else the
// desktop client, whose GTK application lives in a module of its own that only desktop
// mode opens: the node maps no toolkit.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/desktop.hpp"
#include "build_config.hpp"
#include "core/threads.hpp"
#include "node/node.hpp"

namespace {

// The module beside the executable as installed: found from the program's own path, so a
// build folder's program opens the build's module.
std::string desktopModule() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return quarn::build::kDesktopModule;
  return (self.parent_path() / quarn::build::kDesktopModule).lexically_normal().string();
}

[[noreturn]] void desktopMissing(const std::string& why) {
  std::fprintf(stderr,
               "quarn: the desktop client is not installed (%s): install the package \"%s\" "
               "for the window; the Home node runs without it (sudo quarn node)\n",
               why.c_str(), quarn::app::kDesktopPackage);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing may run before this test: node mode reads its own settings and never
  // touches GTK.
  if (argc > 1 && std::string_view(argv[1]) == "node") {
    // The node's tasks have this long to end before the process does without them.
    constexpr auto kNodeEndLimit = std::chrono::seconds(5);
    quarn::core::EndProcess(quarn::node::Main(std::vector<std::string>(argv + 2, argv + argc)),
                            kNodeEndLimit);
  }

  const std::string path = desktopModule();
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    desktopMissing(why != nullptr ? why : path);
  }
  auto* entry = reinterpret_cast<int (*)(int, char**)>(::dlsym(module, quarn::app::kDesktopEntry));
  if (entry == nullptr) desktopMissing(path + ": no entry " + quarn::app::kDesktopEntry);
  return entry(argc, argv);
}
