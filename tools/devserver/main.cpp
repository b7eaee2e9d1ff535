// devserver: the counterpart of the agent. For development on one machine it
// serves signaling and the supporter's viewer on 127.0.0.1:43128 and the
// update API on 127.0.0.1:43127, plain; with --cert and --key it serves
// wss:// and https:// and may listen on a public address.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <map>

#include "hangup.h"
#include "options.h"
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

std::optional<QHostAddress> listen_address(const QString& text) {
  if (text == QLatin1String("any")) return QHostAddress(QHostAddress::Any);
  QHostAddress address;
  if (!address.setAddress(text)) return std::nullopt;
  return address;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("devserver");
  QCoreApplication::setApplicationVersion(PALOMIR_VERSION);
  // Before anything can take a while: an early SIGHUP must not end the server.
  auto hangup = HangupNotifier::install();
  if (!hangup) return die(hangup.error());

  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Signaling, the supporter's viewer and the update API: plain on loopback for development, "
      "or wss:// and https:// with --cert and --key.");
  parser.addHelpOption();
  std::map<std::string, QCommandLineOption> table;
  for (const OptionSpec& spec : option_table()) {
    const QString name = QString::fromUtf8(spec.name.data(), spec.name.size());
    const QString help = QString::fromUtf8(spec.help.data(), spec.help.size());
    QCommandLineOption option = spec.value_name.empty()
                                    ? QCommandLineOption(name, help)
                                    : QCommandLineOption(name, help, QString::fromUtf8(spec.value_name.data(), spec.value_name.size()),
                                                         QString::fromUtf8(spec.default_value.data(), spec.default_value.size()));
    parser.addOption(option);
    table.emplace(std::string(spec.name), option);
  }
  auto opt = [&](const char* name) -> const QCommandLineOption& { return table.at(name); };
  auto is_set = [&](const char* name) { return parser.isSet(opt(name)); };
  auto value = [&](const char* name) { return parser.value(opt(name)); };

  parser.process(app);
  if (parser.isSet(opt("config"))) {
    // The file's options go first, so the command line wins over them.
    const QString name = value("config");
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
      return die("cannot read " + name.toStdString() + ": " + file.errorString().toStdString());
    }
    const QByteArray text = file.read(1024 * 1024 + 1);
    if (text.size() > 1024 * 1024) return die(name.toStdString() + " is larger than 1 MB");
    auto file_args = config_arguments(std::string_view(text.constData(), text.size()));
    if (!file_args) return die(name.toStdString() + ": " + file_args.error());
    QStringList args = app.arguments();
    QStringList merged{args.takeFirst()};
    for (const std::string& arg : *file_args) merged.push_back(QString::fromStdString(arg));
    merged += args;
    parser.process(merged);
    std::fprintf(stderr, "devserver: options read from %s\n", name.toLocal8Bit().constData());
  }

  ServerOptions options;
  const auto sp = port_value(value("signal-port"));
  const auto up = port_value(value("update-port"));
  if (!sp || !up) return die("ports are numbers from 0 to 65535");
  options.signal_port = *sp;
  options.update_port = *up;
  const auto address = listen_address(value("listen"));
  if (!address) return die("--listen takes an IPv4 or IPv6 address, or any");
  options.address = *address;

  if (is_set("cert") != is_set("key")) return die("--cert and --key go together");
  if (is_set("cert")) options.tls = TlsFiles{value("cert"), value("key")};
  // Plain signaling carries the access codes in the clear: only on this
  // machine, or behind a proxy that the operator says ends TLS.
  if (!options.tls && !options.address.isLoopback() && !is_set("allow-plain")) {
    return die("plain ws/http on " + options.address.toString().toStdString() +
               " would send access codes in the clear: give --cert and --key, or --allow-plain behind a "
               "proxy that ends TLS");
  }
  for (const QString& name : parser.values(opt("server-name"))) {
    const std::string lower = name.toLower().toStdString();
    if (lower.empty() || lower.find_first_of(":/ ") != std::string::npos) {
      return die("--server-name takes a host name without scheme or port: " + name.toStdString());
    }
    options.server_names.push_back(lower);
  }

  palomir::Json fixed_ice;
  try {
    fixed_ice = palomir::Json::parse(value("ice-servers").toStdString());
  } catch (const palomir::Json::exception& e) {
    return die(std::string("--ice-servers is not JSON: ") + e.what());
  }
  if (!fixed_ice.is_array()) return die("--ice-servers must be a JSON list");
  if (is_set("turn-secret") != is_set("turn-url")) return die("--turn-secret and --turn-url go together");
  if (is_set("turn-secret")) {
    TurnRest turn;
    turn.secret = value("turn-secret").toStdString();
    if (turn.secret.empty()) return die("--turn-secret must not be empty");
    for (const QString& url : parser.values(opt("turn-url"))) turn.urls.push_back(url.toStdString());
    bool ttl_ok = false;
    turn.ttl_seconds = value("turn-ttl").toLongLong(&ttl_ok);
    if (!ttl_ok || turn.ttl_seconds <= 0) return die("--turn-ttl must be a positive number of seconds");
    options.ice_servers = IceServers(std::move(fixed_ice), std::move(turn));
  } else {
    options.ice_servers = IceServers(std::move(fixed_ice));
  }

  bool ok = false;
  const double idle_seconds = value("idle-timeout").toDouble(&ok);
  if (!ok || idle_seconds <= 0) return die("--idle-timeout must be a positive number of seconds");
  options.limits.idle_timeout = static_cast<Millis>(idle_seconds * 1000);
  const uint rate_max = value("rate-limit").toUInt(&ok);
  if (!ok || rate_max == 0) return die("--rate-limit must be a positive number");
  options.limits.rate_max = rate_max;
  const uint sessions_per_address = value("sessions-per-address").toUInt(&ok);
  if (!ok || sessions_per_address == 0) return die("--sessions-per-address must be a positive number");
  options.limits.max_sessions_per_source = sessions_per_address;
  const uint most_sessions = value("max-sessions").toUInt(&ok);
  if (!ok || most_sessions == 0) return die("--max-sessions must be a positive number");
  options.limits.max_sessions = most_sessions;
  if (is_set("redis")) {
    auto address = parse_redis_url(value("redis").toStdString());
    if (!address) return die("--redis: " + address.error());
    options.redis = *address;
  }

  options.update = default_update_config(PALOMIR_VERSION);
  if (is_set("update-file")) {
    QFile file(value("update-file"));
    if (!file.open(QIODevice::ReadOnly)) {
      return die("cannot read " + file.fileName().toStdString() + ": " + file.errorString().toStdString());
    }
    const QByteArray text = file.readAll();
    auto config = parse_update_config(std::string_view(text.constData(), text.size()));
    if (!config) return die(file.fileName().toStdString() + ": " + config.error());
    options.update = *config;
    options.downloads = QFileInfo(file).absoluteDir();
  }
  if (is_set("downloads")) {
    const QDir dir(value("downloads"));
    if (!dir.exists()) return die("no such folder: " + dir.path().toStdString());
    options.downloads = dir;
    if (!is_set("update-file")) {
      std::vector<std::string> names;
      for (const QString& name : dir.entryList(QDir::Files | QDir::Readable, QDir::Name)) {
        names.push_back(name.toStdString());
      }
      const auto package = newest_agent_package(names);
      if (!package) return die("no agent package (palomir-agent_VERSION_ARCH.deb) in " + dir.path().toStdString());
      options.update = offer_package(options.update, *package);
    }
  }
  if (is_set("viewer-dir")) {
    const QDir dir(value("viewer-dir"));
    if (!QFileInfo(dir.filePath("index.html")).isFile()) {
      return die("no index.html in " + dir.path().toStdString());
    }
    options.viewer_dir = dir;
  }

  Server server(std::move(options));
  if (auto listening = server.listen(); !listening) return die(listening.error());
  QObject::connect(hangup->get(), &HangupNotifier::hangup, &server, [&server] {
    if (auto reloaded = server.reload_tls(); !reloaded) {
      std::fprintf(stderr, "devserver: SIGHUP: certificate not reloaded, the one in use stays: %s\n", reloaded.error().c_str());
    }
  });
  const QString listened = server.address().toString();
  const std::string host = listened.contains(':') ? "[" + listened.toStdString() + "]" : listened.toStdString();
  const char* http = server.secure() ? "https" : "http";
  std::printf("viewer: %s://%s:%u/\n", http, host.c_str(), server.signal_port());
  std::printf("signaling: %s://%s:%u/ws\n", server.secure() ? "wss" : "ws", host.c_str(), server.signal_port());
  std::printf("update: %s://%s:%u/api/agent/latest\n", http, host.c_str(), server.update_port());
  std::fflush(stdout);
  return app.exec();
}
