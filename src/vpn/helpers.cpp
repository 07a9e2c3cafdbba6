/*
 * Turns a request to run a program as root into one pkexec command through the `System` record,
 * and refuses before anything starts when pkexec or a program given by name yields no path.
 */
#include "vpn/helpers.hpp"

#include <fmt/format.h>

#include "vpn/errors.hpp"

namespace quarn::vpn {

Error programMissing(const std::string& name) {
  if (name == "awg-quick") return Error(kEngineMissing);
  return Error(fmt::format("{} not found", name));
}

Status RunPrivileged(const System& s, const std::string& program, const Argv& args,
                     const std::optional<std::string>& input) {
  std::string pkexec = s.systemProgram(kPkexec);
  if (pkexec.empty()) return Fail(programMissing(kPkexec));
  std::string path = program.starts_with('/') ? program : s.systemProgram(program);
  if (path.empty()) return Fail(programMissing(program));
  // Pkexec gets the full path as its first word.
  Argv argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  return s.runCommand(pkexec, argv, input);
}

}  // namespace quarn::vpn
