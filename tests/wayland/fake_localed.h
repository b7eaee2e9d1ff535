#pragma once
// Answers as systemd's localed (org.freedesktop.locale1) with a keyboard
// layout: all that mutter asks of it at start-up, for its keymap.
#include <QObject>
#include <QString>

namespace palomir::testing {

class FakeLocaled : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.locale1")
  Q_PROPERTY(QString X11Layout READ layout)
  Q_PROPERTY(QString X11Variant READ variant)
  Q_PROPERTY(QString X11Options READ options)
  Q_PROPERTY(QString X11Model READ model)

 public:
  explicit FakeLocaled(QString layout, QString variant = {}) : layout_(std::move(layout)), variant_(std::move(variant)) {}
  QString layout() const { return layout_; }
  QString variant() const { return variant_; }
  QString options() const { return {}; }
  QString model() const { return "pc105"; }

 private:
  QString layout_, variant_;
};

}  // namespace palomir::testing
