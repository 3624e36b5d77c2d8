#include "shell/crashreport.h"
#include "shell/redaction.h"

#include "loopbackreceiver.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <csignal>

namespace {

struct EnvelopeItem {
    QJsonObject header;
    QByteArray payload;
};

struct ParsedEnvelope {
    QJsonObject header;
    QList<EnvelopeItem> items;
    bool ok = false;
};

// Reads an envelope independently of the code under test: a header line, then items of a
// header line and exactly "length" payload bytes, each followed by a line end.
ParsedEnvelope parseEnvelope(const QByteArray &bytes) {
    ParsedEnvelope envelope;
    qsizetype pos = bytes.indexOf('\n');
    if (pos < 0)
        return envelope;
    envelope.header = QJsonDocument::fromJson(bytes.left(pos)).object();
    ++pos;
    while (pos < bytes.size()) {
        const qsizetype end = bytes.indexOf('\n', pos);
        if (end < 0)
            return envelope;
        EnvelopeItem item;
        item.header = QJsonDocument::fromJson(bytes.mid(pos, end - pos)).object();
        const qsizetype length = item.header.value(QStringLiteral("length")).toInteger(-1);
        if (length < 0 || end + 1 + length > bytes.size())
            return envelope;
        item.payload = bytes.mid(end + 1, length);
        pos = end + 1 + length;
        if (pos < bytes.size() && bytes[pos] == '\n')
            ++pos;
        envelope.items.append(item);
    }
    envelope.ok = true;
    return envelope;
}

QList<QString> logged;
void collect(QtMsgType, const QMessageLogContext &, const QString &message) {
    logged.append(message);
}

} // namespace

class TestCrashReport : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void optionsFromEnvironment_data();
    void optionsFromEnvironment();
    void dsn_data();
    void dsn();
    void envelopeBytes();
    void envelopeWithoutAttachmentOrUser();
    void sentAtIsRenewed();
    void deliveredWithHeaders();
    void keptInOutboxWhileReceiverDown();
    void closeWhileSending();
    void outboxLimitDropsOldest();
    void retryAfterOnRateLimit();
    void refusedEnvelopeIsDropped();
    void emptyOrMalformedDsnDisables_data();
    void emptyOrMalformedDsnDisables();
    void fatalSignalReportedAtNextStart_data();
    void fatalSignalReportedAtNextStart();
    void retryAfter_data();
    void retryAfter();
    void hugeRetryAfterWaits();
    void envelopeRedaction();
    void noSecretLeavesTheMachine();
    void outboxIsOwnerOnly();

private:
    crashreport::Options options(quint16 port) const;
    QStringList outbox() const;

    std::unique_ptr<QTemporaryDir> dir;
};

void TestCrashReport::init() {
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    QFile log(dir->filePath(QStringLiteral("application_output.log")));
    QVERIFY(log.open(QIODevice::WriteOnly));
    log.write("one line of log\n");
}

void TestCrashReport::cleanup() {
    crashreport::close();
}

crashreport::Options TestCrashReport::options(quint16 port) const {
    crashreport::Options options;
    options.dsn = QStringLiteral("http://pub@127.0.0.1:%1/7").arg(port);
    options.release = QStringLiteral("mireva@1.2.5.0");
    options.debug = true;
    options.attachment = dir->filePath(QStringLiteral("application_output.log"));
    options.environment.clear();
    options.databasePath = dir->filePath(QStringLiteral("reports"));
    return options;
}

QStringList TestCrashReport::outbox() const {
    return QDir(dir->filePath(QStringLiteral("reports/outbox"))).entryList(QDir::Files);
}

void TestCrashReport::optionsFromEnvironment_data() {
    QTest::addColumn<QByteArray>("debugVariable");
    QTest::addColumn<bool>("debug");
    QTest::newRow("debug 1") << QByteArray("1") << true;
    QTest::newRow("debug true") << QByteArray("TRUE") << true;
    QTest::newRow("debug 0") << QByteArray("0") << false;
    QTest::newRow("debug off") << QByteArray("off") << false;
    QTest::newRow("debug empty") << QByteArray() << false;
}

void TestCrashReport::optionsFromEnvironment() {
    QFETCH(QByteArray, debugVariable);
    QFETCH(bool, debug);
    qputenv("SENTRY_DSN", "http://env@127.0.0.1:1/2");
    qputenv("SENTRY_RELEASE", "mireva@env");
    qputenv("SENTRY_ENVIRONMENT", "staging");
    qputenv("SENTRY_DEBUG", debugVariable);
    const crashreport::Options fromEnvironment;
    for (const char *name : {"SENTRY_DSN", "SENTRY_RELEASE", "SENTRY_ENVIRONMENT", "SENTRY_DEBUG"})
        qunsetenv(name);
    QCOMPARE(fromEnvironment.dsn, QStringLiteral("http://env@127.0.0.1:1/2"));
    QCOMPARE(fromEnvironment.release, QStringLiteral("mireva@env"));
    QCOMPARE(fromEnvironment.environment, QStringLiteral("staging"));
    QCOMPARE(fromEnvironment.debug, debug);
    QCOMPARE(crashreport::Options().dsn, QString());
}

void TestCrashReport::dsn_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("envelopeUrl"); // empty: invalid
    QTest::addColumn<QByteArray>("auth");

    QTest::newRow("built-in form") << "http://mireva@127.0.0.1:8750/1"
                                   << "http://127.0.0.1:8750/api/1/envelope/"
                                   << QByteArray("Sentry sentry_version=7, sentry_client="
                                                 "mireva.crashreport/1.2.5.0, sentry_key=mireva");
    QTest::newRow("secret and path") << "https://pub:sec@reports.example.org/base/path/42"
                                     << "https://reports.example.org/base/path/api/42/envelope/"
                                     << QByteArray("Sentry sentry_version=7, sentry_client="
                                                   "mireva.crashreport/1.2.5.0, sentry_key=pub, "
                                                   "sentry_secret=sec");
    QTest::newRow("surrounding spaces") << "  http://k@h.example/3 \n"
                                        << "http://h.example/api/3/envelope/"
                                        << QByteArray("Sentry sentry_version=7, sentry_client="
                                                      "mireva.crashreport/1.2.5.0, sentry_key=k");
    QTest::newRow("empty") << "" << QString() << QByteArray();
    QTest::newRow("not a URL") << "nonsense" << QString() << QByteArray();
    QTest::newRow("other protocol") << "ftp://k@h.example/1" << QString() << QByteArray();
    QTest::newRow("no key") << "http://h.example/1" << QString() << QByteArray();
    QTest::newRow("no project") << "http://k@h.example/" << QString() << QByteArray();
    QTest::newRow("project not a number") << "http://k@h.example/abc" << QString() << QByteArray();
    QTest::newRow("no host") << "http://k@/1" << QString() << QByteArray();
}

void TestCrashReport::dsn() {
    QFETCH(QString, text);
    QFETCH(QString, envelopeUrl);
    QFETCH(QByteArray, auth);

    QString error;
    const crashreport::Dsn dsn = crashreport::Dsn::parse(text, &error);
    QCOMPARE(dsn.isValid(), !envelopeUrl.isEmpty());
    if (!dsn.isValid()) {
        QVERIFY(!error.isEmpty());
        return;
    }
    QCOMPARE(dsn.envelopeUrl(), envelopeUrl);
    QCOMPARE(dsn.authHeader(), auth);
}

void TestCrashReport::envelopeBytes() {
    crashreport::Event event;
    event.eventId = "0123456789abcdef0123456789abcdef";
    event.timestamp = QDateTime(QDate(2025, 2, 1), QTime(9, 30), Qt::UTC);
    event.level = QStringLiteral("error");
    event.release = QStringLiteral("mireva@1.2.5.0");
    event.user = {{QStringLiteral("ip_address"), QStringLiteral("{{auto}}")},
                  {QStringLiteral("email"), QStringLiteral("anna@example.org")}};
    event.exceptionType = QStringLiteral("Runtime exception");
    event.exceptionValue = QStringLiteral("Kamera odłączona");
    event.hasAttachment = true;
    event.attachmentName = QStringLiteral("application_output.log");
    event.attachmentData = "line 1\nline 2\n";

    const QByteArray expected =
        "{\"event_id\":\"0123456789abcdef0123456789abcdef\","
        "\"sent_at\":\"2025-02-01T09:30:05.250Z\"}\n"
        "{\"type\":\"event\",\"length\":292}\n"
        "{\"event_id\":\"0123456789abcdef0123456789abcdef\","
        "\"timestamp\":\"2025-02-01T09:30:00.000Z\",\"platform\":\"native\",\"level\":\"error\","
        "\"release\":\"mireva@1.2.5.0\","
        "\"user\":{\"email\":\"anna@example.org\",\"ip_address\":\"{{auto}}\"},"
        "\"exception\":{\"values\":[{\"type\":\"Runtime exception\","
        "\"value\":\"Kamera od\xc5\x82\xc4\x85\x63zona\"}]}}\n"
        "{\"type\":\"attachment\",\"length\":14,\"filename\":\"application_output.log\"}\n"
        "line 1\nline 2\n\n";
    const QDateTime sentAt(QDate(2025, 2, 1), QTime(9, 30, 5, 250), Qt::UTC);
    QCOMPARE(crashreport::buildEnvelope(event, sentAt), expected);
}

void TestCrashReport::envelopeWithoutAttachmentOrUser() {
    crashreport::Event event;
    event.eventId = "fedcba9876543210fedcba9876543210";
    // A local time is written in UTC.
    event.timestamp = QDateTime(QDate(2025, 2, 1), QTime(10, 30), QTimeZone(3600));
    event.level = QStringLiteral("fatal");
    event.release = QStringLiteral("mireva@1.2.5.0");
    event.environment = QStringLiteral("staging");
    event.exceptionType = QStringLiteral("SIGSEGV");
    event.exceptionValue = QStringLiteral("Fatal signal 11");

    const QByteArray expected =
        "{\"event_id\":\"fedcba9876543210fedcba9876543210\","
        "\"sent_at\":\"2025-02-01T09:31:00.000Z\"}\n"
        "{\"type\":\"event\",\"length\":243}\n"
        "{\"event_id\":\"fedcba9876543210fedcba9876543210\","
        "\"timestamp\":\"2025-02-01T09:30:00.000Z\",\"platform\":\"native\",\"level\":\"fatal\","
        "\"release\":\"mireva@1.2.5.0\",\"environment\":\"staging\","
        "\"exception\":{\"values\":[{\"type\":\"SIGSEGV\",\"value\":\"Fatal signal 11\"}]}}\n";
    QCOMPARE(crashreport::buildEnvelope(event, QDateTime(QDate(2025, 2, 1), QTime(9, 31), Qt::UTC)),
             expected);
}

void TestCrashReport::sentAtIsRenewed() {
    crashreport::Event event;
    event.eventId = crashreport::newEventId();
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$"))
                .match(QString::fromLatin1(event.eventId))
                .hasMatch());
    QVERIFY(event.eventId != crashreport::newEventId());
    event.timestamp = QDateTime(QDate(2025, 2, 1), QTime(9, 30), Qt::UTC);
    event.level = QStringLiteral("error");
    const QByteArray stored =
        crashreport::buildEnvelope(event, QDateTime(QDate(2025, 2, 1), QTime(9, 30), Qt::UTC));
    const QByteArray renewed =
        crashreport::withSentAt(stored, QDateTime(QDate(2025, 3, 4), QTime(5, 6, 7), Qt::UTC));
    QCOMPARE(renewed.left(renewed.indexOf('\n')),
             "{\"event_id\":\"" + event.eventId + "\",\"sent_at\":\"2025-03-04T05:06:07.000Z\"}");
    QCOMPARE(renewed.mid(renewed.indexOf('\n')), stored.mid(stored.indexOf('\n')));
}

void TestCrashReport::deliveredWithHeaders() {
    LoopbackReceiver receiver;
    QVERIFY(receiver.listen());
    QVERIFY(crashreport::init(options(receiver.port())));
    crashreport::setUser({{QStringLiteral("ip_address"), QStringLiteral("{{auto}}")},
                          {QStringLiteral("email"), QStringLiteral("anna@example.org")}});
    crashreport::captureException(QStringLiteral("Runtime exception"), QStringLiteral("boom"));

    QTRY_COMPARE(receiver.requests.size(), 1);
    const LoopbackReceiver::Request request = receiver.requests.first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/api/7/envelope/"));
    QCOMPARE(request.headers.value("content-type"), QByteArray("application/x-sentry-envelope"));
    QCOMPARE(request.headers.value("x-sentry-auth"),
             QByteArray("Sentry sentry_version=7, sentry_client=mireva.crashreport/1.2.5.0, "
                        "sentry_key=pub"));

    const ParsedEnvelope envelope = parseEnvelope(request.body);
    QVERIFY(envelope.ok);
    const QString eventId = envelope.header.value(QStringLiteral("event_id")).toString();
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(eventId).hasMatch());
    const QDateTime sentAt = QDateTime::fromString(
        envelope.header.value(QStringLiteral("sent_at")).toString(), Qt::ISODateWithMs);
    QVERIFY(sentAt.isValid());
    QVERIFY(qAbs(sentAt.secsTo(QDateTime::currentDateTimeUtc())) < 600);

    QCOMPARE(envelope.items.size(), 2);
    QCOMPARE(envelope.items[0].header.value(QStringLiteral("type")).toString(), "event");
    const QJsonObject event = QJsonDocument::fromJson(envelope.items[0].payload).object();
    QCOMPARE(event.value(QStringLiteral("event_id")).toString(), eventId);
    QCOMPARE(event.value(QStringLiteral("platform")).toString(), "native");
    QCOMPARE(event.value(QStringLiteral("level")).toString(), "error");
    QCOMPARE(event.value(QStringLiteral("release")).toString(), "mireva@1.2.5.0");
    QCOMPARE(event.value(QStringLiteral("user")).toObject().value("email").toString(),
             "anna@example.org");
    QCOMPARE(event.value(QStringLiteral("user")).toObject().value("ip_address").toString(),
             "{{auto}}");
    const QJsonArray values =
        event.value(QStringLiteral("exception")).toObject().value("values").toArray();
    QCOMPARE(values.size(), 1);
    QCOMPARE(values[0].toObject().value("type").toString(), "Runtime exception");
    QCOMPARE(values[0].toObject().value("value").toString(), "boom");
    QCOMPARE(envelope.items[1].header.value(QStringLiteral("type")).toString(), "attachment");
    QCOMPARE(envelope.items[1].header.value(QStringLiteral("filename")).toString(),
             "application_output.log");
    QCOMPARE(envelope.items[1].payload, QByteArray("one line of log\n"));

    QTRY_VERIFY(outbox().isEmpty());
}

void TestCrashReport::keptInOutboxWhileReceiverDown() {
    const quint16 port = unusedPort();
    QVERIFY(crashreport::init(options(port)));
    crashreport::captureException(QStringLiteral("Upload failed"), QStringLiteral("first"));
    crashreport::captureException(QStringLiteral("Upload failed"), QStringLiteral("second"));
    crashreport::close();
    QCOMPARE(outbox().size(), 2);

    // Next start, with the receiver up: both go out, oldest first.
    LoopbackReceiver receiver;
    QVERIFY(receiver.listen(port));
    QVERIFY(crashreport::init(options(port)));
    QTRY_COMPARE(receiver.requests.size(), 2);
    QStringList values;
    for (const LoopbackReceiver::Request &request : receiver.requests) {
        const ParsedEnvelope envelope = parseEnvelope(request.body);
        QVERIFY(envelope.ok);
        values << QJsonDocument::fromJson(envelope.items.value(0).payload)
                      .object()
                      .value("exception")
                      .toObject()
                      .value("values")
                      .toArray()
                      .at(0)
                      .toObject()
                      .value("value")
                      .toString();
    }
    QCOMPARE(values, QStringList({"first", "second"}));
    QTRY_VERIFY(outbox().isEmpty());
}

void TestCrashReport::closeWhileSending() {
    LoopbackReceiver silent;
    silent.silent = true;
    QVERIFY(silent.listen());
    const quint16 port = silent.port();
    QVERIFY(crashreport::init(options(port)));
    crashreport::captureException(QStringLiteral("Runtime exception"),
                                  QStringLiteral("unanswered"));
    QTRY_COMPARE(silent.requests.size(), 1);
    // Close gives up on the unanswered request after a short wait and keeps the envelope.
    crashreport::close();
    QCOMPARE(outbox().size(), 1);
    silent.close();

    LoopbackReceiver receiver;
    QVERIFY(receiver.listen(port));
    QVERIFY(crashreport::init(options(port)));
    QTRY_COMPARE(receiver.requests.size(), 1);
    QTRY_VERIFY(outbox().isEmpty());
}

void TestCrashReport::outboxLimitDropsOldest() {
    const quint16 port = unusedPort();
    crashreport::Options limited = options(port);
    limited.outboxLimit = 3;
    QVERIFY(crashreport::init(limited));
    for (int i = 1; i <= 5; ++i)
        crashreport::captureException(QStringLiteral("Upload failed"), QString::number(i));
    crashreport::close();
    QCOMPARE(outbox().size(), 3);

    LoopbackReceiver receiver;
    QVERIFY(receiver.listen(port));
    QVERIFY(crashreport::init(limited));
    QTRY_COMPARE(receiver.requests.size(), 3);
    QStringList values;
    for (const LoopbackReceiver::Request &request : receiver.requests)
        values << QJsonDocument::fromJson(parseEnvelope(request.body).items.value(0).payload)
                      .object()
                      .value("exception")
                      .toObject()
                      .value("values")
                      .toArray()
                      .at(0)
                      .toObject()
                      .value("value")
                      .toString();
    // The newest are kept; the oldest survives only if it was on its way when the limit hit.
    QCOMPARE(values.mid(1), QStringList({"4", "5"}));
    QVERIFY2(values[0] == QLatin1String("3") || values[0] == QLatin1String("1"),
             qPrintable(values[0]));
}

void TestCrashReport::retryAfterOnRateLimit() {
    LoopbackReceiver receiver;
    LoopbackReceiver::Reply tooMany;
    tooMany.status = 429;
    tooMany.reason = "Too Many Requests";
    tooMany.headers.append(qMakePair(QByteArray("Retry-After"), QByteArray("1")));
    receiver.script.append(tooMany);
    QVERIFY(receiver.listen());
    QVERIFY(crashreport::init(options(receiver.port())));
    crashreport::captureException(QStringLiteral("Runtime exception"), QStringLiteral("limited"));

    QTRY_COMPARE(receiver.requests.size(), 1);
    QCOMPARE(outbox().size(), 1); // kept while the service asks to wait
    QTRY_COMPARE_WITH_TIMEOUT(receiver.requests.size(), 2, 10000);
    QCOMPARE(parseEnvelope(receiver.requests[1].body).header.value("event_id"),
             parseEnvelope(receiver.requests[0].body).header.value("event_id"));
    QTRY_VERIFY(outbox().isEmpty());
}

void TestCrashReport::refusedEnvelopeIsDropped() {
    LoopbackReceiver receiver;
    LoopbackReceiver::Reply refused;
    refused.status = 400;
    refused.reason = "Bad Request";
    receiver.script.append(refused);
    QVERIFY(receiver.listen());
    QVERIFY(crashreport::init(options(receiver.port())));
    crashreport::captureException(QStringLiteral("Runtime exception"), QStringLiteral("refused"));
    crashreport::captureException(QStringLiteral("Runtime exception"), QStringLiteral("accepted"));
    // The refused envelope does not block the one after it.
    QTRY_COMPARE(receiver.requests.size(), 2);
    QTRY_VERIFY(outbox().isEmpty());
}

void TestCrashReport::emptyOrMalformedDsnDisables_data() {
    QTest::addColumn<QString>("dsn");
    QTest::newRow("empty") << QString();
    QTest::newRow("malformed") << QStringLiteral("http//mireva@127.0.0.1:8750");
    QTest::newRow("no project") << QStringLiteral("http://mireva@127.0.0.1:8750/");
}

void TestCrashReport::emptyOrMalformedDsnDisables() {
    QFETCH(QString, dsn);
    crashreport::Options disabled = options(0);
    disabled.dsn = dsn;
    logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collect);
    const bool started = crashreport::init(disabled);
    crashreport::captureException(QStringLiteral("Runtime exception"), QStringLiteral("nowhere"));
    crashreport::setUser({{QStringLiteral("email"), QStringLiteral("anna@example.org")}});
    crashreport::close();
    qInstallMessageHandler(previous);
    QVERIFY(!started);
    QCOMPARE(logged.size(), 1);
    QVERIFY(logged.first().startsWith(QStringLiteral("Crash reporting disabled")));
    QVERIFY(!QDir(dir->filePath(QStringLiteral("reports"))).exists());
}

void TestCrashReport::fatalSignalReportedAtNextStart_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QByteArray>("log"); // the attachment, as reported
    QTest::newRow("segmentation fault")
        << "segv" << int(SIGSEGV) << "SIGSEGV"
        << QByteArray("before the crash\nlast words, signature=[redacted]\n");
    QTest::newRow("abort") << "abort" << int(SIGABRT) << "SIGABRT"
                           << QByteArray("before the crash\nlast words, signature=[redacted]\n");
    // The current log at the moment of the crash, not the file open at start-up.
    QTest::newRow("abort after the log rotated")
        << "abort-rotated" << int(SIGABRT) << "SIGABRT"
        << QByteArray("last words, signature=[redacted]\n");
}

void TestCrashReport::fatalSignalReportedAtNextStart() {
    QFETCH(QString, mode);
    QFETCH(int, signalNumber);
    QFETCH(QString, type);
    QFETCH(QByteArray, log);

    const quint16 port = unusedPort();
    const crashreport::Options next = options(port);
    const QString crashedLog = dir->filePath(QStringLiteral("crashed/application_output.log"));
    QVERIFY(QDir().mkpath(QFileInfo(crashedLog).path()));
    QProcess crasher;
    crasher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    crasher.start(QCoreApplication::applicationDirPath() +
                      QStringLiteral("/tst_crashreport_crasher"),
                  {QStringLiteral("http://pub@127.0.0.1:%1/7").arg(port), next.databasePath,
                   crashedLog, mode});
    QVERIFY(crasher.waitForFinished(30000));
    // The signal still takes its default course.
    QCOMPARE(crasher.exitStatus(), QProcess::CrashExit);
    QCOMPARE(crasher.exitCode(), signalNumber);

    LoopbackReceiver receiver;
    QVERIFY(receiver.listen(port));
    QVERIFY(crashreport::init(next));
    QTRY_COMPARE(receiver.requests.size(), 1);
    const ParsedEnvelope envelope = parseEnvelope(receiver.requests.first().body);
    QVERIFY(envelope.ok);
    QCOMPARE(envelope.items.size(), 2);
    const QJsonObject event = QJsonDocument::fromJson(envelope.items[0].payload).object();
    QCOMPARE(event.value("level").toString(), "fatal");
    QCOMPARE(event.value("release").toString(), "mireva@crash-test");
    QCOMPARE(event.value("user").toObject().value("email").toString(), "anna@example.org");
    const QJsonObject exception =
        event.value("exception").toObject().value("values").toArray().at(0).toObject();
    QCOMPARE(exception.value("type").toString(), type);
    QCOMPARE(exception.value("value").toString(),
             QStringLiteral("Fatal signal %1").arg(signalNumber));
    QCOMPARE(envelope.items[1].header.value("filename").toString(), "application_output.log");
    QCOMPARE(envelope.items[1].payload, log);

    // Reported once: the next start finds nothing more.
    crashreport::close();
    QVERIFY(crashreport::init(next));
    QTRY_VERIFY(outbox().isEmpty());
    crashreport::close();
    QCOMPARE(receiver.requests.size(), 1);
}

void TestCrashReport::retryAfter_data() {
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<int>("seconds");
    const int most = crashreport::maxRetryAfterS;
    QTest::newRow("seconds") << QByteArray(" 120 ") << 120;
    QTest::newRow("zero") << QByteArray("0") << 0;
    QTest::newRow("the longest wait") << QByteArray::number(most) << most;
    QTest::newRow("too long for milliseconds in an int") << QByteArray("2147484") << most;
    QTest::newRow("too long for an int") << QByteArray("99999999999") << most;
    QTest::newRow("too long for any integer") << QByteArray(40, '9') << most;
    QTest::newRow("date in a minute") << QByteArray("Sat, 01 Feb 2025 09:31:00 GMT") << 60;
    QTest::newRow("date in the past") << QByteArray("Fri, 31 Jan 2025 09:30:00 GMT") << 0;
    QTest::newRow("date with a numeric offset")
        << QByteArray("Sat, 01 Feb 2025 10:32:00 +0100") << 120;
    QTest::newRow("date in ten years") << QByteArray("Thu, 01 Feb 2035 09:30:00 GMT") << most;
    QTest::newRow("negative") << QByteArray("-5") << 60;
    QTest::newRow("missing") << QByteArray() << 60;
    QTest::newRow("unreadable") << QByteArray("soon") << 60;
}

void TestCrashReport::retryAfter() {
    QFETCH(QByteArray, header);
    QFETCH(int, seconds);
    const QDateTime now(QDate(2025, 2, 1), QTime(9, 30), Qt::UTC);
    QCOMPARE(crashreport::retryAfterSeconds(header, now), seconds);
}

// A wait too long for the timer's milliseconds in an int must stay a long wait (overflowed,
// 4294968 s became 0.7 s).
void TestCrashReport::hugeRetryAfterWaits() {
    const QByteArray header("4294968");
    LoopbackReceiver receiver;
    LoopbackReceiver::Reply tooMany;
    tooMany.status = 429;
    tooMany.reason = "Too Many Requests";
    tooMany.headers.append(qMakePair(QByteArray("Retry-After"), header));
    receiver.script.append(tooMany);
    QVERIFY(receiver.listen());
    QVERIFY(crashreport::init(options(receiver.port())));
    crashreport::captureException(QStringLiteral("Runtime exception"), QStringLiteral("limited"));
    QTRY_COMPARE(receiver.requests.size(), 1);
    crashreport::captureException(QStringLiteral("Runtime exception"), QStringLiteral("later"));
    QTRY_COMPARE(outbox().size(), 2);
    // Nothing is sent while the service's wait lasts; the window covers the overflowed waits.
    QTest::qWait(1500);
    QCOMPARE(receiver.requests.size(), 1);
}

void TestCrashReport::envelopeRedaction() {
    redaction::addSecret(QStringLiteral("tok-registered-1"));
    crashreport::Event event;
    event.eventId = "0123456789abcdef0123456789abcdef";
    event.timestamp = QDateTime(QDate(2025, 2, 1), QTime(9, 30), Qt::UTC);
    event.level = QStringLiteral("error");
    event.exceptionType = QStringLiteral("Upload failed");
    event.exceptionValue = QStringLiteral("PUT https://s.example/a?X-Amz-Signature=f00d1e failed");
    event.hasAttachment = true;
    event.attachmentName = QStringLiteral("application_output.log");
    event.attachmentData = "api response:  \"{\\\"auth_token\\\": \\\"tok-registered-1\\\"}\"\n"
                           "X-Api-token: tok-registered-1\n\xff\xfe not text\n";
    const QDateTime sentAt(QDate(2025, 2, 1), QTime(9, 31), Qt::UTC);
    const QByteArray redacted =
        crashreport::redactEnvelope(crashreport::buildEnvelope(event, sentAt));
    QVERIFY(!redacted.contains("tok-registered-1"));
    QVERIFY(!redacted.contains("f00d1e"));

    // Still a well-formed envelope, with the lengths of the shortened items.
    const ParsedEnvelope envelope = parseEnvelope(redacted);
    QVERIFY(envelope.ok);
    QCOMPARE(envelope.items.size(), 2);
    const QJsonObject payload = QJsonDocument::fromJson(envelope.items[0].payload).object();
    QCOMPARE(payload.value("exception")
                 .toObject()
                 .value("values")
                 .toArray()
                 .at(0)
                 .toObject()
                 .value("value")
                 .toString(),
             QStringLiteral("PUT https://s.example/a?X-Amz-Signature=[redacted] failed"));
    QCOMPARE(envelope.items[1].payload,
             QByteArray("api response:  \"{\\\"auth_token\\\": \\\"[redacted]\\\"}\"\n"
                        "X-Api-token: [redacted]\n\xff\xfe not text\n"));
    QCOMPARE(crashreport::redactEnvelope(redacted), redacted);

    // What cannot be read item by item loses its secrets all the same.
    QCOMPARE(crashreport::redactEnvelope("{}\n{\"length\": 999}\ntoken=abcdef\n"),
             QByteArray("{}\n{\"length\": 999}\ntoken=[redacted]\n"));
    redaction::clearSecrets();
}

// An envelope an earlier version left in the outbox with a secret in it, and a new event whose
// log has one: neither reaches the service with the secret.
void TestCrashReport::noSecretLeavesTheMachine() {
    LoopbackReceiver receiver;
    QVERIFY(receiver.listen());
    const crashreport::Options withLog = options(receiver.port());
    QFile log(withLog.attachment);
    QVERIFY(log.open(QIODevice::WriteOnly));
    log.write("Login URL: \"http://127.0.0.1:1/activate?code=AC-77\"\n");
    log.close();
    crashreport::Event old;
    old.eventId = "00000000000000000000000000000001";
    old.timestamp = QDateTime::currentDateTimeUtc();
    old.level = QStringLiteral("error");
    old.exceptionType = QStringLiteral("Runtime exception");
    old.exceptionValue = QStringLiteral("{\"auth_token\": \"tok-left-over\"}");
    QVERIFY(QDir().mkpath(dir->filePath(QStringLiteral("reports/outbox"))));
    QFile planted(
        dir->filePath(QStringLiteral("reports/outbox/000000000000001-000000001-old.envelope")));
    QVERIFY(planted.open(QIODevice::WriteOnly));
    planted.write(crashreport::buildEnvelope(old, QDateTime::currentDateTimeUtc()));
    planted.close();

    QVERIFY(crashreport::init(withLog));
    crashreport::captureException(QStringLiteral("Runtime exception"),
                                  QStringLiteral("reply with \"activation_code\": \"AC-77\""));
    QTRY_COMPARE(receiver.requests.size(), 2);
    for (const LoopbackReceiver::Request &request : receiver.requests) {
        for (const QByteArray secret : {"tok-left-over", "AC-77"})
            QVERIFY2(!request.body.contains(secret), request.body.constData());
        const ParsedEnvelope envelope = parseEnvelope(request.body);
        QVERIFY(envelope.ok);
        QVERIFY(request.body.contains("[redacted]"));
    }
    QCOMPARE(parseEnvelope(receiver.requests[1].body).items.value(1).payload,
             QByteArray("Login URL: \"http://127.0.0.1:1/activate?code=[redacted]\"\n"));
}

void TestCrashReport::outboxIsOwnerOnly() {
    QVERIFY(crashreport::init(options(unusedPort())));
    crashreport::captureException(QStringLiteral("Upload failed"), QStringLiteral("kept"));
    crashreport::close();
    QCOMPARE(outbox().size(), 1);
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                            QFileDevice::WriteGroup | QFileDevice::WriteOther |
                                            QFileDevice::ExeGroup | QFileDevice::ExeOther;
    const QString folder = dir->filePath(QStringLiteral("reports"));
    for (const QString &path : {folder, folder + QStringLiteral("/outbox"),
                                folder + QStringLiteral("/outbox/") + outbox().first()})
        QVERIFY2((QFile::permissions(path) & others) == 0, qPrintable(path));
}

QTEST_GUILESS_MAIN(TestCrashReport)
#include "tst_crashreport.moc"
