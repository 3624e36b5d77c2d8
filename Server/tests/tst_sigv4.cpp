// AWS Signature Version 4 against the worked examples AWS publishes, which fix keys, dates and
// requests and print the resulting signatures:
//  - "Examples of how to derive a signing key": the signing key for 20120215/us-east-1/iam;
//  - the general signing process (tasks 1 to 4): IAM ListUsers of 20150830T123600Z, with its
//    canonical request hash, signing key and signature;
//  - S3 "Authenticating requests: using the Authorization header", examples of 20130524: GET
//    Object (Range), PUT Object (a "$" in the key, storage class), GET Bucket Lifecycle and
//    GET Bucket (List Objects) with max-keys and prefix;
//  - S3 "Authenticating requests: using query parameters": the presigned GET of test.txt for
//    86400 seconds;
//  - S3 "Example: browser-based upload using HTTP POST": the policy of 20151229 and its
//    signature.
// The SDK comparison (tst_sigv4_sdk) checks the same code against the AWS SDK for JavaScript.

#include "sigv4.h"

#include <QTest>

using namespace tavrona::sigv4;

namespace {

QDateTime utc(const char *text) {
    return QDateTime::fromString(QString::fromLatin1(text) + QLatin1Char('Z'), Qt::ISODate);
}

// The S3 examples' account and date.
const Credentials s3Example{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", {}};
const QByteArray emptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

QByteArray authorizationSignature(const Request &request) {
    for (const auto &[name, value] : request.headers)
        if (name == "authorization")
            return value.mid(value.lastIndexOf("Signature=") + 10);
    return {};
}

} // namespace

class TestSigV4 : public QObject {
    Q_OBJECT

private slots:
    void signingKeyOfTheIamExample();
    void iamListUsers();
    void s3AuthorizationHeader_data();
    void s3AuthorizationHeader();
    void s3PresignedGet();
    void s3PostPolicyExample();
    void encoding_data();
    void encoding();
    void canonicalHeadersFoldAndJoin();
    void postPolicyForOneKey();
    void presignKeepsQueryAndSignsHeaders();
};

void TestSigV4::signingKeyOfTheIamExample() {
    QCOMPARE(signingKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam")
                 .toHex(),
             QByteArray("f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d"));
}

void TestSigV4::iamListUsers() {
    const QDateTime time = utc("2015-08-30T12:36:00");
    const Pairs headers{{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                        {"Host", "iam.amazonaws.com"},
                        {"X-Amz-Date", amzDate(time)}};
    const QByteArray canonical = canonicalRequest(
        "GET", "/", canonicalQuery({{"Version", "2010-05-08"}, {"Action", "ListUsers"}}), headers,
        emptyHash);
    QCOMPARE(canonical, QByteArray("GET\n/\nAction=ListUsers&Version=2010-05-08\n"
                                   "content-type:application/x-www-form-urlencoded; "
                                   "charset=utf-8\nhost:iam.amazonaws.com\n"
                                   "x-amz-date:20150830T123600Z\n\n"
                                   "content-type;host;x-amz-date\n") +
                            emptyHash);
    QCOMPARE(sha256Hex(canonical),
             QByteArray("f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59"));
    const QByteArray key =
        signingKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830", "us-east-1", "iam");
    QCOMPARE(key.toHex(),
             QByteArray("c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9"));
    const QByteArray toSign =
        stringToSign(amzDate(time), credentialScope("20150830", "us-east-1", "iam"), canonical);
    QCOMPARE(hmacHex(key, toSign),
             QByteArray("5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"));

    // The same through the signer, which adds the date header itself.
    const Signer signer({"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", {}},
                        "us-east-1", "iam");
    Request request{"GET",
                    "iam.amazonaws.com",
                    "/",
                    {{"Action", "ListUsers"}, {"Version", "2010-05-08"}},
                    {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                    emptyHash};
    signer.signHeaders(request, time);
    QCOMPARE(request.headers.last().second,
             QByteArray("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/"
                        "aws4_request, SignedHeaders=content-type;host;x-amz-date, "
                        "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d"
                        "7"));
}

void TestSigV4::s3AuthorizationHeader_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<Pairs>("query");
    QTest::addColumn<Pairs>("headers");
    QTest::addColumn<QByteArray>("payloadHash");
    QTest::addColumn<QByteArray>("signedHeaders");
    QTest::addColumn<QByteArray>("signature");

    QTest::newRow("GET Object with a range")
        << QByteArray("GET") << QByteArray("/test.txt") << Pairs{} << Pairs{{"Range", "bytes=0-9"}}
        << emptyHash << QByteArray("host;range;x-amz-content-sha256;x-amz-date")
        << QByteArray("f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    QTest::newRow("PUT Object")
        << QByteArray("PUT") << uriEncode("/test$file.text", true) << Pairs{}
        << Pairs{{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                 {"x-amz-storage-class", "REDUCED_REDUNDANCY"}}
        << sha256Hex("Welcome to Amazon S3.")
        << QByteArray("date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class")
        << QByteArray("98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
    QTest::newRow("GET Bucket Lifecycle")
        << QByteArray("GET") << QByteArray("/") << Pairs{{"lifecycle", ""}} << Pairs{} << emptyHash
        << QByteArray("host;x-amz-content-sha256;x-amz-date")
        << QByteArray("fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");
    QTest::newRow("GET Bucket (List Objects)")
        << QByteArray("GET") << QByteArray("/") << Pairs{{"prefix", "J"}, {"max-keys", "2"}}
        << Pairs{} << emptyHash << QByteArray("host;x-amz-content-sha256;x-amz-date")
        << QByteArray("34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

void TestSigV4::s3AuthorizationHeader() {
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(Pairs, query);
    QFETCH(Pairs, headers);
    QFETCH(QByteArray, payloadHash);
    QFETCH(QByteArray, signedHeaders);
    QFETCH(QByteArray, signature);

    const Signer signer(s3Example, "us-east-1");
    Request request{method, "examplebucket.s3.amazonaws.com", path, query, headers, payloadHash};
    signer.signHeaders(request, utc("2013-05-24T00:00:00"));
    QCOMPARE(authorizationSignature(request), signature);
    QVERIFY(request.headers.last().second.contains(
        "Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, SignedHeaders=" +
        signedHeaders + ", "));
}

void TestSigV4::s3PresignedGet() {
    const Signer signer(s3Example, "us-east-1");
    Request request{"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {}, unsignedPayload};
    signer.presign(request, utc("2013-05-24T00:00:00"), 86400);
    QCOMPARE(canonicalQuery(request.query),
             QByteArray("X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%"
                        "2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&"
                        "X-Amz-Expires=86400&X-Amz-Signature="
                        "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404&"
                        "X-Amz-SignedHeaders=host"));
}

void TestSigV4::s3PostPolicyExample() {
    // The example's policy document, byte for byte (CR LF line ends, as published).
    const QByteArray policy =
        "{ \"expiration\": \"2015-12-30T12:00:00.000Z\",\r\n"
        "  \"conditions\": [\r\n"
        "    {\"bucket\": \"sigv4examplebucket\"},\r\n"
        "    [\"starts-with\", \"$key\", \"user/user1/\"],\r\n"
        "    {\"acl\": \"public-read\"},\r\n"
        "    {\"success_action_redirect\": "
        "\"http://sigv4examplebucket.s3.amazonaws.com/successful_upload.html\"},\r\n"
        "    [\"starts-with\", \"$Content-Type\", \"image/\"],\r\n"
        "    {\"x-amz-meta-uuid\": \"14365123651274\"},\r\n"
        "    {\"x-amz-server-side-encryption\": \"AES256\"},\r\n"
        "    [\"starts-with\", \"$x-amz-meta-tag\", \"\"],\r\n"
        "\r\n"
        "    {\"x-amz-credential\": "
        "\"AKIAIOSFODNN7EXAMPLE/20151229/us-east-1/s3/aws4_request\"},\r\n"
        "    {\"x-amz-algorithm\": \"AWS4-HMAC-SHA256\"},\r\n"
        "    {\"x-amz-date\": \"20151229T000000Z\" }\r\n"
        "  ]\r\n"
        "}";
    const QByteArray base64 = policy.toBase64();
    QVERIFY(
        base64.startsWith("eyAiZXhwaXJhdGlvbiI6ICIyMDE1LTEyLTMwVDEyOjAwOjAwLjAwMFoiLA0KICAiY29u"
                          "ZGl0aW9ucyI6IFsNCiAgICB7ImJ1Y2tldCI6ICJzaWd2NGV4YW1wbGVidWNrZXQifSwN"));
    const Signer signer(s3Example, "us-east-1");
    QCOMPARE(signer.signPolicy(base64, utc("2015-12-29T00:00:00")),
             QByteArray("8afdbf4008c03f22c2cd3cdb72e4afbb1f6a588f3255ac628749a66d7f09699e"));
    QCOMPARE(signer.credential(utc("2015-12-29T00:00:00")),
             QByteArray("AKIAIOSFODNN7EXAMPLE/20151229/us-east-1/s3/aws4_request"));
}

void TestSigV4::encoding_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("keepSlash");
    QTest::addColumn<QByteArray>("encoded");
    QTest::newRow("unreserved kept")
        << QByteArray("AZaz09-._~") << false << QByteArray("AZaz09-._~");
    QTest::newRow("space is %20, not +") << QByteArray("a b+c") << false << QByteArray("a%20b%2Bc");
    QTest::newRow("slash in a value") << QByteArray("a/b") << false << QByteArray("a%2Fb");
    QTest::newRow("slash in a key path") << QByteArray("a/b c") << true << QByteArray("a/b%20c");
    QTest::newRow("reserved and upper-case hex")
        << QByteArray("!*'();:@&=$,?#[]%") << false
        << QByteArray("%21%2A%27%28%29%3B%3A%40%26%3D%24%2C%3F%23%5B%5D%25");
    QTest::newRow("UTF-8 bytes") << QByteArray("\xc3\xa9") << false << QByteArray("%C3%A9");
}

void TestSigV4::encoding() {
    QFETCH(QByteArray, input);
    QFETCH(bool, keepSlash);
    QFETCH(QByteArray, encoded);
    QCOMPARE(uriEncode(input, keepSlash), encoded);
}

void TestSigV4::canonicalHeadersFoldAndJoin() {
    QByteArray names;
    const QByteArray block = canonicalHeaders(
        {{"X-Amz-Meta-A", "  one   two  "}, {"host", "h"}, {"x-amz-meta-a", "three"}}, &names);
    QCOMPARE(block, QByteArray("host:h\nx-amz-meta-a:one two,three\n"));
    QCOMPARE(names, QByteArray("host;x-amz-meta-a"));

    // Sorted by encoded key, then by value; an empty value keeps its "=".
    QCOMPARE(canonicalQuery({{"b", "2"}, {"a", "z"}, {"a", "y"}, {"c", ""}}),
             QByteArray("a=y&a=z&b=2&c="));
}

void TestSigV4::postPolicyForOneKey() {
    const Signer signer(s3Example, "eu-west-1");
    const QDateTime time = utc("2026-01-02T03:04:05");
    PostPolicyRequest request;
    request.bucket = "scans";
    request.key = QStringLiteral("0123/00000.dat");
    request.expiration = time.addSecs(900);
    request.maxBytes = 1000;
    const PostForm form = postPolicy(signer, request, time);

    QByteArray policy;
    QByteArray signature;
    QStringList names;
    for (const auto &[name, value] : form.fields) {
        names << QString::fromLatin1(name);
        if (name == "policy")
            policy = value;
        if (name == "x-amz-signature")
            signature = value;
    }
    QCOMPARE(names, QStringList({"key", "x-amz-algorithm", "x-amz-credential", "x-amz-date",
                                 "policy", "x-amz-signature"}));
    QCOMPARE(form.fields[0].second, QByteArray("0123/00000.dat"));
    QCOMPARE(signature, signer.signPolicy(policy, time));

    const auto decoded = nlohmann::json::parse(QByteArray::fromBase64(policy).toStdString());
    QCOMPARE(decoded["expiration"].get<std::string>(), std::string("2026-01-02T03:19:05.000Z"));
    const nlohmann::json expected = nlohmann::json::array(
        {{{"bucket", "scans"}},
         {{"key", "0123/00000.dat"}},
         {"content-length-range", 0, 1000},
         {{"x-amz-algorithm", "AWS4-HMAC-SHA256"}},
         {{"x-amz-credential", "AKIAIOSFODNN7EXAMPLE/20260102/eu-west-1/s3/aws4_request"}},
         {{"x-amz-date", "20260102T030405Z"}}});
    QCOMPARE(QString::fromStdString(decoded["conditions"].dump()),
             QString::fromStdString(expected.dump()));
}

void TestSigV4::presignKeepsQueryAndSignsHeaders() {
    // Parameters already in the URL are signed with the rest; a header given to presign must
    // be sent with that value, so it changes the signature.
    const Signer signer(s3Example, "us-east-1");
    const QDateTime time = utc("2013-05-24T00:00:00");
    Request plain{"PUT", "127.0.0.1:9000", "/b/k", {{"x-id", "PutObject"}}, {}, unsignedPayload};
    Request typed = plain;
    typed.headers.append({QByteArray("Content-Type"), QByteArray("application/octet-stream")});
    signer.presign(plain, time, 60);
    signer.presign(typed, time, 60);
    auto value = [](const Request &r, const QByteArray &key) {
        for (const auto &[k, v] : r.query)
            if (k == key)
                return v;
        return QByteArray();
    };
    QCOMPARE(value(plain, "x-id"), QByteArray("PutObject"));
    QCOMPARE(value(plain, "X-Amz-SignedHeaders"), QByteArray("host"));
    QCOMPARE(value(typed, "X-Amz-SignedHeaders"), QByteArray("content-type;host"));
    QVERIFY(value(plain, "X-Amz-Signature") != value(typed, "X-Amz-Signature"));
    QCOMPARE(value(plain, "X-Amz-Signature").size(), 64);

    // Another port is another host.
    Request otherPort{"PUT", "127.0.0.1:9001", "/b/k", {{"x-id", "PutObject"}},
                      {},    unsignedPayload};
    signer.presign(otherPort, time, 60);
    QVERIFY(value(otherPort, "X-Amz-Signature") != value(plain, "X-Amz-Signature"));
}

QTEST_GUILESS_MAIN(TestSigV4)
#include "tst_sigv4.moc"
