// The one masking function: credentials in URLs, JSON, headers and free text.

#include <gtest/gtest.h>

#include "Tarvo/Common/SecretMask.h"

namespace tests_Web_test_secret_mask {
namespace {

TEST(SecretMask, Table)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"https://h/p?appkey=ABC&userkey=DEF&email=a%40b.com&serial=123",
         "https://h/p?appkey=***&userkey=***&email=***&serial=123"},
        {"GET /p?email=a@b.com#frag", "GET /p?email=***#frag"},
        {"{\"userkey\": \"k1\", \"email\":\"x@y.org\", \"name\":\"n\"}",
         "{\"userkey\": \"***\", \"email\":\"***\", \"name\":\"n\"}"},
        {"{\"accessToken\":\"t\\\"q\"}", "{\"accessToken\":\"***\"}"},
        {"refresh_token=abc&x=1", "refresh_token=***&x=1"},
        {"Authorization: Bearer abc.def\r\nNext: 1", "Authorization: ***\r\nNext: 1"},
        {"contact someone.else+x@mail.example.com now", "contact *** now"},
        {"user%40host.example.net", "***"},
        {"no secrets: serial=1234 appkeys=9 monkey=3", "no secrets: serial=1234 appkeys=9 monkey=3"},
        {"mykey=1 email= done", "mykey=1 email= done"},
        {"an @ sign and a.b@c", "an @ sign and a.b@c"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Tarvo::maskSecrets(c.in), c.out) << c.in;
}

TEST(SecretMask, RegisteredSecretsRawAndEncoded)
{
    Tarvo::registerSecret("S3cr3t Value/+");
    Tarvo::registerSecret("abc"); // too short to register
    EXPECT_EQ(Tarvo::maskSecrets("x S3cr3t Value/+ y"), "x *** y");
    EXPECT_EQ(Tarvo::maskSecrets("x S3cr3t%20Value%2F%2B y"), "x *** y");
    EXPECT_EQ(Tarvo::maskSecrets("x S3cr3t%20Value%2f%2b y"), "x *** y");
    EXPECT_EQ(Tarvo::maskSecrets("abc"), "abc");
    Tarvo::clearRegisteredSecrets();
    EXPECT_EQ(Tarvo::maskSecrets("S3cr3t"), "S3cr3t");
}

} // namespace
} // namespace tests_Web_test_secret_mask
