// Our Signature V4 against the AWS SDK for JavaScript for the same inputs (keys, date, region,
// bucket, object keys with awkward characters, with and without a session token): the
// presigned PUT URL of @aws-sdk/s3-request-presigner, the POST form of
// @aws-sdk/s3-presigned-post, and the Authorization header @aws-sdk/client-s3 puts on GetObject
// with a range, PutObject with a body, HeadObject, DeleteObject and ListObjectsV2.

#include "s3client.h"
#include "s3fixture.h"
#include "sigv4.h"

#include <QTest>

using namespace tavrona;
using json = nlohmann::json;

namespace {

const char *const date = "2026-03-14T15:09:26Z";
const QStringList keys{
    QStringLiteral("0123456789abcdef0123456789abcdef/00000.dat"),
    QStringLiteral("c/scan.isd"),
    QStringLiteral("c/photos/a b+c%.jpg"),
    QStringLiteral("c/\u00e9t\u00e9/\u00fc~=&;.jpg"),
    QStringLiteral("c/dz/scan_files/12/3_4.jpeg"),
};

QByteArray bytes(const json &value) {
    return QByteArray::fromStdString(value.get<std::string>());
}

QDateTime signingTime() {
    return QDateTime::fromString(QString::fromLatin1(date), Qt::ISODate);
}

} // namespace

class TestSigV4Sdk : public QObject {
    Q_OBJECT

private slots:
    void sameAsTheSdk_data();
    void sameAsTheSdk();
};

void TestSigV4Sdk::sameAsTheSdk_data() {
    QTest::addColumn<QByteArray>("sessionToken");
    QTest::newRow("long-term keys") << QByteArray();
    QTest::newRow("temporary keys with a session token")
        << QByteArray("IQoJb3JpZ2luX2VjEPr//////////wEaCXVzLWVhc3QtMSJHMEUCIQ+token/=");
}

void TestSigV4Sdk::sameAsTheSdk() {
    QFETCH(QByteArray, sessionToken);
    if (const QString problem = fixture::nodeToolsProblem(); !problem.isEmpty())
        QFAIL(qPrintable(problem));

    S3Config config;
    config.endpoint = QUrl(QStringLiteral("http://127.0.0.1:9000"));
    config.region = "eu-west-1";
    config.bucket = QStringLiteral("scans");
    config.credentials = {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                          sessionToken};
    const int expiresSecs = 900;
    const qint64 maxBytes = 536870912;

    json input = {{"endpoint", config.endpoint.toString().toStdString()},
                  {"region", config.region.toStdString()},
                  {"bucket", config.bucket.toStdString()},
                  {"accessKeyId", config.credentials.accessKeyId.toStdString()},
                  {"secretAccessKey", config.credentials.secretAccessKey.toStdString()},
                  {"date", date},
                  {"expiresSecs", expiresSecs},
                  {"maxBytes", maxBytes},
                  {"range", "bytes=1000-4999"},
                  {"body", "Welcome to Amazon S3."},
                  {"fields", {{"success_action_status", "200"}}},
                  {"keys", json::array()}};
    if (!sessionToken.isEmpty())
        input["sessionToken"] = sessionToken.toStdString();
    for (const QString &key : keys)
        input["keys"].push_back(key.toStdString());
    QString error;
    const QByteArray output = fixture::runNodeScript(
        QStringLiteral("sdk-sign.mjs"), QByteArray::fromStdString(input.dump()), &error);
    QVERIFY2(!output.isEmpty(), qPrintable(error));
    const json sdk = json::parse(output.toStdString());
    QCOMPARE(sdk.size(), size_t(keys.size()));

    const S3Client client(config);
    const sigv4::Signer signer(config.credentials, config.region);
    const QDateTime time = signingTime();

    for (const json &entry : sdk) {
        const QString key = QString::fromStdString(entry["key"].get<std::string>());

        // Presigned PUT: the SDK adds x-id and X-Amz-Content-Sha256 to the URL and signs them
        // with the rest; given the same parameters we must produce the very same URL.
        const QString sdkPut = QString::fromStdString(entry["put"].get<std::string>());
        sigv4::Request put = client.request(
            "PUT", key, {{"x-id", "PutObject"}, {"X-Amz-Content-Sha256", sigv4::unsignedPayload}});
        signer.presign(put, time, expiresSecs);
        const QString ours = QStringLiteral("http://") + QString::fromUtf8(put.host + put.path) +
                             QLatin1Char('?') + QString::fromUtf8(sigv4::canonicalQuery(put.query));
        QCOMPARE(ours, sdkPut);
        // And the URL the server hands out addresses the same object.
        const QString handedOut = client.presignedPutUrl(key, expiresSecs, {}, time);
        QCOMPARE(handedOut.section(QLatin1Char('?'), 0, 0), sdkPut.section(QLatin1Char('?'), 0, 0));

        // POST form: the same fields and conditions; the policy signed the same way.
        const json &post = entry["post"];
        QCOMPARE(QString::fromStdString(post["url"].get<std::string>()), client.postUrl());
        const sigv4::PostForm form = client.postForm(key, maxBytes, expiresSecs, time);
        QMap<QByteArray, QByteArray> ourFields;
        for (const auto &[name, value] : form.fields)
            ourFields.insert(name.toLower(), value);
        QMap<QByteArray, QByteArray> sdkFields;
        for (const auto &[name, value] : post["fields"].items())
            sdkFields.insert(QByteArray::fromStdString(name).toLower(), bytes(value));
        const QByteArray sdkPolicy = sdkFields.take("policy");
        const QByteArray sdkSignature = sdkFields.take("x-amz-signature");
        QCOMPARE(signer.signPolicy(sdkPolicy, time), sdkSignature);
        QCOMPARE(ourFields.take("x-amz-signature"),
                 signer.signPolicy(ourFields.value("policy"), time));
        ourFields.remove("policy");
        sdkFields.remove("bucket"); // the SDK sends it as a field too; the URL names it
        QCOMPARE(ourFields, sdkFields);

        auto conditions = [](const json &policy) {
            QStringList list;
            for (const json &condition : policy["conditions"]) {
                if (condition.is_object()) {
                    for (const auto &[name, value] : condition.items())
                        list << QString::fromStdString(name).toLower() + QLatin1Char('=') +
                                    QString::fromStdString(value.get<std::string>());
                } else {
                    list << QString::fromStdString(condition.dump());
                }
            }
            list.sort();
            return list;
        };
        const json ourPolicy = json::parse(form.policy.dump());
        QCOMPARE(conditions(ourPolicy), conditions(post["policy"]));
        QCOMPARE(QDateTime::fromString(
                     QString::fromStdString(ourPolicy["expiration"].get<std::string>()),
                     Qt::ISODateWithMs),
                 QDateTime::fromString(
                     QString::fromStdString(post["policy"]["expiration"].get<std::string>()),
                     Qt::ISODateWithMs));

        // Authorization headers of the SDK's requests, for the same request.
        for (const auto &[name, captured] : entry["requests"].items()) {
            sigv4::Request request;
            request.method = bytes(captured["method"]);
            request.host = bytes(captured["host"]);
            request.path = bytes(captured["path"]);
            for (const auto &[k, v] : captured["query"].items())
                request.query.append({QByteArray::fromStdString(k), bytes(v)});
            QByteArray sdkAuthorization;
            for (const auto &[k, v] : captured["headers"].items()) {
                const QByteArray header = QByteArray::fromStdString(k);
                if (header == "authorization")
                    sdkAuthorization = bytes(v);
                else if (header == "x-amz-content-sha256")
                    request.payloadHash = bytes(v);
                else if (header != "host" && header != "user-agent" && header != "x-amz-date" &&
                         header != "x-amz-security-token")
                    request.headers.append({header, bytes(v)});
            }
            signer.signHeaders(request, time);
            QCOMPARE(request.headers.last().first, QByteArray("authorization"));
            QVERIFY2(request.headers.last().second == sdkAuthorization,
                     qPrintable(QStringLiteral("%1 of \"%2\":\n ours %3\n  sdk %4")
                                    .arg(QString::fromStdString(name), key,
                                         QString::fromUtf8(request.headers.last().second),
                                         QString::fromUtf8(sdkAuthorization))));
            if (name != "list")
                QCOMPARE(client.request(request.method, key).path, request.path);
        }
    }
}

QTEST_GUILESS_MAIN(TestSigV4Sdk)
#include "tst_sigv4_sdk.moc"
