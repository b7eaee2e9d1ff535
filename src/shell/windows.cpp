#include "shell/windows.h"

#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include <cstdio>
#include <cstdlib>

#include "shell/page_scheme.h"

namespace palomir::shell {

bool OwnPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) { return is_own_url(url); }

QWebEnginePage* OwnPage::createWindow(WebWindowType) { return nullptr; }

void OwnPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                       const QString& source) {
  // Page logs stay out of the way unless asked for while developing.
  static const bool enabled = std::getenv("PALOMIR_PAGE_LOG") != nullptr;
  if (enabled) {
    std::fprintf(stderr, "page %s:%d [%d] %s\n", qPrintable(source), line, int(level), qPrintable(message));
  }
}

AppWindow::AppWindow(const WindowSpec& spec, QWebEngineProfile* profile, const BridgeServices& services)
    : spec_(spec),
      view_(std::make_unique<QWebEngineView>()),
      page_(std::make_unique<OwnPage>(profile)),
      channel_(std::make_unique<QWebChannel>()),
      bridge_(std::make_unique<Bridge>(page_.get(), services)) {
  Qt::WindowFlags flags = Qt::Window;
  if (!spec.decorations) flags |= Qt::FramelessWindowHint;
  if (spec.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (spec.skip_taskbar) flags |= Qt::Tool;
  view_->setWindowFlags(flags);
  view_->setWindowTitle(QString::fromUtf8(spec.title.data(), qsizetype(spec.title.size())));
  view_->resize(spec.width, spec.height);
  if (!spec.resizable) view_->setFixedSize(spec.width, spec.height);
  if (!spec.focused) view_->setAttribute(Qt::WA_ShowWithoutActivating);
  if (spec.transparent) {
    view_->setAttribute(Qt::WA_TranslucentBackground);
    page_->setBackgroundColor(Qt::transparent);
  }
  page_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  page_->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  channel_->registerObject("bridge", bridge_.get());
  page_->setWebChannel(channel_.get());
  view_->setPage(page_.get());
  view_->winId();  // the native window exists from the start, shown or not
}

AppWindow::~AppWindow() {
  // The view lets go of the page before the page goes.
  view_->setPage(nullptr);
  page_.reset();
}

void AppWindow::load() { page_->load(QUrl(QString(kOrigin) + "/" + spec_.page)); }

AppWindows::AppWindows(QWebEngineProfile* profile, const BridgeServices& services) {
  for (const WindowSpec& spec : kWindows) windows_.push_back(std::make_unique<AppWindow>(spec, profile, services));
}

AppWindows::~AppWindows() = default;

AppWindow* AppWindows::find(std::string_view label) {
  for (auto& w : windows_)
    if (label == w->spec().label) return w.get();
  return nullptr;
}

QWidget* AppWindows::window(std::string_view label) {
  AppWindow* w = find(label);
  return w != nullptr ? w->view() : nullptr;
}

void AppWindows::show_initial() {
  for (auto& w : windows_) {
    w->load();
    if (w->spec().visible) {
      w->view()->show();
      if (w->spec().focused) w->view()->activateWindow();
    }
  }
}

void AppWindows::emit_text(std::string_view event, const QString& payload_json) {
  const QString name = QString::fromUtf8(event.data(), qsizetype(event.size()));
  for (auto& w : windows_) Q_EMIT w->bridge()->event(name, payload_json);
}

void AppWindows::emit_text_to(std::string_view label, std::string_view event, const QString& payload_json) {
  const QString name = QString::fromUtf8(event.data(), qsizetype(event.size()));
  for (auto& w : windows_)
    if (label == w->spec().label) Q_EMIT w->bridge()->event(name, payload_json);
}

Result<void> AppWindows::emit(std::string_view event, const Json& payload) {
  emit_text(event, QString::fromStdString(payload.dump()));
  return {};
}

Result<void> AppWindows::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  if (find(label) == nullptr) return fail("창을 찾을 수 없습니다: " + std::string(label));
  emit_text_to(label, event, QString::fromStdString(payload.dump()));
  return {};
}

}  // namespace palomir::shell
