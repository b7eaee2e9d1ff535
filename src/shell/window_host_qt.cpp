#include "shell/window_host_qt.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QSocketNotifier>
#include <QWidget>
#include <QWindow>

#include <cmath>


namespace palomir::shell {

using commands::Attention;
using commands::kChatToastWindow;
using commands::kOverlayWindow;
using commands::ShapeRect;
using commands::Window;

namespace {

// Qt's global coordinates on X11: each screen keeps its native top-left and
// divides distances inside it by its device pixel ratio.
QScreen* screen_at_native(QPoint root) {
  for (QScreen* s : QGuiApplication::screens()) {
    const QRect g = s->geometry();
    const QRect native(g.topLeft(), (QSizeF(g.size()) * s->devicePixelRatio()).toSize());
    if (native.contains(root)) return s;
  }
  return QGuiApplication::primaryScreen();
}

QPoint native_to_logical(QPoint root, QScreen* screen) {
  if (screen == nullptr) return root;
  const qreal ratio = screen->devicePixelRatio();
  const QPoint origin = screen->geometry().topLeft();
  const QPointF inside = QPointF(root - origin) / ratio;
  return origin + QPoint(int(std::floor(inside.x())), int(std::floor(inside.y())));
}

}  // namespace

class QtWindowHost::QtWindow : public Window {
 public:
  QtWindow(QtWindowHost& host, std::string label) : host_(host), label_(std::move(label)) {}
  void bind(QWidget* widget) { widget_ = widget; }

  Result<void> set_size(uint32_t width, uint32_t height) override {
    auto w = live();
    if (!w) return fail(w.error());
    if (width > QWIDGETSIZE_MAX || height > QWIDGETSIZE_MAX) {
      return fail("크기가 너무 큽니다: " + std::to_string(width) + "×" + std::to_string(height));
    }
    QScreen* screen = (*w)->screen();
    const qreal ratio = screen != nullptr ? screen->devicePixelRatio() : 1.0;
    const QSize size(int(std::ceil(width / ratio)), int(std::ceil(height / ratio)));
    // A window that is not resizable keeps a fixed size; it moves with us.
    if ((*w)->minimumSize() == (*w)->maximumSize()) {
      (*w)->setFixedSize(size);
    } else {
      (*w)->resize(size);
    }
    if ((*w)->size() != size) {
      return fail("창 크기가 " + std::to_string((*w)->width()) + "×" + std::to_string((*w)->height()) +
                  "에 머물렀습니다");
    }
    return {};
  }

  Result<void> set_position(int32_t left, int32_t top) override {
    auto w = live();
    if (!w) return fail(w.error());
    QPoint root(left, top);
    if (host_.native_) {
      const NativePoint p = host_.native_->to_native(left, top);
      root = QPoint(p.x, p.y);
    }
    (*w)->move(native_to_logical(root, screen_at_native(root)));
    return {};
  }

  Result<void> set_always_on_top(bool on) override {
    auto w = live();
    if (!w) return fail(w.error());
    if ((*w)->windowFlags().testFlag(Qt::WindowStaysOnTopHint) == on) return {};
    // Changing flags hides a top-level window; it comes back as it was.
    const bool visible = (*w)->isVisible();
    (*w)->setWindowFlag(Qt::WindowStaysOnTopHint, on);
    if (visible) (*w)->show();
    if ((*w)->windowFlags().testFlag(Qt::WindowStaysOnTopHint) != on) return fail("창 속성을 바꾸지 못했습니다");
    return {};
  }

  Result<void> show() override {
    auto w = live();
    if (!w) return fail(w.error());
    (*w)->show();
    (*w)->raise();
    if (!(*w)->isVisible()) return fail("창이 화면에 나타나지 않았습니다");
    host_.restack_on_top();
    return {};
  }

  Result<void> hide() override {
    auto w = live();
    if (!w) return fail(w.error());
    (*w)->hide();
    return {};
  }

  Result<void> set_title(std::string_view title) override {
    auto w = live();
    if (!w) return fail(w.error());
    const QString text = QString::fromUtf8(title.data(), qsizetype(title.size()));
    (*w)->setWindowTitle(text);
    if ((*w)->windowTitle() != text) return fail("제목을 바꾸지 못했습니다");
    return {};
  }

  Result<void> request_attention(Attention level) override {
    auto w = live();
    if (!w) return fail(w.error());
    const bool on = level != Attention::Off;
    if (host_.native_) return host_.native_->set_demands_attention((*w)->winId(), on);
    // Elsewhere Qt can raise the request but never withdraw it.
    if (on) QApplication::alert(*w, 0);
    return {};
  }

  Result<void> unminimize() override {
    auto w = live();
    if (!w) return fail(w.error());
    if ((*w)->isMinimized()) (*w)->setWindowState((*w)->windowState() & ~Qt::WindowMinimized);
    return {};
  }

  Result<void> focus() override {
    auto w = live();
    if (!w) return fail(w.error());
    if (!(*w)->isVisible()) return fail("창이 화면에 없습니다");
    (*w)->raise();
    (*w)->activateWindow();
    host_.restack_on_top();
    if (host_.native_ && !host_.native_->window_manager_running()) return host_.native_->focus((*w)->winId());
    return {};
  }

  Result<void> set_click_through(bool on) override {
    auto w = live();
    if (!w) return fail(w.error());
    const auto id = (*w)->winId();  // the native window exists from here on
    if (host_.native_) return host_.native_->set_click_through(id, on);
    QWindow* handle = (*w)->windowHandle();
    if (handle == nullptr) return fail("창의 네이티브 핸들이 없습니다");
    handle->setFlag(Qt::WindowTransparentForInput, on);
    return {};
  }

  Result<void> set_shape(const std::optional<std::vector<ShapeRect>>& visible) override {
    auto w = live();
    if (!w) return fail(w.error());
    const auto id = (*w)->winId();
    if (host_.native_) return host_.native_->set_shape(id, visible);
    // Elsewhere the window is left as the toolkit made it.
    if (!visible) return {};
    return fail("이 화면 환경에서는 창 모양을 바꿀 수 없습니다");
  }

  Result<void> change_shape(std::span<const ShapeRect> added, std::span<const ShapeRect> removed) override {
    auto w = live();
    if (!w) return fail(w.error());
    const auto id = (*w)->winId();
    if (host_.native_) return host_.native_->change_shape(id, added, removed);
    return fail("이 화면 환경에서는 창 모양을 바꿀 수 없습니다");
  }

 private:
  Result<QWidget*> live() {
    if (widget_.isNull()) return fail("창 '" + label_ + "'이(가) 닫혔습니다");
    return widget_.data();
  }

  QtWindowHost& host_;
  std::string label_;
  QPointer<QWidget> widget_;
};

QtWindowHost::QtWindowHost(Lookup lookup, PageEvents& events, std::unique_ptr<NativeWindows> native)
    : lookup_(std::move(lookup)), events_(events), native_(std::move(native)) {}

QtWindowHost::~QtWindowHost() = default;

Window* QtWindowHost::window(std::string_view label) {
  QWidget* widget = lookup_(label);
  if (widget == nullptr) return nullptr;
  auto it = windows_.find(label);
  if (it == windows_.end()) {
    it = windows_.emplace(std::string(label), std::make_unique<QtWindow>(*this, std::string(label))).first;
  }
  it->second->bind(widget);
  return it->second.get();
}

Result<void> QtWindowHost::emit(std::string_view event, const Json& payload) { return events_.emit(event, payload); }

void QtWindowHost::post(std::function<void()> task) {
  // Queued on the application object, which lives on the main thread; a
  // task still queued when the event loop ends is dropped with it.
  if (qApp == nullptr) return;
  QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
}

void QtWindowHost::follow_compositing(std::function<void(bool)> changed) {
  compositing_changed_ = std::move(changed);
  // No window system helpers: the toolkit's translucency is all there is.
  if (!native_) {
    compositing_changed_(true);
    return;
  }
  compositor_ = native_->watch_compositor();
  // Unknown counts as none: a shaped window under a compositing manager
  // still looks right, an unshaped one without a manager hides the screen.
  if (!compositor_) {
    compositing_changed_(false);
    return;
  }
  if (compositor_->follows()) {
    compositor_events_ = std::make_unique<QSocketNotifier>(compositor_->fd(), QSocketNotifier::Read);
    QObject::connect(compositor_events_.get(), &QSocketNotifier::activated, compositor_events_.get(), [this] {
      if (compositor_->update()) compositing_changed_(compositor_->running());
    });
  }
  compositor_->update();
  compositing_changed_(compositor_->running());
}

void QtWindowHost::restack_on_top() {
  for (std::string_view label : {kOverlayWindow, kChatToastWindow}) {
    QWidget* w = lookup_(label);
    if (w != nullptr && w->isVisible() && w->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) w->raise();
  }
}

}  // namespace palomir::shell
