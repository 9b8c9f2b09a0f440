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

// Credentials carried inside another form: encoded, escaped, broken over
// lines, in a fragment or a cookie.
TEST(SecretMask, CredentialsInsideOtherForms)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        // base64 of "demo@example.org:K3yValue9", and of {"userkey":"K3yValue9"}
        {"auth ZGVtb0BleGFtcGxlLm9yZzpLM3lWYWx1ZTk= sent", "auth *** sent"},
        {"x=eyJ1c2Vya2V5IjoiSzN5VmFsdWU5In0&y=1", "x=***&y=1"},
        {"serial 0123456789ABCDEF and HelloWorldAgain", "serial 0123456789ABCDEF and HelloWorldAgain"},
        {R"({"data":"{\"userkey\":\"K3y\",\"n\":1}"})", R"({"data":"{\"userkey\":\"***\",\"n\":1}"})"},
        {R"({"d":"{\"e\":\"{\\\"password\\\":\\\"P\\\"}\"}"})", R"({"d":"{\"e\":\"{\\\"password\\\":\\\"***\\\"}\"}"})"},
        {R"({"userkey":"a\"b","n":1})", R"({"userkey":"***","n":1})"},
        {R"(mail demo\u0040example.org now)", "mail *** now"},
        {R"(mail demo\x40example.org now)", "mail *** now"},
        {"{\"userkey\": \"K3yVa\nlue9\", \"n\": 1}", "{\"userkey\": \"***\", \"n\": 1}"},
        // Where the value ends cannot be told: masked up to the quote.
        {"{\"userkey\": \"K3yValue9\n\"n\": 1", "{\"userkey\": \"***\"n\": 1"},
        {"{\"userkey\": \"K3yValue9\nnext line\n\"n\"", "{\"userkey\": \"***\nnext line\n\"n\""},
        {"https://h/cb#key=K3yValue9&state=1", "https://h/cb#key=***&state=1"},
        {"https://h/cb#state=1&code=C0de9", "https://h/cb#state=1&code=***"},
        {"key=1 code=2 a&code=3 #code", "key=1 code=2 a&code=3 #code"},
        {"Set-Cookie: session=S3ss10n; Path=/\r\nNext: 1", "Set-Cookie: ***\r\nNext: 1"},
        {"Cookie: session=S3ss10n", "Cookie: ***"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Tarvo::maskSecrets(c.in), c.out) << c.in;
    // A known secret broken over two lines, whatever surrounds it.
    EXPECT_EQ(Tarvo::maskSecrets("key K3yVa\r\nlue9 end", {"K3yValue9"}), "key *** end");
    EXPECT_EQ(Tarvo::maskSecrets("a K3yV\nK3yValue9 b", {"K3yValue9"}), "a K3yV\n*** b");
    EXPECT_EQ(Tarvo::maskSecrets("auth ZGVtb0BleGFtcGxlOkt3OWFa x", {"Kw9aZ"}), "auth *** x");
}

// Each form a credential takes in the program's own texts, judged by where
// the form holds its value rather than by how the name is spelled: a header
// whose value sits on the next line, a query value a writer broke over
// lines, JSON escapes in the name or the value, the neighbours of the known
// names, an element's value attribute, an escaped address, a base64 run of
// a user and a key.
TEST(SecretMask, EachFormHoldsItsValueWherever)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"X-User-Key:\nOtherKey22w\nNext: 1", "X-User-Key:\n***\nNext: 1"},
        {"X-User-Key: \r\n  OtherKey22w\r\nNext: 1", "X-User-Key: \r\n  ***\r\nNext: 1"},
        {"GET /p?userkey=OtherKey\n22w&x=1", "GET /p?userkey=***&x=1"},
        {"GET /p?userkey=Other\nKey2\n2w&x=1", "GET /p?userkey=***&x=1"},
        {"GET /p?userkey=OtherKey\r\n22w done", "GET /p?userkey=*** done"},
        {R"({"user\u006bey":"OtherKey22w","n":1})", R"({"userkey":"***","n":1})"},
        {R"({"data":"{\\\"user\\u006bey\\\":\\\"OtherKey22w\\\"}"})", R"({"data":"{\\\"userkey\\\":\\\"***\\\"}"})"},
        {"authorization=Basic ZGVtbzpEZW1vVXNlcktleTAwMDE= done", "authorization=*** done"},
        {"x=1&Authorization=Bearer T0kenValue9", "x=1&Authorization=***"},
        {"client_secret=S3cretValue9&x=1", "client_secret=***&x=1"},
        {"{\"clientSecret\": \"S3cretValue9\"}", "{\"clientSecret\": \"***\"}"},
        {"api_key=K3yValue9&x=1 apiKey=K3yValue9", "api_key=***&x=1 apiKey=***"},
        {"https://h/cb?state=1&code=C0de9xyz done", "https://h/cb?state=1&code=*** done"},
        {"https://h/cb#access_code=C0de9xyz&state=1", "https://h/cb#access_code=***&state=1"},
        {"<Password value=\"P4ssw0rd\"/>", "<Password value=\"***\"/>"},
        {"<UserKey type='t' value='K3yValue9'></UserKey>", "<UserKey type='t' value='***'></UserKey>"},
        {"mail demo%40example%2Eorg now", "mail *** now"},
        {"mail %64emo%2540example%252Eorg now", "mail *** now"},
        {"auth ZGVtbzpEZW1vVXNlcktleTAwMDE= sent", "auth *** sent"},
        {"x=c29tZW9uZTpPdGhlcktleUZvclNhbWVNYWls&y=1", "x=***&y=1"},
        // Ordinary words and values stay as they are.
        {"error_code=5 country_code=FI keys=3 mykey=1 monkey=3", "error_code=5 country_code=FI keys=3 mykey=1 monkey=3"},
        {"key=1 code=2 a&code=3 #code", "key=1 code=2 a&code=3 #code"},
        {"X-Count:\n5 moves", "X-Count:\n5 moves"},
        {"path a%2Fb and 100%25 done", "path a%2Fb and 100%25 done"},
        {"serial 0123456789ABCDEF and HelloWorldAgain time:12:30", "serial 0123456789ABCDEF and HelloWorldAgain time:12:30"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Tarvo::maskSecrets(c.in), c.out) << c.in;
    // A registered key written with escapes, or broken over three lines.
    EXPECT_EQ(Tarvo::maskSecrets(R"(key Demo\u0055serKey0001 end)", {"DemoUserKey0001"}), "key *** end");
    EXPECT_EQ(Tarvo::maskSecrets("key Demo%55serKey0001 end", {"DemoUserKey0001"}), "key *** end");
    EXPECT_EQ(Tarvo::maskSecrets("key DemoU\nserKe\r\ny0001 end", {"DemoUserKey0001"}), "key *** end");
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
