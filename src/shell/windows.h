#pragma once
// The three windows of the agent, created hidden or shown at start-up and
// never created or closed afterwards. Each holds a web view on our own
// origin with its own web channel and bridge.
#include <QString>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "commands/window_host.h"
#include "shell/bridge.h"
#include "shell/page_events.h"

class QWebEngineProfile;

namespace palomir::shell {

struct WindowSpec {
  std::string_view label;
  const char* page;
  std::string_view title;
  int width;
  int height;
  bool visible;
  bool decorations;
  bool resizable;
  bool transparent;
  bool always_on_top;
  bool focused;
  bool skip_taskbar;
};

// Content protection (excluding the overlay from screen captures) and window
// shadows have no X11 counterpart; they are left out there.
inline constexpr std::array<WindowSpec, 3> kWindows{{
    {commands::kMainWindow, "index.html", commands::kMainTitle, 420, 640, true, true, true, false, false, true, false},
    {commands::kOverlayWindow, "overlay.html", commands::kOverlayTitle, 800, 600, false, false, false, true, true,
     false, true},
    {commands::kChatToastWindow, "toast.html", commands::kChatToastTitle, int{commands::kToastWidth},
     int{commands::kToastHeight}, false, false, false, false, true, false, true},
}};

// Refuses navigation away from our own pages and new windows.
class OwnPage : public QWebEnginePage {
  Q_OBJECT
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;
};

class AppWindow {
 public:
  AppWindow(const WindowSpec& spec, QWebEngineProfile* profile, const BridgeServices& services);
  ~AppWindow();
  const WindowSpec& spec() const { return spec_; }
  QWebEngineView* view() { return view_.get(); }
  Bridge* bridge() { return bridge_.get(); }
  void load();

 private:
  const WindowSpec& spec_;
  std::unique_ptr<QWebEngineView> view_;
  std::unique_ptr<OwnPage> page_;
  std::unique_ptr<QWebChannel> channel_;
  std::unique_ptr<Bridge> bridge_;
};

class AppWindows : public PageEvents {
 public:
  AppWindows(QWebEngineProfile* profile, const BridgeServices& services);
  ~AppWindows() override;
  // The window with this label, or null.
  QWidget* window(std::string_view label);
  AppWindow* find(std::string_view label);
  void show_initial();

  Result<void> emit(std::string_view event, const Json& payload) override;
  Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  void emit_text(std::string_view event, const QString& payload_json);
  void emit_text_to(std::string_view label, std::string_view event, const QString& payload_json);

 private:
  std::vector<std::unique_ptr<AppWindow>> windows_;
};

}  // namespace palomir::shell
