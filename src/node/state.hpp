#pragma once
// The paired node's record, kept in the state file of the node's folder (0600 in a 0700
// folder, replaced atomically).
#include <cstdint>
#include <string>

#include "core/crypto.hpp"
#include "core/error.hpp"

namespace quarn::node {

inline constexpr int64_t kDefaultListenPort = 51820;

struct State {
  std::string NodeID;
  core::Secret NodeSecret;
  core::Secret PrivateKey;
  std::string PublicKey;
  std::string Name;
  int64_t ListenPort = kDefaultListenPort;
  std::string APIBaseURL;
};

// The file's text: two-space indented JSON in a fixed key order, no final newline.
std::string EncodeState(const State& st);
Result<State> DecodeState(std::string_view text);

Status saveState(const State& st);
// One of the node's folders, made owner-only; an existing one that is ours is narrowed
// to 0700.
Status privateFolder(const std::string& dir);
// "state file incomplete" without node id, secret or private key; port 0 reads as 51820.
// Read through readNodeFile.
Result<State> loadState();

// Reads a file of the node's folder as root left it: the folder a real folder (not a link)
// of root's that group and others cannot write, the file a regular file of root's, opened
// without following a link and checked on the opened file. A file group or others may read
// or write is narrowed to 0600, and that is logged. A refusal matches kUnsafeFile and names
// the file and the fix; a missing file or folder matches kNotFound.
Result<std::string> readNodeFile(const std::string& path);
// Whether the state could be saved, before a pairing code is spent on it: the state's
// folder made (0700) or as readNodeFile wants it, and a test file written in it.
Status checkStateWritable();
// Says a refusal of readNodeFile on standard error and returns true; false for any other
// error, which the caller tells in its own words.
bool saidUnsafe(const Error& e);
// The state file of a revoked node, kept beside the state file's place.
std::string RevokedStateFile();
// Renames the state file to RevokedStateFile (replacing an older one), so the node reads
// as not paired and can be set up again; a missing state file is no error.
Status setStateAside();

// This machine's device id for the service's requests: 32 hex digits kept in the node's
// folder (0600), made on first use; "" when it can be neither read nor stored.
std::string nodeDeviceID();

}  // namespace quarn::node
