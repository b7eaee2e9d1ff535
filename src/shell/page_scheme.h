#pragma once
// Serves the pages compiled into the executable as the application's own
// secure origin, palomir://app, with the content policy in every page.
#include <QByteArray>
#include <QString>
#include <QWebEngineUrlSchemeHandler>

namespace palomir::shell {

inline constexpr const char* kScheme = "palomir";
inline constexpr const char* kOrigin = "palomir://app";

// Must run before the QApplication is created.
void register_page_scheme();

// True for URLs of our own pages.
bool is_own_url(const QUrl& url);

class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  PageSchemeHandler(QByteArray content_policy, QByteArray config_module, QObject* parent = nullptr);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  QByteArray content_policy_;
  QByteArray config_module_;
};

}  // namespace palomir::shell
