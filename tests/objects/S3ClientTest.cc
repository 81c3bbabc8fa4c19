// The S3 client against a loopback stub that misbehaves on purpose: throttling, server
// errors, silence, refusals whose bodies repeat the credentials, and hostile listings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include "HttpStub.h"
#include "TestBucket.h"
#include "backup-server/objects/ParallelPuts.h"
#include "backup-server/objects/S3BlobStore.h"
#include "backup-server/objects/S3Xml.h"
#include "common/TempDir.h"

namespace backup_server::objects {
namespace {

constexpr const char* kAccess = "ZTACCESSKEY1234567";
constexpr const char* kSecret = "zt-secret-Qm9vb29vb29vb29vb29v";
constexpr std::size_t kPartBytes = std::size_t{5} << 20;  // the least S3 takes

std::string errorBody(const std::string& code) {
    // Like the real thing, an error body may repeat what the server received.
    return "<?xml version=\"1.0\"?><Error><Code>" + code + "</Code><Message>signed by " + kAccess +
           " with " + kSecret + "</Message><AWSAccessKeyId>" + kAccess +
           "</AWSAccessKeyId></Error>";
}

class S3Client : public testing::Test {
  protected:
    std::unique_ptr<S3BlobStore> storeAt(const std::string& endpoint, unsigned attempts = 3) {
        S3Settings settings;
        settings.setLocation("s3://bucket/some/prefix");
        settings.endpoint = endpoint;
        settings.region = "us-east-1";
        settings.accessKey = kAccess;
        settings.secretKey = kSecret;
        S3Options options;
        options.attempts = attempts;
        options.firstDelay = std::chrono::milliseconds(10);
        options.lowSpeedTime = std::chrono::seconds(1);
        options.partBytes = kPartBytes;
        options.onRetry = [this](const std::string& line) { noteRetry(line); };
        return std::make_unique<S3BlobStore>(settings, options);
    }
    std::string failureOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const BlobError& error) {
            return error.what();
        }
        ADD_FAILURE() << "no BlobError";
        return "";
    }

    // Retries are told from the thread that retries: several at once under ParallelPuts.
    void noteRetry(const std::string& line) {
        std::lock_guard lock(mutex_);
        retries_.push_back(line);
    }

    // A file of bytes (a pattern that differs from part to part) in the test's folder.
    std::filesystem::path fileOf(const std::string& bytes) {
        std::filesystem::path file = folder_.path() / "upload";
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }

    std::mutex mutex_;
    std::vector<std::string> retries_;
    test::TempDir folder_;
};

std::string partedBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i / 4093 + i);
    return bytes;
}

test::HttpStub::Answer answer(int status, const std::string& body,
                              const std::string& headers = "") {
    return {status, body, test::HttpStub::Mode::reply, headers};
}

// No answer: silence, a dropped connection, or the real server's.
test::HttpStub::Answer act(test::HttpStub::Mode mode) {
    return {0, "", mode, ""};
}

TEST_F(S3Client, ThrottlingAndServerErrorsAreRetriedUntilThePutLands) {
    test::HttpStub stub([](const test::HttpStub::Seen&, int number) {
        if (number == 1)
            return answer(503, errorBody("SlowDown"));
        if (number == 2)
            return act(test::HttpStub::Mode::silent);  // times out
        if (number == 3)
            return answer(500, errorBody("InternalError"));
        return answer(200, "");
    });
    storeAt(stub.endpoint(), 4)->put("chunks/ab/ab01", "payload");
    std::vector<test::HttpStub::Seen> seen = stub.seen();
    ASSERT_EQ(seen.size(), 4u);
    ASSERT_EQ(retries_.size(), 3u);
    EXPECT_NE(retries_[0].find("SlowDown"), std::string::npos) << retries_[0];
    EXPECT_NE(retries_[1].find("Timeout"), std::string::npos) << retries_[1];
    for (const auto& request : seen) {
        EXPECT_TRUE(request.head.starts_with("PUT /bucket/some/prefix/chunks/ab/ab01 HTTP/1.1"))
            << request.head;
        EXPECT_EQ(request.body, "payload");  // the whole body again on every attempt
        // The body's SHA-256, signed: servers refuse SigV4 without it.
        EXPECT_NE(
            request.head.find("x-amz-content-sha256: "
                              "239f59ed55e737c77147cf55ad0c1b030b6d7ee748a7426952f9b852d5a935e5"),
            std::string::npos);
        EXPECT_NE(request.head.find(
                      "Authorization: AWS4-HMAC-SHA256 Credential=" + std::string(kAccess) + "/"),
                  std::string::npos);
        EXPECT_EQ(request.head.find(kSecret), std::string::npos);
    }
    for (const std::string& line : retries_) {
        EXPECT_EQ(line.find(kAccess), std::string::npos) << line;
        EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    }
}

TEST_F(S3Client, FailuresAfterTheLastAttemptReachTheCallerWithoutCredentials) {
    test::HttpStub stub([](const test::HttpStub::Seen& request, int) {
        if (request.head.find("/denied") != std::string::npos)
            return answer(403, errorBody("AccessDenied"));
        return answer(503, errorBody("SlowDown"));
    });
    auto store = storeAt(stub.endpoint());

    std::string throttled = failureOf([&] { store->put("busy", "x"); });
    EXPECT_NE(throttled.find("HTTP 503 SlowDown (after 3 attempts)"), std::string::npos)
        << throttled;
    EXPECT_EQ(stub.seen().size(), 3u);

    // A refusal is final at once, and nothing of its body but the code is repeated.
    std::string denied = failureOf([&] { store->get("denied"); });
    EXPECT_NE(denied.find("S3 GET s3://bucket/some/prefix/denied: HTTP 403 AccessDenied"),
              std::string::npos)
        << denied;
    EXPECT_EQ(stub.seen().size(), 4u);
    for (const std::string& text : {throttled, denied}) {
        EXPECT_EQ(text.find(kAccess), std::string::npos) << text;
        EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    }

    // Parallel puts: the first failure stops the rest and reaches finish().
    ParallelPuts puts(*store, 2);
    std::string parallel = failureOf([&] {
        for (int i = 0; i < 20; ++i)
            puts.put("k" + std::to_string(i), "x");
        puts.finish();
    });
    EXPECT_NE(parallel.find("SlowDown"), std::string::npos) << parallel;
    EXPECT_LT(stub.seen().size(), 4u + 20u * 3u);
}

TEST_F(S3Client, AServerThatCannotBeReachedIsRetriedThenReported) {
    std::string endpoint;
    {
        test::HttpStub gone([](const test::HttpStub::Seen&, int) { return answer(200, ""); });
        endpoint = gone.endpoint();
    }
    // Nobody listens there any more.
    std::string text = failureOf([&] { storeAt(endpoint, 2)->head("x"); });
    EXPECT_NE(text.find("connect"), std::string::npos) << text;
    EXPECT_NE(text.find("(after 2 attempts)"), std::string::npos) << text;
}

TEST_F(S3Client, ListingsThatLoopOrLeaveThePrefixAreRefused) {
    // A server that hands out the same page for ever would make a listing endless.
    test::HttpStub stub([](const test::HttpStub::Seen&, int) {
        return answer(
            200,
            "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t"
            "</NextContinuationToken><Contents><Key>some/prefix/a</Key><Size>1</Size></Contents>"
            "</ListBucketResult>");
    });
    auto store = storeAt(stub.endpoint());
    int visited = 0;
    std::string text = failureOf([&] { store->list("", [&](const BlobInfo&) { ++visited; }); });
    EXPECT_NE(text.find("out of order"), std::string::npos) << text;
    EXPECT_EQ(visited, 1);
    std::vector<test::HttpStub::Seen> seen = stub.seen();
    ASSERT_EQ(seen.size(), 2u);
    // The query is sorted and encoded before libcurl signs it.
    EXPECT_TRUE(seen[0].head.starts_with(
        "GET /bucket?list-type=2&max-keys=1000&prefix=some%2Fprefix%2F HTTP/1.1"))
        << seen[0].head;
    EXPECT_TRUE(seen[1].head.starts_with(
        "GET /bucket?continuation-token=t&list-type=2&max-keys=1000&prefix=some%2Fprefix%2F "))
        << seen[1].head;
}

TEST_F(S3Client, RetriesCarryRequestsToTheRealServerThroughAFaultyLink) {
    std::string name = test::testS3Store();
    if (name.empty())
        GTEST_SKIP() << test::kNoS3Server;
    S3BlobStore direct(S3Settings::fromEnvironment(name));
    std::string endpoint = direct.settings().endpoint;
    int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    // Throttled, then cut off, then through: each request signed afresh reaches the server.
    test::HttpStub link(
        [](const test::HttpStub::Seen&, int number) {
            if (number % 3 == 1)
                return answer(503, errorBody("SlowDown"));
            if (number % 3 == 2)
                return act(test::HttpStub::Mode::drop);
            return act(test::HttpStub::Mode::forward);
        },
        port);
    S3Settings settings = direct.settings();
    settings.endpoint = link.endpoint();
    S3Options options;
    options.attempts = 3;
    options.firstDelay = std::chrono::milliseconds(10);
    options.onRetry = [this](const std::string& line) { noteRetry(line); };
    S3BlobStore faulty(settings, options);

    std::string bytes(2 << 20, 'z');
    faulty.put("chunks/ef/ef01", bytes);
    EXPECT_EQ(faulty.head("chunks/ef/ef01"), bytes.size());
    EXPECT_EQ(retries_.size(), 4u);
    EXPECT_EQ(link.seen().size(), 6u);
    EXPECT_EQ(direct.get("chunks/ef/ef01"), bytes);
    direct.remove("chunks/ef/ef01");
}

TEST_F(S3Client, AMultipartUploadIsCompletedInPartOrderAndAbortedWhenItsCompletionFails) {
    std::string bytes = partedBytes(2 * kPartBytes + 1000);
    test::HttpStub stub([](const test::HttpStub::Seen& request, int) {
        const std::string& head = request.head;
        if (head.starts_with("POST ") && head.find("?uploads= ") != std::string::npos) {
            return answer(200,
                          "<InitiateMultipartUploadResult><Key>k</Key><UploadId>up/1+x"
                          "</UploadId></InitiateMultipartUploadResult>");
        }
        if (head.starts_with("PUT ")) {
            std::string part = head.substr(head.find("partNumber=") + 11, 1);
            return answer(200, "", "ETag: \"tag" + part + "\"\r\n");
        }
        // A completion that fails after its 200 has gone out says so only in its body.
        if (head.starts_with("POST "))
            return answer(200,
                          "<?xml version=\"1.0\"?>\n<Error><Code>InternalError</Code></Error>");
        return answer(204, "");
    });
    std::string failure =
        failureOf([&] { storeAt(stub.endpoint())->putFile("points/p", fileOf(bytes)); });
    EXPECT_NE(failure.find("InternalError (after 3 attempts)"), std::string::npos) << failure;

    std::vector<test::HttpStub::Seen> seen = stub.seen();
    ASSERT_EQ(seen.size(), 1u + 3u + 3u + 1u);
    EXPECT_TRUE(seen[0].head.starts_with("POST /bucket/some/prefix/points/p?uploads= "));
    std::set<std::string> parts;
    for (std::size_t i = 1; i <= 3; ++i) {
        // Parts travel at once, in any order; each holds its run of the file.
        std::size_t at = seen[i].head.find("partNumber=");
        ASSERT_NE(at, std::string::npos) << seen[i].head;
        int number = seen[i].head[at + 11] - '0';
        EXPECT_EQ(seen[i].head.substr(at + 12, 21), "&uploadId=up%2F1%2Bx ") << seen[i].head;
        parts.insert(seen[i].head.substr(at, 12));
        EXPECT_TRUE(seen[i].body ==
                    bytes.substr(static_cast<std::size_t>(number - 1) * kPartBytes, kPartBytes));
    }
    EXPECT_EQ(parts.size(), 3u);
    for (std::size_t i = 4; i <= 6; ++i) {
        EXPECT_TRUE(
            seen[i].head.starts_with("POST /bucket/some/prefix/points/p?uploadId=up%2F1%2Bx "));
        EXPECT_EQ(
            seen[i].body,
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"tag1\"</ETag>"
            "</Part><Part><PartNumber>2</PartNumber><ETag>\"tag2\"</ETag></Part><Part>"
            "<PartNumber>3</PartNumber><ETag>\"tag3\"</ETag></Part></CompleteMultipartUpload>");
    }
    EXPECT_TRUE(
        seen[7].head.starts_with("DELETE /bucket/some/prefix/points/p?uploadId=up%2F1%2Bx "))
        << seen[7].head;
}

TEST_F(S3Client, APartTheRealServerNeverGetsLeavesNeitherObjectNorUploadOnceAborted) {
    std::string name = test::testS3Store();
    if (name.empty())
        GTEST_SKIP() << test::kNoS3Server;
    S3BlobStore direct(S3Settings::fromEnvironment(name));
    std::string endpoint = direct.settings().endpoint;
    // The second part is refused on the way; the rest reach the server.
    bool refuseAbort = false;
    test::HttpStub link(
        [&refuseAbort](const test::HttpStub::Seen& request, int) {
            if (request.head.find("partNumber=2&") != std::string::npos ||
                (refuseAbort && request.head.starts_with("DELETE ")))
                return answer(403, errorBody("AccessDenied"));
            return act(test::HttpStub::Mode::forward);
        },
        std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    S3Settings settings = direct.settings();
    settings.endpoint = link.endpoint();
    S3Options options;
    options.partBytes = kPartBytes;
    S3BlobStore faulty(settings, options);

    std::filesystem::path file = fileOf(partedBytes(3 * kPartBytes + 4321));
    std::string failure = failureOf([&] { faulty.putFile("points/big.index", file); });
    EXPECT_NE(failure.find("HTTP 403 AccessDenied"), std::string::npos) << failure;
    EXPECT_FALSE(direct.head("points/big.index"));
    EXPECT_TRUE(direct.unfinishedUploads("").empty());

    // An upload whose abort fails too (as one cut short by a crash) stays until the store's
    // sweep of leftovers aborts it.
    refuseAbort = true;
    EXPECT_THROW(faulty.putFile("points/big.index", file), BlobError);
    ASSERT_EQ(direct.unfinishedUploads("points").size(), 1u);
    std::uint64_t bytes = 0;
    EXPECT_EQ(direct.removeLeftovers("chunks", bytes), 0u);
    EXPECT_EQ(direct.removeLeftovers("points", bytes), 1u);
    EXPECT_TRUE(direct.unfinishedUploads("").empty());
}

TEST(S3ListParser, RefusesWhatCouldMisleadOrExhaustTheClient) {
    auto page = [](const std::string& contents, const std::string& more = "") {
        return "<?xml version=\"1.0\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/"
               "2006-03-01/\">" +
               more + contents + "</ListBucketResult>";
    };
    S3ListPage good = parseListPage(
        page("<Contents><Key>a/b</Key><Size>5</Size><ETag>&quot;x&quot;</ETag></Contents>",
             "<IsTruncated>true</IsTruncated><NextContinuationToken>n/1=</NextContinuationToken>"),
        10);
    ASSERT_EQ(good.objects.size(), 1u);
    EXPECT_EQ(good.objects[0].key, "a/b");
    EXPECT_EQ(good.objects[0].size, 5u);
    EXPECT_TRUE(good.truncated);
    EXPECT_EQ(good.nextToken, "n/1=");

    for (const std::string& bad : std::vector<std::string>{
             page("<Contents><Key>../x</Key><Size>1</Size></Contents>"),
             page("<Contents><Key>a</Key><Size>-1</Size></Contents>"),
             page("<Contents><Key>a</Key><Size>99999999999999999999</Size></Contents>"),
             page("<Contents><Key>a</Key></Contents>"),
             page("", "<IsTruncated>true</IsTruncated>"),
             page("<Contents><Key>a</Key><Size>1</Size></Contents><Contents><Key>b</Key><Size>1"
                  "</Size></Contents><Contents><Key>c</Key><Size>1</Size></Contents>"),
             std::string("<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY e \"aaaa\">]>"
                         "<ListBucketResult><Contents><Key>&e;</Key><Size>1</Size></Contents>"
                         "</ListBucketResult>"),
             std::string("<Error><Code>NoSuchBucket</Code></Error>"),
             page("<Contents><Key>a</Key><Size>1</Size>"),
             page("<Contents><Key>" + std::string(kMaxKeyLength + 100, 'k') +
                  "</Key><Size>1</Size></Contents>"),
         }) {
        EXPECT_THROW(parseListPage(bad, 2), BlobError) << bad.substr(0, 200);
    }
    EXPECT_EQ(parseErrorCode(errorBody("SlowDown")), "SlowDown");

    // The replies of a multipart upload.
    EXPECT_EQ(parseUploadId("<InitiateMultipartUploadResult><UploadId>2~a.b</UploadId>"
                            "</InitiateMultipartUploadResult>"),
              "2~a.b");
    for (const char* bad : {"<InitiateMultipartUploadResult/>",
                            "<InitiateMultipartUploadResult><UploadId>a b</UploadId>"
                            "</InitiateMultipartUploadResult>"})
        EXPECT_THROW(parseUploadId(bad), BlobError) << bad;
    EXPECT_TRUE(parseCompleteReply("<CompleteMultipartUploadResult><ETag>x</ETag>"
                                   "</CompleteMultipartUploadResult>")
                    .completed);
    EXPECT_EQ(parseCompleteReply("<Error><Code>InternalError</Code></Error>").errorCode,
              "InternalError");
    EXPECT_THROW(parseCompleteReply("<Other/>"), BlobError);
    auto uploads = [](const std::string& inside) {
        return "<ListMultipartUploadsResult>" + inside + "</ListMultipartUploadsResult>";
    };
    S3UploadsPage listed = parseUploadsPage(
        uploads("<IsTruncated>true</IsTruncated><NextKeyMarker>a</NextKeyMarker>"
                "<NextUploadIdMarker>u</NextUploadIdMarker><Upload><Key>a</Key><UploadId>u"
                "</UploadId></Upload>"),
        2);
    ASSERT_EQ(listed.uploads.size(), 1u);
    EXPECT_EQ(listed.uploads[0].uploadId, "u");
    for (const std::string& bad : {
             uploads("<IsTruncated>true</IsTruncated><NextKeyMarker>a</NextKeyMarker>"),
             uploads("<Upload><Key>../a</Key><UploadId>u</UploadId></Upload>"),
             uploads("<Upload><Key>a</Key></Upload>"),
             uploads("<Upload><Key>a</Key><UploadId>u</UploadId></Upload><Upload><Key>b</Key>"
                     "<UploadId>v</UploadId></Upload><Upload><Key>c</Key><UploadId>w</UploadId>"
                     "</Upload>"),
         })
        EXPECT_THROW(parseUploadsPage(bad, 2), BlobError) << bad;
    EXPECT_EQ(parseErrorCode("<Error><Code>a b</Code></Error>"), "");
}

// Sets environment variables for one test and puts back what was there.
class ScopedEnvironment {
  public:
    ~ScopedEnvironment() {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const char* value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(S3Settings, TheEnvironmentGivesEndpointAndCredentialsNeverRepeated) {
    ScopedEnvironment environment;
    environment.set("AWS_ACCESS_KEY_ID", kAccess);
    environment.set("AWS_SECRET_ACCESS_KEY", kSecret);
    environment.set("AWS_REGION", "eu-west-3");
    environment.set("AWS_ENDPOINT_URL", "http://127.0.0.1:7480/");
    S3Settings settings = S3Settings::fromEnvironment("s3://my-bucket/a/b");
    EXPECT_EQ(settings.endpoint, "http://127.0.0.1:7480");
    EXPECT_EQ(settings.bucket, "my-bucket");
    EXPECT_EQ(settings.prefix, "a/b/");
    EXPECT_EQ(settings.region, "eu-west-3");
    EXPECT_EQ(settings.storeName(), "s3://my-bucket/a/b");

    environment.set("AWS_ENDPOINT_URL", "http://user:hunter2@example.com");
    try {
        S3Settings::fromEnvironment("s3://my-bucket");
        ADD_FAILURE() << "user information in the endpoint accepted";
    } catch (const BlobError& error) {
        EXPECT_EQ(std::string(error.what()).find("hunter2"), std::string::npos) << error.what();
    }
    environment.set("AWS_ENDPOINT_URL", nullptr);
    for (const char* name : {"s3://", "s3://Upper", "s3://ab", "s3://bucket/../x", "s3://b/c//d"})
        EXPECT_THROW(S3Settings::fromEnvironment(name), BlobError) << name;
    environment.set("AWS_SECRET_ACCESS_KEY", nullptr);
    EXPECT_THROW(S3Settings::fromEnvironment("s3://my-bucket"), BlobError);
}

}  // namespace
}  // namespace backup_server::objects
