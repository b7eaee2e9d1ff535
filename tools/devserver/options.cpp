#include "options.h"

#include <algorithm>
#include <set>

namespace palomir::devserver {

namespace {

constexpr OptionSpec kOptions[] = {
    {"config", "file", "Read options from this file (key = value lines, keys as the long options); "
                       "the command line wins over it.", "", false, false},
    {"listen", "address", "Address both ports listen on. Plain ws/http is refused on any but a loopback "
                          "address unless --allow-plain is given.", "127.0.0.1"},
    {"signal-port", "port", "Signaling and viewer port (0: any free).", "43128"},
    {"update-port", "port", "Update API port (0: any free).", "43127"},
    {"cert", "file", "PEM certificate chain for wss:// and https:// (with --key). SIGHUP reads it again.", ""},
    {"key", "file", "PEM private key of --cert.", ""},
    {"allow-plain", "", "Serve plain ws/http on a non-loopback address (behind a proxy that ends TLS).", ""},
    {"server-name", "name", "A DNS name clients reach this server by (repeat for several); the certificate's "
                            "names count too. Requests for other hosts are refused.", "", true},
    {"update-file", "file", "JSON answer of /api/agent/latest (default: up to date).", ""},
    {"downloads", "dir", "Folder served under /downloads/ (default: the update file's folder; without a "
                         "file, placeholders). Without --update-file, the newest agent package in it "
                         "(palomir-agent_VERSION_ARCH.deb) is offered.", ""},
    {"ice-servers", "json", "JSON list sent as iceServers (default []).", "[]"},
    {"turn-secret", "secret", "Secret shared with a TURN relay (its use-auth-secret): each iceServers list "
                              "gets one more entry for --turn-url with a user name and password that expire "
                              "after --turn-ttl seconds.", ""},
    {"turn-url", "url", "The TURN relay's URL, e.g. turn:10.0.0.1:3478 (repeat for several).", "", true},
    {"turn-ttl", "seconds", "Lifetime of TURN credentials in seconds.", "3600"},
    {"viewer-dir", "dir", "Serve the viewer from this folder instead of the built-in copy.", ""},
    {"idle-timeout", "seconds", "Seconds after which a session nobody joined or approved expires.", "600"},
    {"rate-limit", "n", "Messages per second allowed per connection.", "100"},
    {"sessions-per-address", "n", "Live sessions one address (an IPv6 /64 counts as one) may hold.", "10"},
    {"max-sessions", "n", "Live sessions this instance holds at most.", "1000"},
    {"redis", "url", "Share codes, guess limits and sessions with other instances through Redis "
                     "(redis://[:PASSWORD@]HOST[:PORT][/DB]). Without it all state is in memory.", ""},
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::span<const OptionSpec> option_table() { return kOptions; }

Result<std::vector<std::string>> config_arguments(std::string_view text, std::span<const OptionSpec> table) {
  std::vector<std::string> args;
  std::set<std::string, std::less<>> seen;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    ++number;
    if (line.empty() || line.front() == '#') continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return fail(where + "expected key = value");
    const std::string_view key = trim(line.substr(0, eq));
    // The rest of the line is the value as it stands: a secret may hold '#' or '='.
    const std::string_view value = trim(line.substr(eq + 1));
    const auto spec = std::find_if(table.begin(), table.end(), [&](const OptionSpec& o) { return o.name == key; });
    if (spec == table.end() || !spec->in_file) return fail(where + "unknown key \"" + std::string(key) + "\"");
    if (!spec->repeatable && !seen.insert(std::string(key)).second) {
      return fail(where + "\"" + std::string(key) + "\" is given twice");
    }
    if (spec->value_name.empty()) {
      if (value == "true") {
        args.push_back("--" + std::string(key));
      } else if (value != "false") {
        return fail(where + "\"" + std::string(key) + "\" is true or false");
      }
      continue;
    }
    if (value.empty()) return fail(where + "\"" + std::string(key) + "\" needs a value");
    args.push_back("--" + std::string(key) + "=" + std::string(value));
  }
  return args;
}

}  // namespace palomir::devserver
