#include "shell/bridge.h"

#include <QWebEnginePage>

#include "shell/build_config.h"
#include "commands/command_table.h"
#include "shell/page_scheme.h"

namespace palomir::shell {
namespace {

constexpr const char* kRefused = "이 페이지에서는 호출할 수 없습니다";

QString envelope_error(const std::string& error) {
  Json e = Json::object();
  e["ok"] = false;
  e["error"] = error;
  return QString::fromStdString(e.dump());
}

bool valid_json(const QString& text) { return Json::accept(text.toStdString()); }

}  // namespace

Bridge::Bridge(QWebEnginePage* page, const BridgeServices& services, QObject* parent)
    : QObject(parent), page_(page), services_(services) {}

bool Bridge::allowed() const { return is_own_url(page_->url()); }

QString Bridge::call(const QString& command, const QString& args_json) {
  if (!allowed()) return envelope_error(kRefused);
  Result<Json> args = commands::parse_arguments(args_json.toStdString());
  if (!args) return envelope_error(args.error());
  Result<Json> result = services_.dispatch(command.toStdString(), *args);
  if (!result) return envelope_error(result.error());
  Json e = Json::object();
  e["ok"] = true;
  e["value"] = std::move(*result);
  return QString::fromStdString(e.dump());
}

QString Bridge::version() { return build::kVersion; }

QString Bridge::openChannel() {
  if (!allowed()) return envelope_error(kRefused);
  Json e = Json::object();
  e["ok"] = true;
  e["value"] = services_.open_channel();
  return QString::fromStdString(e.dump());
}

void Bridge::emitEvent(const QString& event, const QString& payload_json) {
  if (allowed() && valid_json(payload_json)) services_.emit(event.toStdString(), payload_json);
}

void Bridge::emitTo(const QString& label, const QString& event, const QString& payload_json) {
  if (allowed() && valid_json(payload_json)) {
    services_.emit_to(label.toStdString(), event.toStdString(), payload_json);
  }
}

QString Bridge::openUrl(const QString& url) {
  if (!allowed()) return kRefused;
  auto opened = services_.open_url(url);
  return opened ? QString() : QString::fromStdString(opened.error());
}

bool Bridge::mainIsFocused() { return allowed() && services_.main_is_focused(); }
bool Bridge::mainIsMinimized() { return allowed() && services_.main_is_minimized(); }

void Bridge::requestUserAttention(const QString& level) {
  if (allowed()) services_.request_attention(level);
}

}  // namespace palomir::shell
