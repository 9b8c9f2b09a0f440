/*
 * Fetches one document per request over https through a QNetworkAccessManager owned by the
 * fetcher, giving each caller its answer later on the main thread. The TLS configuration, the
 * optional extra CA and the time limit are set once in the constructor and applied to every
 * request. Each reply's callbacks capture a shared liveness flag, which the destructor clears, so
 * replies that finish during teardown give no answer. Failure of any kind is reported as
 * std::nullopt.
 */
#include "src/GUI/Qt/QtFeedFetcher.h"

#include "Tarvo/Common/Logging.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

namespace Zembrin {

struct QtFeedFetcher::Impl {
    std::unique_ptr<QNetworkAccessManager> network = std::make_unique<QNetworkAccessManager>();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Applied per request as the transfer timeout, in milliseconds.
    std::chrono::milliseconds limit;
    // Cleared first when the fetcher goes: a reply the manager's teardown
    // finishes then answers no one.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

QtFeedFetcher::QtFeedFetcher(const std::string& extraCaFile, std::chrono::milliseconds limit)
    : m(std::make_unique<Impl>())
{
    m->limit = limit;
    if (!extraCaFile.empty()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(QString::fromStdString(extraCaFile));
        // A file with no certificate is only logged; adding the empty list leaves the trust
        // unchanged.
        if (extra.isEmpty())
            TLOG_ERROR("QtFeedFetcher: no certificate in %s", extraCaFile.c_str());
        m->tls.addCaCertificates(extra);
    }
    // Redirects are followed only while they stay on https.
    m->network->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

QtFeedFetcher::~QtFeedFetcher()
{
    *m->alive = false;
}

void QtFeedFetcher::fetch(const std::string& url, std::function<void(std::optional<std::string>)> answer)
{
    const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    if (!address.isValid() || address.scheme() != QLatin1String("https") || address.host().isEmpty()) {
        TLOG_ERROR("QtFeedFetcher: the update feed must be an https address");
        // Even a rejected address is answered asynchronously, as the contract promises; with the
        // manager as context, the timer is dropped if the manager goes first.
        QTimer::singleShot(0, m->network.get(), [alive = m->alive, answer = std::move(answer)] {
            if (*alive)
                answer(std::nullopt);
        });
        return;
    }
    QNetworkRequest request(address);
    request.setSslConfiguration(m->tls);
    request.setTransferTimeout(static_cast<int>(m->limit.count()));
    QNetworkReply* reply = m->network->get(request);
    // A body larger than any feed is cut off as it arrives.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        // With kMaxBody at 64 KiB the transfer stops once more than 65536 bytes have arrived; the
        // abort makes the reply fail.
        if (received > kMaxBody)
            reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, m->network.get(),
                     [reply, alive = m->alive, answer = std::move(answer)] {
        // The reply is deleted on the next event-loop pass, after this handler returns.
        reply->deleteLater();
        if (!*alive)
            return;
        // A reply that never reached HTTP has no status attribute and reads as 0.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // The URL read here is the final one after redirects, which is checked to be https as
        // well.
        if (reply->error() != QNetworkReply::NoError || status != 200 ||
            reply->url().scheme() != QLatin1String("https")) {
            TLOG_INFO("QtFeedFetcher: no feed (%s, HTTP %d)", reply->errorString().toStdString().c_str(), status);
            answer(std::nullopt);
            return;
        }
        // Reading one byte beyond the limit tells a body of exactly 65536 bytes from a longer one.
        const QByteArray body = reply->read(kMaxBody + 1);
        if (body.size() > kMaxBody) {
            answer(std::nullopt);
            return;
        }
        answer(body.toStdString());
    });
}

} // namespace Zembrin
