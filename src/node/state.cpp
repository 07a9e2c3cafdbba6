/*
 * Keeps the node's identity record and device id on disk as files that only the running user
 * should own. Loading opens the folder, checks it, opens the file relative to that descriptor,
 * checks it again, then reads and decodes the JSON. Saving goes the other way: the folder is made
 * private, the record is encoded, and the file is replaced atomically. Refusals that need an
 * operator carry kUnsafeFile and a command to run, while a missing file carries kNotFound, so
 * callers can tell the two apart. Buffers holding encoded secrets are wiped after use.
 */
#include "node/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "node/errors.hpp"
#include "node/hooks.hpp"
#include "node/output.hpp"

namespace quarn::node {

namespace {

// Plain strings for the JSON reader to fill, kept apart from State so that the destructor wipes
// both secrets on every way out of DecodeState, including its error returns.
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

// Takes the error number as an argument because errno may be overwritten by calls made before the
// message is built.
std::string why(int e) { return core::AsciiLower(std::strerror(e)); }

Error unsafe(const std::string& what, std::string_view reason, const std::string& fix) {
  return Error(fmt::format("unsafe {}: {} (fix: {})", what, reason, fix), kUnsafeFile);
}

std::string folderFix(const std::string& dir) {
  return fmt::format("chown root:root {0} && chmod 700 {0}", dir);
}

// Another user's file may say anything: root takes it only from one who made it.
std::string othersFileFix(const std::string& path) {
  return fmt::format(
      "rm {0} and pair again, or chown root:root {0} && chmod 600 {0} if you made it", path);
}

// The node's folder, opened without following a link and checked on the opened folder,
// so nothing can be swapped in between the check and the reads.
Result<int> openNodeFolder(const std::string& dir) {
  // On success the caller owns the returned descriptor and must close it.
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return Fail(Error(fmt::format("open {}: {}", dir, why(e)), kNotFound));
    // The link test comes before the ENOTDIR one because opening a link with O_DIRECTORY and
    // O_NOFOLLOW can itself report ENOTDIR, which would give the operator the wrong reason. The
    // saved errno also survives this lstat.
    struct stat ls {};
    const bool seen = ::lstat(dir.c_str(), &ls) == 0;
    if (seen && S_ISLNK(ls.st_mode)) {
      return Fail(unsafe(dir, "a symbolic link",
                         fmt::format("rm {0} && mkdir -m 700 {0}, then pair again", dir)));
    }
    if (e == ENOTDIR) {
      return Fail(unsafe(dir, "not a folder",
                         fmt::format("rm {0} && mkdir -m 700 {0}, then pair again", dir)));
    }
    // Root without its override of modes cannot even open another user's folder.
    if ((e == EACCES || e == EPERM) && seen && ls.st_uid != ::geteuid()) {
      return Fail(unsafe(dir, fmt::format("owned by uid {}, not root", ls.st_uid), folderFix(dir)));
    }
    return Failf("open {}: {}", dir, why(e));
  }
  // Closes the descriptor on each failed check below; release() at the end hands it over instead.
  core::Fd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failf("stat {}: {}", dir, why(errno));
  // Only root runs the node, so root is who we are.
  if (st.st_uid != ::geteuid()) {
    return Fail(unsafe(dir, fmt::format("owned by uid {}, not root", st.st_uid), folderFix(dir)));
  }
  // Only write bits are refused, since write access to a folder lets others replace its entries.
  // Mode 0755 passes (0755 & 022 is 0), while 0775 leaves 020 and is refused.
  if ((st.st_mode & 022) != 0) {
    return Fail(
        unsafe(dir, fmt::format("mode {:04o} lets group or others write in it", st.st_mode & 07777),
               folderFix(dir)));
  }
  return held.release();
}

}  // namespace

// Returns the whole file as text, or an error. Both callers use it for files that sit directly in
// the node's folder. A mode that is too wide is repaired here, but a wrong owner, type or link
// count is refused.
Result<std::string> readNodeFile(const std::string& path) {
  const std::string dir = core::DirName(path);
  auto opened = openNodeFolder(dir);
  if (!opened) return Fail(opened.error());
  core::Fd folder(*opened);
  const std::string name = core::BaseName(path);
  int raw;
  // O_NONBLOCK: a planted FIFO must not hang the open.
  do {
    // The name is resolved inside the folder already checked, so renaming or replacing the
    // folder's path meanwhile has no effect on which file is opened.
    raw = ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    const int e = errno;
    if (e == ENOENT) return Fail(Error(fmt::format("open {}: {}", path, why(e)), kNotFound));
    if (e == ELOOP) {
      return Fail(unsafe(path, "a symbolic link",
                         fmt::format("rm {} and pair again, or put root's own file there", path)));
    }
    // Permission errors get the more useful ownership message only if the entry really belongs to
    // someone else; otherwise the plain error is reported.
    struct stat ls {};
    if ((e == EACCES || e == EPERM) &&
        ::fstatat(folder.get(), name.c_str(), &ls, AT_SYMLINK_NOFOLLOW) == 0 &&
        ls.st_uid != ::geteuid()) {
      return Fail(
          unsafe(path, fmt::format("owned by uid {}, not root", ls.st_uid), othersFileFix(path)));
    }
    return Failf("open {}: {}", path, why(e));
  }
  core::Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Failf("stat {}: {}", path, why(errno));
  // A FIFO or device gets past the non-blocking open and is stopped here, before any read.
  if (!S_ISREG(st.st_mode)) {
    return Fail(unsafe(path, "not a regular file", fmt::format("rm {} and pair again", path)));
  }
  if (st.st_uid != ::geteuid()) {
    return Fail(
        unsafe(path, fmt::format("owned by uid {}, not root", st.st_uid), othersFileFix(path)));
  }
  // A second name may be any file of root's (/etc/shadow): its mode is not ours to change,
  // and what it holds is not the node's.
  if (st.st_nlink != 1) {
    return Fail(unsafe(path, fmt::format("{} names (a hard link)", st.st_nlink),
                       fmt::format("rm {} and pair again, or put root's own file there", path)));
  }
  // This must stay after the owner and link checks, because fchmod changes the file itself under
  // whatever names it has. For example 0644 & 077 is 044, so the file is narrowed to 0600.
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd.get(), 0600) != 0) {
      return Fail(unsafe(path, fmt::format("mode {:04o}", st.st_mode & 07777),
                         fmt::format("chmod 600 {}", path)));
    }
    err("{}: mode {:04o} narrowed to 0600\n", path, st.st_mode & 07777);
  }
  // Sized from the opened file, so no piece of a secret is left in a buffer of ours.
  std::string text(static_cast<size_t>(std::max<off_t>(st.st_size, 0)), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      core::WipeString(text);
      return Failf("read {}: {}", path, why(e));
    }
    // The file became shorter after fstat. The resize below drops the unread zero bytes, so the
    // caller sees only what was read.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

// Tries a real create, write and fsync in the state folder, so that a full or read-only disk shows
// up without touching the state file. The folder is created if missing, but an existing one with a
// bad owner or mode is reported, not repaired.
Status checkStateWritable() {
  const std::string dir = core::DirName(GetHooks().paths.StateFile());
  if (auto made = core::MkdirAll(dir, 0700); !made) return made;
  auto opened = openNodeFolder(dir);
  if (!opened) return Fail(opened.error());
  core::Fd folder(*opened);
  // What a save writes, in size, without its secrets.
  const std::string probe(1024, '\n');
  const char* name = ".home-node.json.write-check";
  (void)::unlinkat(folder.get(), name, 0);
  // O_EXCL fails if the name exists, which is why a probe left by an interrupted run is unlinked
  // first.
  core::Fd fd(
      ::openat(folder.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Failf("cannot write in {}: {}", dir, why(errno));
  size_t done = 0;
  int failed = 0;
  while (done < probe.size() && failed == 0) {
    ssize_t n = ::write(fd.get(), probe.data() + done, probe.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO stands in for it and the loop cannot spin
    // forever.
    if (n <= 0)
      failed = n < 0 ? errno : EIO;
    else
      done += static_cast<size_t>(n);
  }
  // Some file systems report lack of space only when data is flushed. The result is kept in failed
  // because the unlink that follows may change errno.
  if (failed == 0 && ::fsync(fd.get()) != 0) failed = errno;
  (void)::unlinkat(folder.get(), name, 0);
  if (failed != 0) return Failf("cannot write in {}: {}", dir, why(failed));
  return {};
}

// Prints the error only when it is an unsafe-file refusal and returns whether it did, so a caller
// can avoid reporting it twice.
bool saidUnsafe(const Error& e) {
  if (!e.Is(kUnsafeFile)) return false;
  err("{}\n", e);
  return true;
}

// Used before writing, and stricter than openNodeFolder: any group or other bit counts, and it is
// removed, not refused. Mode 0750 passes there but becomes 0700 here. lstat is used so that a link
// to a folder is not accepted as one.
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

// The result holds both secrets in the clear, so the caller has to wipe it, as saveState does. The
// keys must match those read in Decode.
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
  // The text is known to parse by now, so a failure here concerns the record's contents.
  auto rec = core::DecodeText<StateRecord>(text, core::JsonText::kWhole);
  if (!rec) return Fail(rec.error());
  // These three have no fallback, so an empty one fails the load. An empty public key, name or
  // base URL is let through.
  if (rec->nodeId.empty() || rec->nodeSecret.empty() || rec->privateKey.empty()) {
    return Fail(Error("state file incomplete"));
  }
  // 0 (or none) is the default; anything else must be a port.
  if (rec->listenPort < 0 || rec->listenPort > 65535) {
    return Fail(
        Error(fmt::format("state file: listenPort {} is not a port (1-65535)", rec->listenPort)));
  }
  State st;
  st.NodeID = rec->nodeId;
  st.NodeSecret = core::Secret(rec->nodeSecret);
  st.PrivateKey = core::Secret(rec->privateKey);
  st.PublicKey = rec->publicKey;
  st.Name = rec->name;
  // A stored 0 becomes kDefaultListenPort, so a loaded State does not carry 0 from the file; 65535
  // is kept as it is and 65536 was refused above.
  st.ListenPort = rec->listenPort == 0 ? kDefaultListenPort : rec->listenPort;
  st.APIBaseURL = rec->apiBaseUrl;
  return st;
}

Status saveState(const State& st) {
  const std::string path = GetHooks().paths.StateFile();
  if (auto dir = privateFolder(core::DirName(path)); !dir) return dir;
  std::string text = EncodeState(st);
  auto written = core::AtomicReplace(path, text, 0600);
  // Wiped before returning, whether or not the replace worked.
  core::WipeString(text);
  return written;
}

Result<State> loadState() {
  auto text = readNodeFile(GetHooks().paths.StateFile());
  if (!text) return Fail(text.error());
  auto st = DecodeState(*text);
  // Runs for decoding failures too, since text that did not decode may still contain the secrets.
  core::WipeString(*text);
  return st;
}

std::string RevokedStateFile() { return GetHooks().paths.StateFile() + ".revoked"; }

// Renames the state file so that a later load finds none, while its contents are kept. No state
// file counts as success, so calling this twice is harmless. An earlier file under the aside name
// is replaced by the rename.
Status setStateAside() {
  const std::string path = GetHooks().paths.StateFile();
  const std::string aside = RevokedStateFile();
  if (std::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
    return Failf("keep {} as {}: {}", path, aside, std::strerror(errno));
  }
  return {};
}

namespace {

// Accepts exactly 32 lowercase hex digits, the form 16 random bytes take once encoded.
bool plainID(std::string_view id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

// Returns the stored device id, making one on first use. An empty string means none could be
// stored, so a new id is handed out only after it has been written.
std::string nodeDeviceID() {
  // Requests that start together must not each make and send their own first id.
  static std::mutex mu;
  std::scoped_lock lock(mu);
  const std::string dir = GetHooks().paths.etc_dir;
  const std::string path = core::JoinPath(dir, "device-id");
  // Anything but an id of root's own is replaced.
  if (auto text = readNodeFile(path)) {
    // The file is written with a trailing newline, so its 33 bytes must be trimmed to 32 or
    // plainID would reject it and a new id would be made on every call.
    std::string id(core::TrimSpace(*text));
    if (plainID(id)) return id;
  }
  std::string id = core::HexEncode(core::RandomBytes(16));
  // Evaluated left to right: the id's form is checked, then the folder is made private, and only
  // then is the file replaced.
  if (!plainID(id) || !privateFolder(dir) || !core::AtomicReplace(path, id + "\n", 0600)) {
    return "";
  }
  return id;
}

}  // namespace quarn::node
