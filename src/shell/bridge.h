#pragma once
// The object each page reaches over the Qt web channel as "bridge". Only
// pages of our own origin are answered.
#include <QObject>
#include <QString>

#include <functional>
#include <string>

#include "common/json.h"
#include "common/result.h"

class QWebEnginePage;

namespace palomir::shell {

// What the bridge needs from the application.
struct BridgeServices {
  std::function<Result<Json>(const std::string& command, const Json& args)> dispatch;
  std::function<Json()> open_channel;  // {"id":…, "url":…}
  std::function<void(const std::string& event, const QString& payload)> emit;
  std::function<void(const std::string& label, const std::string& event, const QString& payload)> emit_to;
  std::function<Result<void>(const QString& url)> open_url;
  std::function<bool()> main_is_focused;
  std::function<bool()> main_is_minimized;
  std::function<void(const QString& level)> request_attention;  // "" withdraws
};

class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(QWebEnginePage* page, const BridgeServices& services, QObject* parent = nullptr);

  // Answers an envelope: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
  Q_INVOKABLE QString call(const QString& command, const QString& args_json);
  Q_INVOKABLE QString version();
  Q_INVOKABLE QString openChannel();
  Q_INVOKABLE void emitEvent(const QString& event, const QString& payload_json);
  Q_INVOKABLE void emitTo(const QString& label, const QString& event, const QString& payload_json);
  Q_INVOKABLE QString openUrl(const QString& url);  // "" on success, else the error
  Q_INVOKABLE bool mainIsFocused();
  Q_INVOKABLE bool mainIsMinimized();
  Q_INVOKABLE void requestUserAttention(const QString& level);

 Q_SIGNALS:
  void event(const QString& name, const QString& payload_json);
  void focusChanged(bool focused);

 private:
  bool allowed() const;
  QWebEnginePage* page_;
  const BridgeServices& services_;
};

}  // namespace palomir::shell
