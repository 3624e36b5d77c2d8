#include "shell/redaction.h"

#include <QDebug>
#include <QTest>
#include <QThread>

// Secrets as they turn up in the program's log lines: the client's request and reply lines
// (bodies in debug-stream quoting), URLs of presigned uploads and log-in pages, headers.
class TestRedaction : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { redaction::clearSecrets(); }

    void patterns_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");

        QTest::newRow("reply body as the debug stream quotes bytes")
            << "api response:  \"{\\\"auth_token\\\": \\\"tok-9f8e\\\", \\\"user\\\": "
               "{\\\"email\\\": \\\"ada@example.org\\\"}}\""
            << "api response:  \"{\\\"auth_token\\\": \\\"[redacted]\\\", \\\"user\\\": "
               "{\\\"email\\\": \\\"ada@example.org\\\"}}\"";
        QTest::newRow("request body, plain JSON")
            << "api request:  QUrl(\"http://h/api/token/activate\") {\"activation_code\":\"AC-42\"}"
            << "api request:  QUrl(\"http://h/api/token/activate\") "
               "{\"activation_code\":\"[redacted]\"}";
        QTest::newRow("code as a number") << "{\"device_code\": 123456, \"interval\": 5}"
                                          << "{\"device_code\": [redacted], \"interval\": 5}";
        QTest::newRow("two secrets, the rest kept")
            << "{\"access_token\":\"a1\",\"refresh_token\":\"r2\",\"expires_in\":3600}"
            << "{\"access_token\":\"[redacted]\",\"refresh_token\":\"[redacted]\",\"expires_in\":"
               "3600}";
        QTest::newRow("JSON inside a JSON string")
            << "{\"value\":\"reply {\\\\\\\"auth_token\\\\\\\": \\\\\\\"t-1\\\\\\\"}\"}"
            << "{\"value\":\"reply {\\\\\\\"auth_token\\\\\\\": \\\\\\\"[redacted]\\\\\\\"}\"}";
        QTest::newRow("presigned URL of the local storage")
            << "QUrl(\"http://127.0.0.1:8750/storage/c1/"
               "a.dat?expires=1700000000&signature=9a8b7c\")"
            << "QUrl(\"http://127.0.0.1:8750/storage/c1/"
               "a.dat?expires=1700000000&signature=[redacted]\")";
        QTest::newRow("presigned S3 URL")
            << "https://b.s3.example/"
               "k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA%2F2025"
               "&X-Amz-Date=20250201T000000Z&X-Amz-Signature=abcdef0123&X-Amz-Security-Token=FQo"
            << "https://b.s3.example/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=[redacted]"
               "&X-Amz-Date=20250201T000000Z&X-Amz-Signature=[redacted]&X-Amz-Security-Token=["
               "redacted]";
        QTest::newRow("presigned form fields as a pair of strings")
            << "(\"x-amz-signature\", \"c0ffee\"), (\"key\", \"cells/00001.dat\")"
            << "(\"x-amz-signature\", \"[redacted]\"), (\"key\", \"cells/00001.dat\")";
        QTest::newRow("log-in page URL")
            << "Login URL: \"http://h/activate?code=ZX81&lang=pl\""
            << "Login URL: \"http://h/activate?code=[redacted]&lang=pl\"";
        QTest::newRow("header lines")
            << "X-Api-token: tok-1\nAuthorization: Bearer abc.def.ghi\nAccept: */*"
            << "X-Api-token: [redacted]\nAuthorization: [redacted]\nAccept: */*";
        QTest::newRow("bearer credential in prose")
            << "sent with bearer eyJhbGciOiJIUzI1NiJ9 to the service"
            << "sent with bearer [redacted] to the service";
        QTest::newRow("password in a URL")
            << "DSN https://pub:s3cr3t@reports.example/42 refused"
            << "DSN https://pub:[redacted]@reports.example/42 refused";
        QTest::newRow("sentry auth header value")
            << "X-Sentry-Auth: Sentry sentry_version=7, sentry_key=pub, sentry_secret=sec"
            << "X-Sentry-Auth: [redacted]";
        QTest::newRow("storage error echoing the request")
            << "<Error><Code>SignatureDoesNotMatch</Code><SignatureProvided>ab12</"
               "SignatureProvided>"
               "<AWSAccessKeyId>AKIA1</AWSAccessKeyId><Key>cells/1.dat</Key></Error>"
            << "<Error><Code>SignatureDoesNotMatch</Code><SignatureProvided>[redacted]</"
               "SignatureProvided>"
               "<AWSAccessKeyId>[redacted]</AWSAccessKeyId><Key>cells/1.dat</Key></Error>";
        QTest::newRow("single-quoted key") << "{'password': 'hunter22'}"
                                           << "{'password': '[redacted]'}";
        QTest::newRow("ordinary lines stay as they are")
            << "Uploading file: \"/tmp/x/00001.dat\" to container: \"c-17\" at path: \"a.dat\""
            << "Uploading file: \"/tmp/x/00001.dat\" to container: \"c-17\" at path: \"a.dat\"";
        QTest::newRow("words near secret names stay")
            << "Invalid token provided; Status code: 401; authorization_url missing"
            << "Invalid token provided; Status code: 401; authorization_url missing";
        QTest::newRow("error code in JSON stays")
            << "{\"code\": 404, \"message\": \"no such scan\"}"
            << "{\"code\": 404, \"message\": \"no such scan\"}";
    }
    void patterns() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const QString once = redaction::redact(text);
        QCOMPARE(once, expected);
        QCOMPARE(redaction::redact(once), once); // a second pass changes nothing
        QCOMPARE(redaction::redactBytes(text.toUtf8()), expected.toUtf8());
    }

    void secretNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("secret");
        for (const char *name : {"X-Amz-Signature", "x-amz-credential", "X-Amz-Security-Token",
                                 "signature", "sig", "code", "auth_token", "Authorization",
                                 "X-Goog-Credential", "AWSAccessKeyId", "policy_signature"})
            QTest::newRow(name) << QString::fromLatin1(name) << true;
        for (const char *name : {"expires", "X-Amz-Date", "X-Amz-Algorithm", "key", "file",
                                 "Content-Type", "x-meta-b", "codec", "signed"})
            QTest::newRow(name) << QString::fromLatin1(name) << false;
    }
    void secretNames() {
        QFETCH(QString, name);
        QFETCH(bool, secret);
        QCOMPARE(redaction::isSecretName(name), secret);
    }

    // A registered value is cut wherever it stands, in any quoting, also percent-encoded.
    void registeredValues() {
        const QString token = QStringLiteral("k7/Qx+9=zz");
        redaction::addSecret(token);
        redaction::addSecret(QStringLiteral("abc")); // too short to register
        QCOMPARE(redaction::redact(QStringLiteral("header value %1 sent").arg(token)),
                 QStringLiteral("header value [redacted] sent"));
        QCOMPARE(redaction::redact(QStringLiteral("std::pair(\"X-Api-tok\", \"%1\")").arg(token)),
                 QStringLiteral("std::pair(\"X-Api-tok\", \"[redacted]\")"));
        QCOMPARE(redaction::redact(QStringLiteral("/p?t=k7%2FQx%2B9%3Dzz&abc=1")),
                 QStringLiteral("/p?t=[redacted]&abc=1"));
        QString streamed;
        QDebug(&streamed) << QByteArray("prefix ") + token.toUtf8();
        QVERIFY(!redaction::redact(streamed).contains(token));
    }

    // Bytes that are not UTF-8 come back unchanged around a cut secret.
    void bytesKeepTheirEncoding() {
        redaction::addSecret(QStringLiteral("zażółć-token"));
        const QByteArray latin1Line = "Gr\xfc\xdf"
                                      "e, token=abc123 \xff\xfe end";
        QCOMPARE(redaction::redactBytes(latin1Line),
                 QByteArray("Gr\xfc\xdf"
                            "e, token=[redacted] \xff\xfe end"));
        const QByteArray utf8Secret = "value " + QStringLiteral("zażółć-token").toUtf8() + " \xff";
        QCOMPARE(redaction::redactBytes(utf8Secret), QByteArray("value [redacted] \xff"));
    }

    void registryKeepsTheNewest() {
        for (int i = 0; i < 80; ++i)
            redaction::addSecret(QStringLiteral("secret-%1").arg(i, 2, 10, QLatin1Char('0')));
        QCOMPARE(redaction::redact(QStringLiteral("secret-79")), QStringLiteral("[redacted]"));
        QCOMPARE(redaction::redact(QStringLiteral("secret-00")), QStringLiteral("secret-00"));
    }

    // Log lines come from many threads at once.
    void concurrentUse() {
        redaction::addSecret(QStringLiteral("shared-secret"));
        QList<QThread *> threads;
        std::atomic<int> leaks{0};
        for (int t = 0; t < 4; ++t) {
            threads.append(QThread::create([&leaks, t] {
                for (int i = 0; i < 500; ++i) {
                    if (t == 0 && i % 50 == 0)
                        redaction::addSecret(QStringLiteral("other-%1").arg(i));
                    const QString line = redaction::redact(
                        QStringLiteral("{\"token\":\"t%1\"} shared-secret ?sig=%1").arg(i));
                    if (line !=
                        QStringLiteral("{\"token\":\"[redacted]\"} [redacted] ?sig=[redacted]"))
                        ++leaks;
                }
            }));
            threads.last()->start();
        }
        for (QThread *thread : threads) {
            QVERIFY(thread->wait());
            delete thread;
        }
        QCOMPARE(leaks.load(), 0);
    }
};

QTEST_GUILESS_MAIN(TestRedaction)
#include "tst_redaction.moc"
