#include "platform/gnome/display_config.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QVariantMap>

#include <cstdio>

#include "platform/gnome/dbus_wait.h"

namespace palomir::platform::gnome {
namespace {

const QString kService = "org.gnome.Mutter.DisplayConfig";
const QString kPath = "/org/gnome/Mutter/DisplayConfig";
const QString kInterface = "org.gnome.Mutter.DisplayConfig";

const char* const kUnreadable = "모니터 정보를 읽지 못했습니다.";

MonitorSpec read_spec(const QDBusArgument& arg) {
  MonitorSpec spec;
  QString connector, vendor, product, serial;
  arg.beginStructure();
  arg >> connector >> vendor >> product >> serial;
  arg.endStructure();
  return {connector.toStdString(), vendor.toStdString(), product.toStdString(), serial.toStdString()};
}

// a(siiddada{sv})
std::vector<Mode> read_modes(const QDBusArgument& arg) {
  std::vector<Mode> modes;
  arg.beginArray();
  while (!arg.atEnd()) {
    QString id;
    int width = 0, height = 0;
    double refresh = 0, preferred = 1;
    QList<double> scales;
    QVariantMap props;
    arg.beginStructure();
    arg >> id >> width >> height >> refresh >> preferred >> scales >> props;
    arg.endStructure();
    modes.push_back({id.toStdString(), width, height, refresh, preferred, props.value("is-current").toBool()});
  }
  arg.endArray();
  return modes;
}

// a((ssss)a(siiddada{sv})a{sv})
std::vector<PhysicalMonitor> read_monitors(const QDBusArgument& arg) {
  std::vector<PhysicalMonitor> monitors;
  arg.beginArray();
  while (!arg.atEnd()) {
    PhysicalMonitor m;
    QVariantMap props;
    arg.beginStructure();
    m.spec = read_spec(arg);
    m.modes = read_modes(arg);
    arg >> props;
    arg.endStructure();
    m.display_name = props.value("display-name").toString().toStdString();
    m.builtin_property = props.value("is-builtin").toBool();
    monitors.push_back(std::move(m));
  }
  arg.endArray();
  return monitors;
}

// a(iiduba(ssss)a{sv})
std::vector<LogicalMonitor> read_logical(const QDBusArgument& arg) {
  std::vector<LogicalMonitor> logical;
  arg.beginArray();
  while (!arg.atEnd()) {
    LogicalMonitor l;
    QVariantMap props;
    arg.beginStructure();
    arg >> l.x >> l.y >> l.scale >> l.transform >> l.primary;
    arg.beginArray();
    while (!arg.atEnd()) l.monitors.push_back(read_spec(arg));
    arg.endArray();
    arg >> props;
    arg.endStructure();
    logical.push_back(std::move(l));
  }
  arg.endArray();
  return logical;
}

}  // namespace

DisplayConfig::DisplayConfig(QDBusConnection bus) : bus_(std::move(bus)) {}
DisplayConfig::~DisplayConfig() = default;

Result<std::unique_ptr<DisplayConfig>> DisplayConfig::open(QDBusConnection bus) {
  if (!bus.isConnected()) return fail("세션 버스에 연결하지 못했습니다.");
  auto registered = bus.interface()->isServiceRegistered(kService);
  if (!registered.isValid() || !registered.value()) return fail("화면 구성 서비스(mutter)를 찾지 못했습니다.");
  std::unique_ptr<DisplayConfig> config(new DisplayConfig(std::move(bus)));
  config->signal_ = std::make_unique<DBusSignal>(config->bus_, kService, kPath, kInterface, "MonitorsChanged",
                                                 [c = config.get()](const QDBusMessage&) {
                                                   if (c->changed_) c->changed_();
                                                 });
  return config;
}

void DisplayConfig::on_changed(std::function<void()> callback) { changed_ = std::move(callback); }

Result<CurrentState> DisplayConfig::current_state() {
  auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCurrentState");
  QDBusMessage reply = bus_.call(call, QDBus::Block, 5000);
  if (reply.type() != QDBusMessage::ReplyMessage) return fail(kUnreadable);
  const auto args = reply.arguments();
  if (args.size() != 4 || reply.signature() != "ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}")
    return fail(kUnreadable);
  CurrentState state;
  state.serial = args[0].toUInt();
  state.monitors = read_monitors(args[1].value<QDBusArgument>());
  state.logical_monitors = read_logical(args[2].value<QDBusArgument>());
  QVariantMap props;
  args[3].value<QDBusArgument>() >> props;
  // Without "layout-mode" mutter lays out in physical pixels.
  state.layout_mode = props.value("layout-mode", 2u).toUInt() == 1 ? LayoutMode::logical : LayoutMode::physical;
  return state;
}

Result<std::vector<Monitor>> DisplayConfig::monitors() {
  auto state = current_state();
  if (!state) return fail(state.error());
  return monitors_from_state(*state);
}

}  // namespace palomir::platform::gnome
