#include "node/state.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "node/hooks.hpp"

namespace quarn::node {

namespace {

struct StateRecord {
  std::string nodeId, nodeSecret, privateKey, publicKey, name, apiBaseUrl;
  int64_t listenPort = 0;
  ~StateRecord() {
    core::WipeString(nodeSecret);
    core::WipeString(privateKey);
  }
};

Status Decode(const core::Json& j, StateRecord& out) {
  return core::ReadRecord(j, "State", [&](core::FieldReader& r) {
    r("nodeId", out.nodeId)("nodeSecret", out.nodeSecret)("privateKey", out.privateKey)(
        "publicKey", out.publicKey)("name", out.name)("listenPort", out.listenPort)("apiBaseUrl",
                                                                                    out.apiBaseUrl);
  });
}

}  // namespace

Status privateFolder(const std::string& dir) {
  if (auto made = core::MkdirAll(dir, 0700); !made) return made;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Failf("unsafe folder {}: not a folder", dir);
  }
  if (st.st_uid != ::geteuid()) return Failf("unsafe folder {}: owned by uid {}", dir, st.st_uid);
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return Failf("chmod {}: cannot make it owner-only", dir);
  }
  return {};
}

std::string EncodeState(const State& st) {
  core::Json j = core::Json::object();
  j["nodeId"] = st.NodeID;
  j["nodeSecret"] = st.NodeSecret.Reveal();
  j["privateKey"] = st.PrivateKey.Reveal();
  j["publicKey"] = st.PublicKey;
  core::PutIfNotEmpty(j, "name", st.Name);
  j["listenPort"] = st.ListenPort;
  core::PutIfNotEmpty(j, "apiBaseUrl", st.APIBaseURL);
  return core::DumpJson(j, true);
}

Result<State> DecodeState(std::string_view text) {
  // The parser's own message quotes what it last read, which may be a piece of the
  // secret or the key: only that the file does not parse is told.
  if (!core::ParseJson(text)) return Fail(Error("state file: invalid JSON"));
  auto rec = core::DecodeText<StateRecord>(text, core::JsonText::kWhole);
  if (!rec) return Fail(rec.error());
  if (rec->nodeId.empty() || rec->nodeSecret.empty() || rec->privateKey.empty()) {
    return Fail(Error("state file incomplete"));
  }
  State st;
  st.NodeID = rec->nodeId;
  st.NodeSecret = core::Secret(rec->nodeSecret);
  st.PrivateKey = core::Secret(rec->privateKey);
  st.PublicKey = rec->publicKey;
  st.Name = rec->name;
  st.ListenPort = rec->listenPort == 0 ? kDefaultListenPort : rec->listenPort;
  st.APIBaseURL = rec->apiBaseUrl;
  return st;
}

Status saveState(const State& st) {
  const std::string path = GetHooks().paths.StateFile();
  if (auto dir = privateFolder(core::DirName(path)); !dir) return dir;
  std::string text = EncodeState(st);
  auto written = core::AtomicReplace(path, text, 0600);
  core::WipeString(text);
  return written;
}

Result<State> loadState() {
  auto text = core::ReadFile(GetHooks().paths.StateFile());
  if (!text) return Fail(text.error());
  auto st = DecodeState(*text);
  core::WipeString(*text);
  return st;
}

std::string RevokedStateFile() { return GetHooks().paths.StateFile() + ".revoked"; }

Status setStateAside() {
  const std::string path = GetHooks().paths.StateFile();
  const std::string aside = RevokedStateFile();
  if (std::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
    return Failf("keep {} as {}: {}", path, aside, std::strerror(errno));
  }
  return {};
}

namespace {

bool plainID(std::string_view id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string nodeDeviceID() {
  // Requests that start together must not each make and send their own first id.
  static std::mutex mu;
  std::scoped_lock lock(mu);
  const std::string dir = GetHooks().paths.etc_dir;
  const std::string path = core::JoinPath(dir, "device-id");
  if (auto text = core::ReadFile(path)) {
    std::string id(core::TrimSpace(*text));
    if (plainID(id)) return id;
  }
  std::string id = core::HexEncode(core::RandomBytes(16));
  if (!plainID(id) || !privateFolder(dir) || !core::AtomicReplace(path, id + "\n", 0600)) {
    return "";
  }
  return id;
}

}  // namespace quarn::node
