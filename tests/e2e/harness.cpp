/*
 * Gets a test program into the client namespace and gives its tests their probes. Enter runs
 * twice: the outer pass starts or reuses the harness and runs the same binary again through it;
 * the inner pass loads harness.env into `current` and lets main go on. Get hands that state to the
 * functions that need server names or log paths, so they must not run before a successful inner
 * Enter. The network probes share connectTo or sockAddr, and the leftover checks build on the
 * strings Leftovers returns, whose wording is therefore part of the contract.
 */
#include "e2e/harness.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "kit/kit.hpp"

namespace quarn::e2e {
namespace {

// Set once, by the inner pass of Enter. While it is empty, Inside is false and Get must not be
// called.
std::optional<Harness> current;
std::string skip_reason;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Splits each line at its first '=', so "A=b=c" gives key A the value "b=c"; a line without '=' is
// passed over. An absent key reads as an empty string, and as 0 for the ports. CLIENT_NS is the
// one key whose absence makes the load fail.
bool loadState(const std::string& state, Harness& h) {
  std::ifstream in(state + "/harness.env");
  if (!in) return false;
  std::map<std::string, std::string> kv;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  h.state = state;
  h.clientNs = kv["CLIENT_NS"];
  h.serverNs = kv["SERVER_NS"];
  h.internetNs = kv["INTERNET_NS"];
  h.internetHost = kv["INTERNET_HOST"];
  h.internetHost6 = kv["INTERNET_HOST6"];
  h.internetDns = kv["INTERNET_DNS"];
  h.internetDns6 = kv["INTERNET_DNS6"];
  h.serverInternet = kv["SERVER_INTERNET"];
  h.serverInternet6 = kv["SERVER_INTERNET6"];
  h.xrayServerTun = kv["XRAY_SERVER_TUN"];
  h.internetDnsLog = kv["INTERNET_DNS_LOG"];
  h.serverWgIface = kv["SERVER_WG_IFACE"];
  h.serverOutside = kv["SERVER_OUTSIDE"];
  h.clientOutside = kv["CLIENT_OUTSIDE"];
  h.serverTunnel = kv["SERVER_TUNNEL"];
  h.clientTunnel = kv["CLIENT_TUNNEL"];
  h.outsideHost = kv["OUTSIDE_HOST"];
  h.endpointName = kv["ENDPOINT_NAME"];
  h.resolvConf = kv["RESOLV_CONF"];
  h.nsswitchConf = kv["NSSWITCH_CONF"];
  h.wgPort = std::atoi(kv["WG_PORT"].c_str());
  h.echoTcpPort = std::atoi(kv["ECHO_TCP_PORT"].c_str());
  h.echoHttpPort = std::atoi(kv["ECHO_HTTP_PORT"].c_str());
  h.pkexecLog = kv["PKEXEC_LOG"];
  h.clientConf = kv["CLIENT_CONF"];
  h.standins = kv["STANDINS"];
  return !h.clientNs.empty();
}

// Whether this machine can host the harness at all.
bool machineCan(std::string* why) {
  if (::geteuid() != 0) {
    *why = "needs root";
    return false;
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    *why = "/dev/net/tun is missing";
    return false;
  }
  return true;
}

// An IPv4 or IPv6 literal with the port; its length, 0 for anything else.
socklen_t sockAddr(const std::string& ip, int port, sockaddr_storage& out) {
  // Both casts below overlay this storage. Zeroing it leaves the fields that are not set here,
  // such as the IPv6 scope, at 0.
  out = {};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    return sizeof(sockaddr_in);
  }
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof(sockaddr_in6);
  }
  return 0;
}

// The socket is non-blocking so that `timeout`, not the kernel's own retry time, bounds the
// connect. The descriptor stays non-blocking and belongs to the caller, who closes it; -1 covers a
// bad address as well as a refused or late connect.
int connectTo(const std::string& ip, int port, std::chrono::milliseconds timeout) {
  sockaddr_storage a{};
  socklen_t alen = sockAddr(ip, port, a);
  if (alen == 0) return -1;
  int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), alen) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A failed connect makes the socket writable too, so poll alone proves nothing: SO_ERROR tells
    // success (0) from a refusal. A poll result of 0 is the time-out.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The command goes through a shell, which is what makes the callers' "2>/dev/null" work. The exit
// status is dropped: a command that failed and one that printed nothing both give "".
std::string capture(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The link's text names the namespace by its inode, so two processes share a network namespace
// when their texts are equal. A process that has ended, or whose link cannot be read, gives "".
std::string netnsOf(const std::string& pid) {
  char buf[128] = {};
  std::string link = "/proc/" + pid + "/ns/net";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

// Gives -1 when the fork fails and 127 when the program cannot be executed. The pointers in `args`
// refer to the strings of `argv`, which the child has in its own copy of memory.
int Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // The shell's convention for death by signal: SIGKILL, 9, gives 137.
  return 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

// nullopt tells main to go on to the tests, even when the state could not be read: Inside is then
// false and the tests skip with `skip_reason`. A number is the status main must end with.
std::optional<int> Enter(int argc, char** argv) {
  if (env("QUARN_E2E_INSIDE") == "1") {
    Harness h;
    if (!loadState(env("QUARN_E2E_STATE"), h)) {
      skip_reason = "harness state unreadable";
      return std::nullopt;
    }
    current = h;
    return std::nullopt;
  }
  if (!machineCan(&skip_reason)) {
    std::printf("e2e: skipped: %s\n", skip_reason.c_str());
    return kSkipStatus;
  }
  std::string state = env("QUARN_E2E_STATE");
  // `own` means this call brought the harness up and must take it down; `made` means it also
  // created the folder. With QUARN_E2E_STATE naming a folder that has no harness.env, `own`
  // becomes true and `made` stays false, so the harness goes down but the caller's folder stays.
  bool own = false;
  bool made = false;
  if (state.empty()) {
    char tmpl[] = "/tmp/quarn-e2e-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    state = tmpl;
    made = true;
  }
  struct stat st {};
  // The presence of harness.env stands for a running harness, which is then reused and left up.
  if (::stat((state + "/harness.env").c_str(), &st) != 0) {
    ::setenv("HARNESS_ECHO", QUARN_E2E_ECHO, 0);
    int up = Run({QUARN_E2E_HARNESS, "up", state});
    if (up == kSkipStatus) return kSkipStatus;
    if (up != 0) {
      std::fprintf(stderr, "e2e: harness did not come up (status %d)\n", up);
      return 1;
    }
    own = true;
  }
  std::vector<std::string> inner{QUARN_E2E_HARNESS, "exec", state, "--", "/proc/self/exe"};
  // The re-run must be this very program: resolve the link before the namespace switch.
  char self[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) inner.back() = std::string(self, static_cast<size_t>(n));
  for (int i = 1; i < argc; ++i) inner.emplace_back(argv[i]);
  int rc = Run(inner);
  // A failed take-down turns a passed run into status 1, but never hides the status of a run that
  // had already failed.
  if (own && Run({QUARN_E2E_HARNESS, "down", state}) != 0 && rc == 0) rc = 1;
  // A folder of our own goes with a passed run; a failed one keeps its logs.
  std::error_code ec;
  if (made && rc == 0) std::filesystem::remove_all(state, ec);
  return rc;
}

bool Inside(std::string* why) {
  if (current) return true;
  if (why) *why = skip_reason.empty() ? "not inside the harness" : skip_reason;
  return false;
}

// Dereferences without a check, so call it after Inside returned true.
const Harness& Get() { return *current; }

std::string ClientConf() {
  std::ifstream in(Get().clientConf);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int RunInServer(const std::vector<std::string>& argv) {
  std::vector<std::string> full{"ip", "netns", "exec", Get().serverNs};
  full.insert(full.end(), argv.begin(), argv.end());
  return Run(full);
}

// An empty string means the connect worked but nothing was read, which callers can tell from
// nullopt, a failed connect.
std::optional<std::string> TcpRead(const std::string& ip, int port,
                                   std::chrono::milliseconds timeout) {
  int fd = connectTo(ip, port, timeout);
  if (fd < 0) return std::nullopt;
  std::string got = testkit::Receive(fd, timeout);
  ::close(fd);
  return trim(got);
}

std::optional<std::string> HttpGet(const std::string& ip, int port,
                                   std::chrono::milliseconds timeout) {
  int fd = connectTo(ip, port, timeout);
  if (fd < 0) return std::nullopt;
  std::string req = "GET / HTTP/1.0\r\nHost: " + ip + "\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed peer into an error here; a SIGPIPE would end the whole
  // test program. A partial send counts as failure.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string got = testkit::Receive(fd, timeout);
  ::close(fd);
  auto body = got.find("\r\n\r\n");
  // The reply must start with "HTTP/1." and have the blank line that ends its headers. The status
  // code is not looked at, so an error page's body is returned as well.
  if (got.rfind("HTTP/1.", 0) != 0 || body == std::string::npos) return std::nullopt;
  return trim(got.substr(body + 4));
}

std::optional<ChaosAnswer> AskVersionBind(const std::string& ip,
                                          std::chrono::milliseconds timeout) {
  sockaddr_storage a{};
  socklen_t alen = sockAddr(ip, 53, a);
  if (alen == 0) return std::nullopt;
  int fd = ::socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Connecting a datagram socket sends nothing, but makes the kernel choose the route and with it
  // the source address. That is why getsockname can report the local address before the query
  // leaves.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), alen) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  char lbuf[INET6_ADDRSTRLEN] = {};
  if (local.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, lbuf, sizeof lbuf);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, lbuf, sizeof lbuf);
  }
  const unsigned char q[] = {0x51, 0x8a, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                             0x00, 0x00, 7,    'v',  'e',  'r',  's',  'i',  'o',  'n',
                             4,    'b',  'i',  'n',  'd',  0,    0x00, 0x10, 0x00, 0x03};
  // Stays empty on every failure below, so one close at the end serves all of them.
  std::optional<ChaosAnswer> answer;
  if (::send(fd, q, sizeof q, 0) == static_cast<ssize_t>(sizeof q)) {
    pollfd p{fd, POLLIN, 0};
    unsigned char r[512];
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      ssize_t n = ::recv(fd, r, sizeof r, 0);
      // Our id, a response, no error, one answer at least.
      if (n > static_cast<ssize_t>(sizeof q) + 11 && r[0] == 0x51 && r[1] == 0x8a &&
          (r[2] & 0x80) != 0 && (r[3] & 0x0f) == 0 && (r[6] << 8 | r[7]) >= 1) {
        // The answer follows the question: name (pointer), type, class, ttl, rdlength.
        size_t off = sizeof q + 2 + 2 + 2 + 4 + 2;
        // The query is 30 bytes and the fixed part of the answer 12, with its name taken to be a
        // two-byte pointer, so the text's length byte is at offset 42. The two size checks keep
        // reads within what arrived: a text of 5 bytes needs a reply of at least 48.
        if (static_cast<size_t>(n) > off) {
          size_t l = r[off];
          if (off + 1 + l <= static_cast<size_t>(n)) {
            answer = ChaosAnswer{lbuf, std::string(reinterpret_cast<char*>(r) + off + 1, l)};
          }
        }
      }
    }
  }
  ::close(fd);
  return answer;
}

std::optional<long> SecondsSinceHandshake(const std::string& iface) {
  std::string out = capture("wg show " + iface + " latest-handshakes 2>/dev/null");
  std::istringstream in(out);
  std::string key;
  long when = 0;
  // wg prints a key and a Unix time for each peer; the first line is the one read. A time of 0
  // means that no handshake has happened yet, and without this test it would look like one decades
  // old.
  if (!(in >> key >> when) || when == 0) return std::nullopt;
  return static_cast<long>(std::time(nullptr)) - when;
}

ServerDrop::ServerDrop(const std::vector<std::string>& match) {
  // Numbers the tables within this process, so drops alive together get quarn_e2e_drop0,
  // quarn_e2e_drop1 and so on, and lifting one leaves the others in force.
  static std::atomic<int> made{0};
  table_ = "quarn_e2e_drop" + std::to_string(made++);
  std::vector<std::string> rule{"nft", "add", "rule", "inet", table_, "in"};
  rule.insert(rule.end(), match.begin(), match.end());
  rule.emplace_back("drop");
  // The order matters: a chain needs its table and a rule its chain, and the first failure stops
  // the rest. Priority -10 puts the chain ahead of the usual filter chains at 0. Callers learn of
  // a failure through Ok, as the constructor does not throw for it.
  ok_ = RunInServer({"nft", "add", "table", "inet", table_}) == 0 &&
        RunInServer({"nft", "add", "chain", "inet", table_, "in",
                     "{ type filter hook input priority -10 ; policy accept ; }"}) == 0 &&
        RunInServer(rule) == 0;
}

void ServerDrop::Lift() {
  if (lifted_) return;
  // Marked before the delete, so the destructor does nothing after an explicit Lift. Deleting the
  // table takes its chain and rule along.
  lifted_ = true;
  (void)RunInServer({"nft", "delete", "table", "inet", table_});
}

// Entries read "interface NAME", nft's own "table ..." line, or "process PID (COMM)".
// SettledLeftovers and StrayProcesses match on these forms, so change them together.
std::vector<std::string> Leftovers() {
  std::vector<std::string> left;
  if (DIR* d = ::opendir("/sys/class/net")) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && name != "lo" && name != "qc0") {
        left.push_back("interface " + name);
      }
    }
    ::closedir(d);
  }
  std::istringstream tables(capture("nft list tables 2>/dev/null"));
  for (std::string line; std::getline(tables, line);) {
    if (!trim(line).empty()) left.push_back(trim(line));
  }
  std::string self = std::to_string(::getpid());
  std::string mine = netnsOf(self);
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      std::string pid = e->d_name;
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process that ends during the walk has no readable link any more; its "" differs from
      // `mine` and it is passed over.
      if (pid == self || netnsOf(pid) != mine) continue;
      std::ifstream stat("/proc/" + pid + "/stat");
      std::string line;
      std::getline(stat, line);
      // "pid (comm) state ppid ...": children of ours (nft above, already gone) pass.
      auto close = line.rfind(')');
      // The search runs from the end because a command name may itself hold ')': in "12 (a) b) S
      // 1" the state is still found as S. A process gone by now leaves an empty line and stops
      // here.
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      std::string ppid;
      rest >> state >> ppid;
      // A zombie has already ended and just waits for its parent, so it does not count as left
      // behind.
      if (ppid == self || state == "Z") continue;
      left.push_back("process " + line.substr(0, close + 1));
    }
    ::closedir(d);
  }
  return left;
}

std::vector<std::string> SettledLeftovers(const std::function<std::vector<std::string>()>& list,
                                          std::chrono::milliseconds guard) {
  auto end = std::chrono::steady_clock::now() + guard;
  for (;;) {
    std::vector<std::string> left = list();
    // all_of is true for an empty list; without the emptiness test a clean namespace would be
    // polled until the guard ran out.
    bool daemons_only = !left.empty() && std::all_of(left.begin(), left.end(), [](const auto& l) {
      return l.starts_with("process ") && l.find("(wireguard-go)") != std::string::npos;
    });
    // Once the guard has passed, the remaining daemons are returned, so the caller's failure
    // message names them. The list is read at least once, even with a guard of 0.
    if (!daemons_only || std::chrono::steady_clock::now() > end) return left;
    ::usleep(20000);
  }
}

std::vector<std::string> StrayProcesses() {
  // The units the systemd stand-in runs record their pids here.
  std::vector<std::string> units;
  if (DIR* d = ::opendir("/run/quarn-e2e/systemd")) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (!name.ends_with(".service.pid")) continue;
      std::ifstream pid("/run/quarn-e2e/systemd/" + name);
      std::string n;
      // The " (" closes the pid, so unit 12 matches "process 12 (x)" but not "process 123 (x)".
      if (pid >> n) units.push_back("process " + n + " (");
    }
    ::closedir(d);
  }
  std::vector<std::string> out;
  for (const std::string& left : Leftovers()) {
    if (!left.starts_with("process") || left.find("(wireguard-go)") != std::string::npos) continue;
    if (std::any_of(units.begin(), units.end(),
                    [&](const std::string& u) { return left.starts_with(u); })) {
      continue;
    }
    out.push_back(left);
  }
  return out;
}

int PkexecCalls(std::string_view needle, size_t from) {
  std::ifstream log(Get().pkexecLog);
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // `from` counts bytes, normally the log's size noted earlier. Clamping it makes a log shorter
  // than that, or one that cannot be opened, count as 0 calls.
  text.erase(0, std::min(from, text.size()));
  std::istringstream lines(text);
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace quarn::e2e
