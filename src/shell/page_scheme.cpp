#include "shell/page_scheme.h"

#include <QBuffer>
#include <QFile>
#include <QRegularExpression>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace palomir::shell {

void register_page_scheme() {
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure: WebRTC and other secure-context APIs work; CORS: module scripts load.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);
}

bool is_own_url(const QUrl& url) { return url.scheme() == kScheme && url.host() == "app"; }

PageSchemeHandler::PageSchemeHandler(QByteArray content_policy, QByteArray config_module, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent),
      content_policy_(std::move(content_policy)),
      config_module_(std::move(config_module)) {}

namespace {

QByteArray mime_for(const QString& name) {
  if (name.endsWith(".html")) return "text/html";
  if (name.endsWith(".js")) return "text/javascript";
  if (name.endsWith(".css")) return "text/css";
  if (name.endsWith(".svg")) return "image/svg+xml";
  if (name.endsWith(".png")) return "image/png";
  return "application/octet-stream";
}

// The policy goes first in <head>, before any script can run.
QByteArray with_policy(QByteArray html, const QByteArray& policy) {
  const QByteArray meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">";
  const qsizetype head = html.indexOf("<head>");
  if (head >= 0) return html.insert(head + 6, meta);
  return meta + html;
}

}  // namespace

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (job->requestMethod() != "GET" || !is_own_url(url)) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  QString name = url.path();
  if (name == "/" || name.isEmpty()) name = "/index.html";
  name = name.mid(1);
  // Plain names, flat or below common/: nothing outside the compiled-in pages
  // can be named.
  static const QRegularExpression kPlainName("^(common/)?[A-Za-z0-9_-][A-Za-z0-9._-]*$");
  if (!kPlainName.match(name).hasMatch()) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }

  QByteArray body;
  if (name == "config.js") {
    body = config_module_;
  } else if (name == "qwebchannel.js") {
    // Qt's web channel client, offered to shell.js as an ES module.
    QFile file(":/qtwebchannel/qwebchannel.js");
    if (!file.open(QIODevice::ReadOnly)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    body = file.readAll() + "\nexport { QWebChannel };\n";
  } else {
    QFile file(":/pages/" + name);
    if (!file.open(QIODevice::ReadOnly)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    body = file.readAll();
  }
  if (name.endsWith(".html")) body = with_policy(std::move(body), content_policy_);

  auto* buffer = new QBuffer(job);  // owned by the job
  buffer->setData(body);
  buffer->open(QIODevice::ReadOnly);
  job->reply(mime_for(name), buffer);
}

}  // namespace palomir::shell
