#include "node/relay.hpp"

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace quarn::node {

void relayRunner::apply(const std::optional<api::HomeNodeReach>&) {}

std::optional<api::HomeNodeRelayStatus> relayRunner::status() const { return std::nullopt; }

void relayRunner::stop(const std::string&) {}

Result<core::Secret> loadRelayKey(const std::string& path) {
  if (auto text = core::ReadFile(path)) {
    auto seed = core::Base64Decode(core::TrimSpace(*text));
    core::WipeString(*text);
    if (seed && seed->size() == 32) return core::Secret(std::move(*seed));
  }
  // Missing or unusable: a new key takes its place.
  if (auto dir = core::MkdirAll(core::DirName(path), 0700); !dir) return Fail(dir.error());
  core::Secret seed(core::RandomBytes(32));
  std::string text = core::Base64Encode(seed.Reveal()) + "\n";
  auto written = core::WriteExclusive(path, text, 0600);
  core::WipeString(text);
  if (!written) return Fail(written.error());
  return seed;
}

}  // namespace quarn::node
