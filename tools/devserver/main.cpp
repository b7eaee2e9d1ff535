// devserver: the counterpart of the agent for development on one machine.
// Signaling and the supporter's viewer on 127.0.0.1:43128, the update API on
// 127.0.0.1:43127. Loopback only.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <cstdio>

#include "server.h"

using namespace palomir::devserver;

namespace {

int die(const std::string& message) {
  std::fprintf(stderr, "devserver: %s\n", message.c_str());
  return 1;
}

std::optional<quint16> port_value(const QString& text) {
  bool ok = false;
  const uint value = text.toUInt(&ok);
  if (!ok || value > 65535) return std::nullopt;
  return static_cast<quint16>(value);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("devserver");
  QCoreApplication::setApplicationVersion(PALOMIR_VERSION);

  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Signaling, the supporter's viewer and the update API for development (loopback only).");
  parser.addHelpOption();
  const QCommandLineOption signal_port(QStringLiteral("signal-port"), "Signaling and viewer port (0: any free).",
                                       "port", "43128");
  const QCommandLineOption update_port(QStringLiteral("update-port"), "Update API port (0: any free).", "port",
                                       "43127");
  const QCommandLineOption update_file(QStringLiteral("update-file"),
                                       "JSON answer of /api/agent/latest (default: up to date).",
                                       "file");
  const QCommandLineOption downloads(QStringLiteral("downloads"),
                                     "Folder served under /downloads/ (default: the update file's "
                                     "folder; without a file, placeholders). Without --update-file, "
                                     "the newest agent package in it (palomir-agent_VERSION_ARCH.deb) "
                                     "is offered.",
                                     "dir");
  const QCommandLineOption ice_servers(QStringLiteral("ice-servers"), "JSON list sent as iceServers (default []).",
                                       "json", "[]");
  const QCommandLineOption viewer_dir(QStringLiteral("viewer-dir"),
                                      "Serve the viewer from this folder instead of the built-in copy.",
                                      "dir");
  const QCommandLineOption idle(QStringLiteral("idle-timeout"),
                                "Seconds after which a session nobody joined or approved expires.",
                                "seconds", "600");
  const QCommandLineOption rate(QStringLiteral("rate-limit"), "Messages per second allowed per connection.", "n",
                                "100");
  const QCommandLineOption per_address(QStringLiteral("sessions-per-address"),
                                       "Live sessions one address (an IPv6 /64 counts as one) may hold.", "n",
                                       "10");
  const QCommandLineOption turn_secret(QStringLiteral("turn-secret"),
                                       "Secret shared with a TURN relay (its use-auth-secret): each "
                                       "iceServers list gets one more entry for --turn-url with a user name "
                                       "and password that expire after --turn-ttl seconds.",
                                       "secret");
  const QCommandLineOption turn_url(QStringLiteral("turn-url"),
                                    "The TURN relay's URL, e.g. turn:10.0.0.1:3478 (repeat for several).", "url");
  const QCommandLineOption turn_ttl(QStringLiteral("turn-ttl"), "Lifetime of TURN credentials in seconds.",
                                    "seconds", "3600");
  const QCommandLineOption max_sessions(QStringLiteral("max-sessions"), "Live sessions this instance holds at most.",
                                       "n", "1000");
  const QCommandLineOption redis(QStringLiteral("redis"),
                                 "Share codes, guess limits and sessions with other instances through Redis "
                                 "(redis://[:PASSWORD@]HOST[:PORT][/DB]). Without it all state is in memory.",
                                 "url");
  parser.addOptions(
      {signal_port, update_port, update_file, downloads, ice_servers, turn_secret, turn_url, turn_ttl, viewer_dir, idle, rate,
                     per_address, max_sessions, redis});
  parser.process(app);

  ServerOptions options;
  const auto sp = port_value(parser.value(signal_port));
  const auto up = port_value(parser.value(update_port));
  if (!sp || !up) return die("ports are numbers from 0 to 65535");
  options.signal_port = *sp;
  options.update_port = *up;

  palomir::Json fixed_ice;
  try {
    fixed_ice = palomir::Json::parse(parser.value(ice_servers).toStdString());
  } catch (const palomir::Json::exception& e) {
    return die(std::string("--ice-servers is not JSON: ") + e.what());
  }
  if (!fixed_ice.is_array()) return die("--ice-servers must be a JSON list");
  if (parser.isSet(turn_secret) != parser.isSet(turn_url)) return die("--turn-secret and --turn-url go together");
  if (parser.isSet(turn_secret)) {
    TurnRest turn;
    turn.secret = parser.value(turn_secret).toStdString();
    if (turn.secret.empty()) return die("--turn-secret must not be empty");
    for (const QString& url : parser.values(turn_url)) turn.urls.push_back(url.toStdString());
    bool ttl_ok = false;
    turn.ttl_seconds = parser.value(turn_ttl).toLongLong(&ttl_ok);
    if (!ttl_ok || turn.ttl_seconds <= 0) return die("--turn-ttl must be a positive number of seconds");
    options.ice_servers = IceServers(std::move(fixed_ice), std::move(turn));
  } else {
    options.ice_servers = IceServers(std::move(fixed_ice));
  }

  bool ok = false;
  const double idle_seconds = parser.value(idle).toDouble(&ok);
  if (!ok || idle_seconds <= 0) return die("--idle-timeout must be a positive number of seconds");
  options.limits.idle_timeout = static_cast<Millis>(idle_seconds * 1000);
  const uint rate_max = parser.value(rate).toUInt(&ok);
  if (!ok || rate_max == 0) return die("--rate-limit must be a positive number");
  options.limits.rate_max = rate_max;
  const uint sessions_per_address = parser.value(per_address).toUInt(&ok);
  if (!ok || sessions_per_address == 0) return die("--sessions-per-address must be a positive number");
  options.limits.max_sessions_per_source = sessions_per_address;
  const uint most_sessions = parser.value(max_sessions).toUInt(&ok);
  if (!ok || most_sessions == 0) return die("--max-sessions must be a positive number");
  options.limits.max_sessions = most_sessions;
  if (parser.isSet(redis)) {
    auto address = parse_redis_url(parser.value(redis).toStdString());
    if (!address) return die("--redis: " + address.error());
    options.redis = *address;
  }

  options.update = default_update_config(PALOMIR_VERSION);
  if (parser.isSet(update_file)) {
    QFile file(parser.value(update_file));
    if (!file.open(QIODevice::ReadOnly)) {
      return die("cannot read " + file.fileName().toStdString() + ": " + file.errorString().toStdString());
    }
    const QByteArray text = file.readAll();
    auto config = parse_update_config(std::string_view(text.constData(), text.size()));
    if (!config) return die(file.fileName().toStdString() + ": " + config.error());
    options.update = *config;
    options.downloads = QFileInfo(file).absoluteDir();
  }
  if (parser.isSet(downloads)) {
    const QDir dir(parser.value(downloads));
    if (!dir.exists()) return die("no such folder: " + dir.path().toStdString());
    options.downloads = dir;
    if (!parser.isSet(update_file)) {
      std::vector<std::string> names;
      for (const QString& name : dir.entryList(QDir::Files | QDir::Readable, QDir::Name)) {
        names.push_back(name.toStdString());
      }
      const auto package = newest_agent_package(names);
      if (!package) return die("no agent package (palomir-agent_VERSION_ARCH.deb) in " + dir.path().toStdString());
      options.update = offer_package(options.update, *package);
    }
  }
  if (parser.isSet(viewer_dir)) {
    const QDir dir(parser.value(viewer_dir));
    if (!QFileInfo(dir.filePath("index.html")).isFile()) {
      return die("no index.html in " + dir.path().toStdString());
    }
    options.viewer_dir = dir;
  }

  Server server(std::move(options));
  if (auto listening = server.listen(); !listening) return die(listening.error());
  std::printf("viewer: http://127.0.0.1:%u/\n", server.signal_port());
  std::printf("signaling: ws://127.0.0.1:%u/ws\n", server.signal_port());
  std::printf("update: http://127.0.0.1:%u/api/agent/latest\n", server.update_port());
  std::fflush(stdout);
  return app.exec();
}
