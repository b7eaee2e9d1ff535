#include "commands/opener_xdg.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace palomir::commands {
namespace {

// A descriptor closed on every path out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The child starts with every signal at its default and none blocked,
    // and with none of our descriptors beyond the three standard ones.
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int spawn(pid_t* pid, const std::vector<std::string>& args) {
    posix_spawnattr_setflags(&attr, static_cast<short>(flags));
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return posix_spawnp(pid, argv[0], &actions, &attr, argv.data(), environ);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int flags = 0;
};

std::string spawn_error(const std::string& program, int error) {
  return program + "을(를) 실행하지 못했습니다: " + std::strerror(error);
}

// Runs a short query tool and answers its standard output.
Result<std::string> run_query(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(spawn_error(args[0], errno));
  Fd read_end(fds[0]), write_end(fds[1]);
  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (int e = setup.spawn(&pid, args); e != 0) return fail(spawn_error(args[0], e));
  write_end.reset();

  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buffer[4096];
    const ssize_t n = read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < 65536) out.append(buffer, static_cast<std::size_t>(n));
  }
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (timed_out) return fail(args[0] + "이(가) 응답하지 않습니다");
  // Someone else may have reaped it (ECHILD); its output is all we need then.
  if (waited == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    if (WIFEXITED(status)) return fail(args[0] + "이(가) 실패했습니다 (종료 코드 " + std::to_string(WEXITSTATUS(status)) + ")");
    return fail(args[0] + "이(가) 비정상 종료했습니다");
  }
  return out;
}


std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

}  // namespace

namespace xdg {

// Starts a handler in its own session and does not wait for it; the reaper
// does once it ends.
Result<void> start_detached(const std::vector<std::string>& args, ChildReaper* reaper) {
  SpawnSetup setup;
  setup.flags |= POSIX_SPAWN_SETSID;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  if (int e = setup.spawn(&pid, args); e != 0) return fail(spawn_error(args[0], e));
  if (reaper != nullptr) reaper->adopt(pid);
  return {};
}

std::optional<std::string> scheme_type(std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(address[i]);
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && !(i > 0 && other)) return std::nullopt;
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return "x-scheme-handler/" + scheme;
}

std::optional<std::string> desktop_exec(std::string_view text) {
  bool in_entry = false;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t[0] == '[') {
      in_entry = t == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    if (trim(std::string_view(t).substr(0, eq)) == "Exec") return trim(std::string_view(t).substr(eq + 1));
  }
  return std::nullopt;
}

Result<std::vector<std::string>> exec_arguments(std::string_view exec, std::string_view target,
                                                std::string_view entry_path) {
  // The value's own escapes first (\s, \n, \t, \r, \\), then the quoting of
  // the Exec key.
  std::string value;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] == '\\' && i + 1 < exec.size()) {
      const char n = exec[i + 1];
      const char* map = n == 's' ? " " : n == 'n' ? "\n" : n == 't' ? "\t" : n == 'r' ? "\r" : n == '\\' ? "\\" : nullptr;
      if (map != nullptr) {
        value += map;
        ++i;
        continue;
      }
    }
    value += exec[i];
  }

  std::vector<std::string> args;
  bool target_used = false;
  std::size_t i = 0;
  while (i < value.size()) {
    if (value[i] == ' ' || value[i] == '\t') {
      ++i;
      continue;
    }
    std::string arg;
    bool quoted_part = false;
    while (i < value.size() && value[i] != ' ' && value[i] != '\t') {
      if (value[i] == '"') {
        quoted_part = true;
        ++i;
        bool closed = false;
        while (i < value.size()) {
          if (value[i] == '\\' && i + 1 < value.size() && std::strchr("\"`$\\", value[i + 1]) != nullptr) {
            arg += value[i + 1];
            i += 2;
          } else if (value[i] == '"') {
            closed = true;
            ++i;
            break;
          } else {
            arg += value[i++];
          }
        }
        if (!closed) return fail("실행 명령의 따옴표가 닫히지 않았습니다");
      } else if (value[i] == '%' && i + 1 < value.size()) {
        const char code = value[i + 1];
        i += 2;
        switch (code) {
          case 'f': case 'F': case 'u': case 'U':
            arg += target;
            target_used = true;
            break;
          case '%': arg += '%'; break;
          case 'k': arg += entry_path; break;
          case 'i': case 'c': break;  // icon and name: not passed
          default: break;                          // deprecated codes vanish
        }
      } else {
        arg += value[i++];
      }
    }
    if (!arg.empty() || quoted_part) args.push_back(std::move(arg));
  }
  if (args.empty()) return fail("실행 명령이 비어 있습니다");
  // An entry without a field code still gets the target, last.
  if (!target_used) args.emplace_back(target);
  return args;
}

std::optional<std::string> find_desktop_entry(std::string_view id) {
  if (id.empty() || id.find('/') != std::string_view::npos || id.starts_with(".")) return std::nullopt;
  std::vector<std::string> dirs;
  const char* home = std::getenv("HOME");
  dirs.push_back(env_or("XDG_DATA_HOME", home != nullptr ? std::string(home) + "/.local/share" : ""));
  std::stringstream rest(env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share"));
  for (std::string d; std::getline(rest, d, ':');) dirs.push_back(d);
  // "vendor-app.desktop" may also live as vendor/app.desktop.
  std::vector<std::string> names{std::string(id)};
  if (auto dash = id.find('-'); dash != std::string_view::npos) {
    std::string sub(id);
    sub[dash] = '/';
    names.push_back(sub);
  }
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    for (const auto& name : names) {
      std::string path = dir + "/applications/" + name;
      struct stat st {};
      if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    }
  }
  return std::nullopt;
}

}  // namespace xdg

Result<void> XdgOpener::open(std::string_view target) {
  std::string type;
  if (target.starts_with("/")) {
    struct stat st {};
    if (stat(std::string(target).c_str(), &st) != 0) {
      const int e = errno;
      if (e == ENOENT) return fail(std::string(target) + " 경로가 없습니다");
      return fail(std::string(target) + " 경로를 읽을 수 없습니다: " + std::strerror(e));
    }
    if (S_ISDIR(st.st_mode)) {
      type = "inode/directory";
    } else {
      auto filetype = run_query({xdg_mime_, "query", "filetype", std::string(target)}, query_limit_);
      if (!filetype) return fail(filetype.error());
      type = trim(*filetype);
      if (type.empty()) return fail(std::string(target) + " 파일의 형식을 알 수 없습니다");
    }
  } else {
    auto scheme = xdg::scheme_type(target);
    if (!scheme) return fail("주소 형식이 올바르지 않습니다");
    type = *scheme;
  }

  auto answer = run_query({xdg_mime_, "query", "default", type}, query_limit_);
  if (!answer) return fail(answer.error());
  // One id; a list separated by ';' names the preferred one first.
  std::string id = trim(*answer);
  id = trim(std::string_view(id).substr(0, id.find(';')));
  if (id.empty()) return fail(type + "에 등록된 기본 프로그램이 없습니다");

  auto entry = xdg::find_desktop_entry(id);
  if (!entry) return fail(id + " 항목을 찾을 수 없습니다");
  std::ifstream file(*entry);
  if (!file.is_open()) return fail(*entry + "을(를) 읽을 수 없습니다");
  std::stringstream text;
  text << file.rdbuf();
  auto exec = xdg::desktop_exec(text.str());
  if (!exec) return fail(id + "에 실행 명령(Exec)이 없습니다");
  auto args = xdg::exec_arguments(*exec, target, *entry);
  if (!args) return fail(id + ": " + args.error());
  return xdg::start_detached(*args, reaper_);
}

}  // namespace palomir::commands
