#pragma once
// Facts read out of a WireGuard-style configuration text without parsing it fully, and
// the labels of saved profiles. Pure functions; any text (up to the 64 KB file limit) is
// accepted, whatever its bytes.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::tunnels {

// The text has "[Interface]" and "[Peer]" (exact case, anywhere) and a PrivateKey line.
bool IsValid(std::string_view text);
// The label given by a "# Name = ..." comment in the comment block at the head of the
// text, or empty.
std::string Label(std::string_view text);
// The value of the first PrivateKey line (key in exact case), trimmed; or empty.
std::string PrivateKeyValue(std::string_view text);
// The value of the first Endpoint line (key in any case), trimmed; or empty.
std::string EndpointHostPort(std::string_view text);
// The host part of EndpointHostPort: up to its last ":" unless that colon is the first
// character or the value holds a "]"; otherwise the whole value.
std::string EndpointHost(std::string_view text);
// A home profile: a home node id, an endpoint host beginning with "home-", or an entry
// of the first Address line beginning with "10.99.77.".
bool IsHome(std::string_view text, std::string_view home_node_id);
// Whether some line is a PreUp, PostUp, PreDown or PostDown line as the tunnel start
// script reads it, in any section.
bool HasScriptHook(std::string_view text);
// Trimmed, cut to 40 code points (an invalid byte counts as one and becomes U+FFFD),
// trimmed again.
std::string NormalizeLabel(std::string_view text);
// A label made from a file name: its last path element without ".quarn" or ".conf" and
// a leading "quarn_", with "_", "-" and white space turned into single blanks.
std::string LabelFromFileName(std::string_view path);
// The normalised name, else the label of the file name, else what `fallback` returns.
std::string ImportLabel(std::string_view name, std::string_view file_name,
                        const std::function<std::string()>& fallback);

// Every value of a "Key = value" line, in order of appearance, as one scan over the
// whole text finds them (a line may continue on the next line when the value is empty).
// The key is matched in any letter case; values are trimmed and may be empty.
std::vector<std::string> KeyValues(std::string_view text, std::string_view key);
// The text with each value that KeyValues finds and `replace` gives a new text for
// replaced by that text; every other byte stays as it was.
std::string ReplaceKeyValues(
    std::string_view text, std::string_view key,
    const std::function<std::optional<std::string>(std::string_view value)>& replace);

}  // namespace quarn::tunnels
