#pragma once
// Asks the download site for the description of the newest release and tells whether it
// is newer than the running program. Every failure looks like an up-to-date program.
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"

namespace quarn::update {

// The release description ("linux/latest.json").
struct Info {
  std::string Version;   // "version": dotted numbers, optionally led by "v" or "V"
  std::string URL;       // "url": the HTTPS page or file to download it from
  std::string URLArm64;  // "urlArm64": read, not used
  bool operator==(const Info&) const = default;
};

// Where the description lives: the download site followed by "linux/latest.json".
std::string DescriptionURL();

// GETs `url` within `ctx` (and the shared client's 8-second limit, redirects followed) and
// returns the offered release when it is newer than `running`; nullopt on any failure, a
// status other than 200, an unusable description or a release that is not newer. Blocks;
// run it on a background task. Thread-safe.
std::optional<Info> Check(const Context& ctx, const std::string& url, std::string_view running);

// 1 when version a is newer than b, -1 when older, 0 when equal. Leading "v"/"V" are
// dropped; parts are split at "."; a missing part or one that is not a decimal integer
// counts as 0.
int compare(std::string_view a, std::string_view b);

// Decodes a description: a JSON object (keys matched without regard to case, the last of
// equal keys winning, others ignored) with non-empty "version" and "url", the url an
// "https://" address. nullopt otherwise.
std::optional<Info> parseInfo(std::string_view body);

// Whether an answer from `answered` may stand for a request to `requested`: a redirect
// must not lead from HTTPS to plain HTTP.
bool keepsHttps(std::string_view requested, std::string_view answered);

}  // namespace quarn::update
