/*
 * Checks a configured https address for an update offer, downloads the offered package under a
 * size limit and sha256 check, and hands it to xdg-open. The path runs load_prefs,
 * register_notification, start, then request; the fetched answer is posted through the
 * notification center, empty on any failure, and the observer queues process_update_check on this
 * object's thread. That step offers a link, reuses a verified earlier download or calls
 * start_download, whose reply handlers end in commit or fail_download. m_state carries the
 * outcome: execute_installer acts only in link_offered or offered, and poll_opener turns a
 * finished opener into handed_over and quit_requested.
 */
#include "kova_update_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>

#include "kova_logger.h"
#include "kova_notification_center.h"

extern char** environ;

namespace {

// The opener is checked every 100 ms, so about 300 checks at most fall within the 30 s wait below.
constexpr int kOpenerPollMs = 100;
// The package installer may stay open until the user closes it: after this
// long it counts as handed over and the application quits all the same.
constexpr qint64 kOpenerWaitMs = 30000;

// For log arguments: the bytes live until the end of the full expression.
#define TEXT(value) (value).toUtf8().constData()

}  // namespace

// A null center falls back to the default one, so m_center is never null afterwards.
kova_update_manager::kova_update_manager(kova_update_config config, kova_notification_center* center,
                                         QObject* parent)
    : QObject(parent),
      m_config(std::move(config)),
      m_center(center ? center : &kova_notification_center::default_center()) {
    // Every request says itself that it stores nothing; no cookie jar, no cache.
    m_network.setCookieJar(nullptr);
    m_network.setCache(nullptr);
    m_opener_poll.setInterval(kOpenerPollMs);
    connect(&m_opener_poll, &QTimer::timeout, this, &kova_update_manager::poll_opener);
}

// The observer goes first, so the finished handler of the fetch aborted below posts to no lambda
// of this object; with m_download_failed already set, the download's handlers and fail_download
// return at once.
kova_update_manager::~kova_update_manager() {
    if (m_observer) m_center->remove_observer(m_observer);
    m_download_failed = true;  // a download cut short by the exit leaves no file
    if (m_fetch) m_fetch->abort();
    if (m_download_connection) m_download_connection->abort();
}

// A missing key gives the configured default address and skip 0; a key present with an empty
// address stays empty, and start then ends the check as done.
void kova_update_manager::load_prefs(QSettings& prefs) {
    m_update_url = prefs.contains("kova_update_url") ? prefs.value("kova_update_url").toString()
                                                     : QString::fromStdString(m_config.default_url);
    m_update_skip = prefs.contains("kova_update_skip") ? prefs.value("kova_update_skip").toInt() : 0;
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "prefs: kova_update_url: %s", TEXT(m_update_url));
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "prefs: kova_update_skip: %d", m_update_skip);
}

// A second call adds no second observer. Empty bytes become nullopt, which is what
// process_update_check receives for every failed or refused fetch; the QPointer drops the call
// when this object is gone before it runs.
void kova_update_manager::register_notification() {
    if (m_observer) return;
    QPointer<kova_update_manager> self(this);
    m_observer = m_center->add_observer(
        KOVA_UPDATE_XML_NOTIFICATION, [self](const std::string&, const std::vector<uint8_t>& bytes) {
            std::optional<std::string> xml;
            if (!bytes.empty()) xml = std::string(bytes.begin(), bytes.end());
            // Posted from wherever the fetch ended; checked on this object's thread.
            QMetaObject::invokeMethod(
                self.data(), [self, xml] { if (self) self->process_update_check(xml); }, Qt::QueuedConnection);
        });
}

void kova_update_manager::start() {
    // Any nonzero skip value returns without touching m_state, so no state_changed is emitted.
    if (m_update_skip != 0) return;
    if (m_update_url.isEmpty()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "no update address set, update check skipped");
        set_state(state::done);
        return;
    }
    request(m_update_url);
}

void kova_update_manager::set_state(state next) {
    m_state = next;
    emit state_changed(next);
}

namespace {

// Nothing of a request is stored, and a transfer that stalls fails.
QNetworkRequest make_request(const QString& url, const kova_update_config& config) {
    QNetworkRequest request{QUrl(url)};
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // Redirects may not lead from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(config.timeout_ms);
    // Extra CA certificates are added to the system defaults, not substituted for them.
    if (!config.extra_ca_certificates.isEmpty()) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(config.extra_ca_certificates);
        request.setSslConfiguration(ssl);
    }
    return request;
}

int http_status(QNetworkReply* reply) { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

qint64 announced_length(QNetworkReply* reply) {
    QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // -1 means no Content-Length came, so for such answers the limits rest on the counted body
    // alone.
    return length.isValid() ? length.toLongLong() : -1;
}

}  // namespace

void kova_update_manager::request(const QString& url) {
    // fetching is set before the https check so that the empty answer posted for a refused address
    // is still handled by process_update_check, which acts only in this state.
    set_state(state::fetching);
    m_fetch_data.clear();
    m_fetch_too_large = false;
    // The answer names the package and its checksum: it must come from the
    // publisher, not from whoever sits on the way.
    if (!kova_update_is_https(url.toStdString())) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "refused update address, not https: %s", TEXT(url));
        m_center->post(KOVA_UPDATE_XML_NOTIFICATION);
        return;
    }
    m_fetch = m_network.get(make_request(url, m_config));
    // Qt keeps at most 64 KiB unread, so a large body arrives in pieces that on_fetch_ready_read
    // can count.
    m_fetch->setReadBufferSize(64 * 1024);
    connect(m_fetch, &QNetworkReply::metaDataChanged, this, [this] {
        // Rejects on the announced length before any body arrives, e.g. 5 MB announced against a 1
        // MB limit; abort then emits finished.
        if (m_fetch && announced_length(m_fetch) > m_config.max_xml_bytes) {
            m_fetch_too_large = true;
            m_fetch->abort();
        }
    });
    connect(m_fetch, &QNetworkReply::readyRead, this, &kova_update_manager::on_fetch_ready_read);
    connect(m_fetch, &QNetworkReply::finished, this, &kova_update_manager::on_fetch_finished);
}

void kova_update_manager::on_fetch_ready_read() {
    if (!m_fetch || m_fetch_too_large) return;
    m_fetch_data += m_fetch->readAll();
    // Catches a body larger than announced or sent without a length: 1 MB plus one byte over a 1
    // MB limit aborts.
    if (m_fetch_data.size() > m_config.max_xml_bytes) {
        m_fetch_too_large = true;
        m_fetch->abort();
    }
}

// Reached once per reply, after an abort too, and it always posts. Data goes out only in the
// success branch: an error, a status other than exactly 200 or an oversized answer all post empty
// bytes, as does a 200 with an empty body.
void kova_update_manager::on_fetch_finished() {
    QNetworkReply* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply) return;
    reply->deleteLater();
    // Bytes still buffered when finished arrives are taken here; after an oversize abort they are
    // not kept.
    if (!m_fetch_too_large) m_fetch_data += reply->readAll();
    std::vector<uint8_t> bytes;
    if (m_fetch_too_large) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "update xml refused, larger than %lld bytes",
                 static_cast<long long>(m_config.max_xml_bytes));
    } else if (reply->error() != QNetworkReply::NoError || http_status(reply) != 200) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "update xml fetch failed, status: %d, error: %s",
                 http_status(reply), TEXT(reply->errorString()));
    } else {
        bytes.assign(m_fetch_data.begin(), m_fetch_data.end());
    }
    m_fetch_data.clear();
    m_center->post(KOVA_UPDATE_XML_NOTIFICATION, bytes);
}

void kova_update_manager::process_update_check(const std::optional<std::string>& xml) {
    // One check per launch, for the answer this object asked for.
    if (m_state != state::fetching) return;
    // Every branch below moves m_state off fetching, so a second posted answer is ignored.
    std::optional<kova_update_offer> offer = kova_update_check(m_update_manager, xml, m_config.environment);
    if (!offer) {
        set_state(state::done);
        return;
    }
    m_download_version = QString::fromStdString(offer->version);
    m_download_url = QString::fromStdString(offer->location);
    m_download_summaries.clear();
    for (const std::string& line : offer->summaries) m_download_summaries << QString::fromStdString(line);
    // The package location must be https as well, apart from where the answer itself came from.
    if (!kova_update_is_https(offer->location)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "refused package location, not https: %s",
                 offer->location.c_str());
        set_state(state::done);
        return;
    }
    if (!offer->sha256) {
        // Without a checksum nothing is installed: the user may fetch it in the browser.
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "no sha256 for %s, offered as a link",
                 offer->location.c_str());
        set_state(state::link_offered);
        emit update_ready();
        return;
    }
    std::optional<std::string> name = kova_update_file_name(offer->location);
    // Both the checksum's form and a usable file name taken from the location are required before
    // anything is written.
    if (!kova_update_is_sha256(*offer->sha256) || !name) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "refused package, location: %s, sha256: %s",
                 offer->location.c_str(), offer->sha256->c_str());
        set_state(state::done);
        return;
    }
    m_download_sha256 = QString::fromStdString(*offer->sha256);
    m_download_file_name = QString::fromStdString(*name);
    // The target is the download folder plus that name: a name "a.deb" gives
    // "<download_folder>/a.deb".
    m_download_file_path = QString::fromStdString(m_config.download_folder) + "/" + m_download_file_name;
    // A file already at the target is reused only when its sha256 matches; otherwise it is deleted
    // and fetched again.
    if (QFileInfo::exists(m_download_file_path)) {
        if (verify_file(m_download_file_path)) {
            set_state(state::offered);
            emit update_ready();
            return;
        }
        KOVA_LOG(KOVA_DEBUG_LEVEL_WARN, KOVA_DEBUG_AREA_GENERAL, "existing download does not match sha256, removed: %s",
                 TEXT(m_download_file_path));
        QFile::remove(m_download_file_path);
    }
    start_download();
}

void kova_update_manager::start_download() {
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(QString::fromStdString(m_config.download_folder))) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "failed to create download folder: %s",
                 m_config.download_folder.c_str());
        set_state(state::done);
        return;
    }
    // Written beside the target and renamed only when complete: no partial file.
    m_download_data = std::make_unique<QSaveFile>(m_download_file_path);
    if (!m_download_data->open(QIODevice::WriteOnly)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "failed to open %s: %s", TEXT(m_download_file_path),
                 TEXT(m_download_data->errorString()));
        m_download_data.reset();
        set_state(state::done);
        return;
    }
    // Hash, counters and flag are reset before the request so this download's handlers start
    // clean; m_download_failed false is what lets them act.
    m_download_hash.reset();
    m_download_length = 0;
    m_download_received = 0;
    m_download_failed = false;
    m_download_connection = m_network.get(make_request(m_download_url, m_config));
    // At most 256 KiB stay unread, so each readyRead hands over a bounded piece to hash and write.
    m_download_connection->setReadBufferSize(256 * 1024);
    connect(m_download_connection, &QNetworkReply::metaDataChanged, this, &kova_update_manager::on_download_meta_data);
    connect(m_download_connection, &QNetworkReply::readyRead, this, &kova_update_manager::on_download_ready_read);
    connect(m_download_connection, &QNetworkReply::finished, this, &kova_update_manager::on_download_finished);
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "download: start, url: %s", TEXT(m_download_url));
    set_state(state::downloading);
}

void kova_update_manager::on_download_meta_data() {
    if (!m_download_connection || m_download_failed) return;
    // -1 when no Content-Length came; progress then reports -1 as the total.
    m_download_length = announced_length(m_download_connection);
    if (m_download_length > m_config.max_package_bytes) fail_download("package larger than allowed");
}

void kova_update_manager::on_download_ready_read() {
    if (!m_download_connection || m_download_failed) return;
    // The status is checked before any byte is hashed or written, so an error page never reaches
    // the file.
    if (http_status(m_download_connection) != 200) {
        fail_download("answer is not 200");
        return;
    }
    QByteArray piece = m_download_connection->readAll();
    m_download_received += piece.size();
    // Counted before hashing: with a 100 MB limit, 99 MB received plus a 2 MB piece makes 101 MB
    // and fails without writing that piece.
    if (m_download_received > m_config.max_package_bytes) {
        fail_download("package larger than allowed");
        return;
    }
    m_download_hash.addData(piece);
    if (m_download_data->write(piece) != piece.size()) {
        fail_download("cannot write the download");
        return;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "total: %lld, downloaded: %lld, received: %lld",
             static_cast<long long>(m_download_length), static_cast<long long>(m_download_received),
             static_cast<long long>(piece.size()));
    emit download_progress(m_download_received, m_download_length);
}

void kova_update_manager::on_download_finished() {
    QNetworkReply* reply = qobject_cast<QNetworkReply*>(sender());
    // deleteLater before any return, so the reply is freed on every path.
    if (reply) reply->deleteLater();
    if (m_download_failed || !reply) return;
    if (reply->error() != QNetworkReply::NoError) {
        fail_download(reply->errorString());
        return;
    }
    // Drains bytes that came with finished without a readyRead; that call fails the download
    // itself if they break the limit or the status.
    on_download_ready_read();
    if (m_download_failed) return;
    // Checked again for an answer with no body, which never passed through on_download_ready_read.
    if (http_status(reply) != 200) {
        fail_download("answer is not 200");
        return;
    }
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "download complete");
    // toHex gives the whole body's digest as lowercase hex text, compared as text with the offered
    // checksum.
    QString received = QString::fromLatin1(m_download_hash.result().toHex());
    if (received != m_download_sha256) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "sha256 mismatch, expected: %s, received: %s",
                 TEXT(m_download_sha256), TEXT(received));
        fail_download("sha256 mismatch");
        return;
    }
    // commit moves the complete temporary file onto the target path; a failed commit ends as done
    // with no offer.
    bool written = m_download_data->commit();
    m_download_data.reset();
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "createFileAtPath, fRet: %d, m_download_file_path: %s",
             written ? 1 : 0, TEXT(m_download_file_path));
    if (!written) {
        set_state(state::done);
        return;
    }
    set_state(state::offered);
    emit update_ready();
}

void kova_update_manager::fail_download(const QString& reason) {
    // Runs once per download: the flag makes repeat calls, and the handlers fired by the abort
    // below, return early.
    if (m_download_failed) return;
    m_download_failed = true;
    KOVA_LOG(KOVA_DEBUG_LEVEL_TRACE, KOVA_DEBUG_AREA_GENERAL, "download error");
    KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "download failed: %s, url: %s", TEXT(reason),
             TEXT(m_download_url));
    // Only a running reply is aborted; abort emits finished, which sees the flag and stops.
    if (m_download_connection && m_download_connection->isRunning()) m_download_connection->abort();
    if (m_download_data) m_download_data->cancelWriting();
    m_download_data.reset();  // discards the temporary file
    // Whatever sits at the target path is removed too, so a failed download leaves no file by that
    // name.
    QFile target(m_download_file_path);
    if (target.exists() && !target.remove())
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "removeItemAtPath, error: %s",
                 TEXT(target.errorString()));
    m_download_length = 0;
    m_download_received = 0;
    set_state(state::done);
}

// False when the file cannot be opened or read; the hash covers the whole file, read through the
// QIODevice.
bool kova_update_manager::verify_file(const QString& path) const {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) return false;
    return QString::fromLatin1(hash.result().toHex()) == m_download_sha256;
}

bool kova_update_manager::execute_installer() {
    // A link leaves m_state at link_offered, so poll_opener later only stops its timer.
    if (m_state == state::link_offered) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "open in browser: %s", TEXT(m_download_url));
        return launch_opener(m_download_url);
    }
    if (m_state != state::offered) return false;
    // The file may have changed since it was checked (or is left from an earlier launch).
    if (!verify_file(m_download_file_path)) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "sha256 mismatch before installing, removed: %s",
                 TEXT(m_download_file_path));
        QFile::remove(m_download_file_path);
        set_state(state::done);
        return false;
    }
    // A failed launch keeps the offer, so the user can try again.
    if (!launch_opener(m_download_file_path)) {
        set_state(state::offered);
        return false;
    }
    set_state(state::installing);
    return true;
}

// xdg-open hands the package to the desktop's package installer; its
// argument is one vector element, never parsed by a shell.
bool kova_update_manager::launch_opener(const QString& argument) {
    // target keeps the UTF-8 bytes alive for the whole spawn call that reads argv.
    QByteArray target = argument.toUtf8();
    char* argv[] = {const_cast<char*>("xdg-open"), target.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The opener gets /dev/null as standard input and inherits the other descriptors as they are.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // posix_spawnp searches PATH and returns an error number instead of setting errno, hence
    // strerror(failed).
    int failed = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "failed to run xdg-open: %s", std::strerror(failed));
        return false;
    }
    m_opener = pid;
    // The deadline counts from the launch: after 30 s an opener still running counts as handed
    // over.
    m_opener_deadline = QDateTime::currentMSecsSinceEpoch() + kOpenerWaitMs;
    m_opener_poll.start();
    return true;
}

void kova_update_manager::poll_opener() {
    if (m_opener <= 0) {
        m_opener_poll.stop();
        return;
    }
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs, so the timer tick never blocks.
    pid_t done = waitpid(m_opener, &status, WNOHANG);
    bool still_running = done == 0;
    if (still_running && QDateTime::currentMSecsSinceEpoch() < m_opener_deadline) return;
    m_opener_poll.stop();
    m_opener = -1;
    if (m_state != state::installing) return;  // a link opened in the browser
    if (still_running) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "executeTask status: still running, handed over");
    } else {
        // A normal exit gives its status; a signal gives 128 plus its number, e.g. 143 for SIGTERM
        // (15).
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "executeTask status: %d", code);
        if (code != 0) {
            // Nothing took the package: the application stays, the file too.
            set_state(state::offered);
            return;
        }
    }
    // Reached when the opener exited with 0 or was still running at the deadline.
    set_state(state::handed_over);
    emit quit_requested();
}
