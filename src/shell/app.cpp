#include "shell/app.h"

#include <QApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSocketNotifier>
#include <QUrl>
#include <QWebEngineProfile>
#include <QWindow>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <string_view>
#include <vector>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include "capture/frame_buffer.h"
#include "commands/command_table.h"
#include "commands/commands_input.h"
#include "commands/commands_monitors.h"
#include "commands/commands_stream.h"
#include "commands/commands_system.h"
#include "commands/commands_window.h"
#include "commands/restart.h"
#include "frame_channel/channel_server.h"
#include "input/input_target.h"
#include "input/input_thread.h"
#include "platform/platform.h"
#include "shell/build_config.h"
#include "shell/content_policy.h"
#include "shell/page_scheme.h"
#include "shell/render_mode.h"
#include "shell/window_host_qt.h"
#include "shell/windows.h"

namespace palomir::shell {

using commands::Attention;
using commands::ChildReaper;
using commands::CommandTable;
using commands::kMainWindow;
using commands::LaunchCommand;
using commands::Opener;
using commands::OverlayShape;
using commands::Window;
using frame_channel::ChannelServer;

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "Palomir Agent: 시작하지 못했습니다: %s\n", message.c_str());
  std::exit(1);
}

// SIGINT and SIGTERM end the event loop normally, so everything is released
// in order instead of the process dying mid-frame.
int signal_pipe[2] = {-1, -1};
void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &byte, 1);
}

QByteArray config_module() {
  Json signaling = build::kSignalingUrl;
  Json update = build::kUpdateBaseUrl;
  return QByteArray("// Build settings of this agent.\nexport const signalingUrl = ") +
         QByteArray::fromStdString(signaling.dump()) + ";\nexport const updateBaseUrl = " +
         QByteArray::fromStdString(update.dump()) + ";\n";
}

}  // namespace

int run(int argc, char** argv, const ExtraCommands& extra_commands) {
  // libjpeg-turbo reads these on every compression; the tile format is fixed
  // (baseline, Huffman, no restarts), so the environment must not change it.
  for (const char* name : {"TJ_OPTIMIZE", "TJ_RESTART", "TJ_PROGRESSIVE", "TJ_ARITHMETIC"}) ::unsetenv(name);
  ChildReaper reaper;
  reap_inherited_children(reaper);
  // Before the web engine starts: it may rewrite the process's argument area.
  const Result<LaunchCommand> launch = commands::read_launch_command();
  Result<platform::Choice> choice = platform::choose(std::getenv);
  if (!choice) fatal(choice.error());
  if (!platform::available(choice->kind)) {
    // What this build lacks runs through the X server the session offers
    // (Xwayland), as before there was a choice.
    choice->reason += ", 이 빌드에 없어 X11로 대신함";
    choice->kind = platform::Kind::X11;
  }
  std::fprintf(stderr, "Palomir Agent: 플랫폼 %s (%s)\n", std::string(platform::name(choice->kind)).c_str(),
               choice->reason.c_str());
  platform::before_toolkit(choice->kind);
  register_page_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  {
    const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    const std::vector<std::string_view> args(argv, argv + argc);
    if (software_scene_graph(flags != nullptr ? flags : "", args, std::getenv("QT_QUICK_BACKEND")))
      QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(build::kProductName);
  QApplication::setApplicationVersion(build::kVersion);
  QApplication::setDesktopFileName(build::kBundleId);
  // After the application object: a backend may talk D-Bus and run threads
  // with event loops of their own.
  Result<platform::Backends> made = platform::make_backends(choice->kind, &reaper);
  if (!made) fatal(made.error());
  platform::Backends backends = std::move(*made);

  // Managed state, created once, in this order.
  capture::FrameBuffer frames;

  ChannelServer channels(kOrigin);
  if (!channels.listen()) fatal("프레임 채널을 열 수 없습니다");
  // Ends (and joins) its threads before the channels they send on go.
  stream::StreamSession session(frames, backends.capture);
  // The session keeps the record of the shared monitor; input and the
  // overlay read it through this view.
  input::InputTarget target(session.monitor());

  CommandTable table(&channels);
  capture::DisplayService& displays = *backends.displays;
  input::InputSystem& input_system = *backends.input;

  // Off the record: the agent keeps no state between runs.
  QWebEngineProfile profile;
  PageSchemeHandler scheme_handler(
      QByteArray::fromStdString(content_policy(build::kSignalingUrl, build::kUpdateBaseUrl, channels.port())),
      config_module());
  profile.installUrlSchemeHandler(kScheme, &scheme_handler);

  std::unique_ptr<AppWindows> windows;
  BridgeServices services;
  services.dispatch = [&table](const std::string& command, const Json& args) {
    return table.dispatch(command, args);
  };
  services.open_channel = [&channels] {
    auto ticket = channels.open_channel();
    Json j = Json::object();
    j["id"] = ticket.id;
    j["url"] = ticket.url.toStdString();
    return j;
  };
  services.emit = [&windows](const std::string& event, const QString& payload) {
    windows->emit_text(event, payload);
  };
  services.emit_to = [&windows](const std::string& label, const std::string& event, const QString& payload) {
    windows->emit_text_to(label, event, payload);
  };
  Opener& opener = *backends.opener;
  services.open_url = [&opener](const QString& url) { return open_for_page(opener, url.toStdString()); };
  services.main_is_focused = [&windows] {
    QWidget* main = windows->window(kMainWindow);
    return main != nullptr && main->isActiveWindow();
  };
  services.main_is_minimized = [&windows] {
    QWidget* main = windows->window(kMainWindow);
    return main != nullptr && main->isMinimized();
  };
  std::unique_ptr<QtWindowHost> window_host;
  services.request_attention = [&window_host](const QString& level) {
    if (Window* main = window_host->window(kMainWindow)) {
      const Attention attention = level == "critical"        ? Attention::Critical
                                  : level == "informational" ? Attention::Informational
                                                             : Attention::Off;
      (void)main->request_attention(attention);
    }
  };

  windows = std::make_unique<AppWindows>(&profile, services);
  window_host = std::make_unique<QtWindowHost>(
      [&windows](std::string_view label) { return windows->window(label); }, *windows,
      backends.native_windows ? backends.native_windows() : nullptr);

  // Command registration
  register_monitor_commands(table, displays);
  register_stream_commands(table, session);
  register_window_commands(table, *window_host, target, displays);
  OverlayShape overlay_shape(*window_host);
  register_overlay_shape_command(table, overlay_shape);
  // Input is posted on a thread of its own; a failure found there reaches
  // the main page as "input-failure", which it treats like a refused
  // inject_input.
  input::InputThread input_thread(input_system, displays, ::getpid(), [&app, &windows](const std::string& error) {
    QMetaObject::invokeMethod(
        &app,
        [&windows, text = Json(error).dump()] {
          if (windows) windows->emit_text_to(kMainWindow, "input-failure", QString::fromStdString(text));
        },
        Qt::QueuedConnection);
  });
  register_input_commands(table, target, input_thread, displays);
  register_system_commands(table, opener, *backends.settings, *backends.permissions, [&launch, &input_thread] {
    // No destructor runs across exec: the supporter's held keys and buttons
    // and the borrowed key codes are given back first.
    (void)input_thread.finish(std::chrono::seconds(10));
    exec_fresh_instance(launch.value_or(LaunchCommand{"/proc/self/exe", {"agent"}}));
  });
  if (extra_commands) extra_commands(table, *windows);

  QObject::connect(&app, &QGuiApplication::focusWindowChanged, &app, [&windows](QWindow*) {
    const bool focused = windows->window(kMainWindow)->isActiveWindow();
    for (const auto& spec : kWindows) Q_EMIT windows->find(spec.label)->bridge()->focusChanged(focused);
  });

  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signal_pipe) != 0) fatal("신호 처리 준비 실패");
  QSocketNotifier signal_notifier(signal_pipe[0], QSocketNotifier::Read);
  QObject::connect(&signal_notifier, &QSocketNotifier::activated, &app, [] { QApplication::quit(); });
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  // From here on, and whenever a compositing manager starts or stops.
  window_host->follow_compositing([&overlay_shape](bool running) {
    if (auto r = overlay_shape.set_compositing(running); !r) std::fprintf(stderr, "overlay: %s\n", r.error().c_str());
  });

  windows->show_initial();
  const int code = app.exec();
  // The share ends while everything its listeners reach is still there.
  session.stop();
  windows.reset();  // pages go before the profile
  return code;
}

}  // namespace palomir::shell
