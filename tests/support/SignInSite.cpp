/*
 * Serves a sign-in page and its form post, plus a scoreboard page, from a SignInSite whose fields
 * are fixed at construction. GET or HEAD on a sign-in path checks the client_id query and returns
 * a form that posts back to the same path. On that post, answer reads the form fields, checks
 * client_id again and redirects to the hand-over address or the refused address. The helpers here
 * split and decode form bodies, escape HTML and strip the body from HEAD replies.
 */
#include "SignInSite.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace TestSupport {

namespace {

bool isLowerLetter(char c)
{
    return c >= 'a' && c <= 'z';
}

// The form's fields, decoded, in order.
std::vector<std::pair<std::string, std::string>> formFields(const std::string& body)
{
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t start = 0;
    // Splits on '&' until start passes the end; the last part runs to the body's end because a
    // missing '&' gives npos, clamped to the size. Empty parts (from "&&" or an empty body) are
    // skipped, and a part without '=' gives an empty value: "a=1&&b" yields (a,1) and (b,"").
    while (start <= body.size()) {
        const std::size_t end = std::min(body.find('&', start), body.size());
        const std::string part = body.substr(start, end - start);
        if (!part.empty()) {
            const std::size_t equals = part.find('=');
            fields.emplace_back(decodeQueryComponent(part.substr(0, equals)),
                                equals == std::string::npos ? std::string()
                                                            : decodeQueryComponent(part.substr(equals + 1)));
        }
        start = end + 1;
    }
    return fields;
}

// The first field with that name wins; a missing field reads as empty, the same as one sent empty.
std::string field(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& name)
{
    for (const auto& f : fields)
        if (f.first == name)
            return f.second;
    return std::string();
}

std::string htmlEscape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

StandInReply html(int status, const std::string& body)
{
    return StandInReply::text(status, body, "text/html; charset=utf-8");
}

// A HEAD request's reply keeps the length and drops the body.
StandInReply forMethod(StandInReply reply, const std::string& method)
{
    // The length recorded is the one the GET body would have had.
    if (method == "HEAD") {
        reply.headers.emplace_back("Content-Length", std::to_string(reply.body.size()));
        reply.body.clear();
    }
    return reply;
}

} // namespace

std::string encodeQueryComponent(const std::string& text)
{
    std::string out;
    // Read as unsigned char so bytes above 0x7F print as two hex digits: "@" becomes "%40" and a
    // space "%20". The buffer fits "%XX" and its terminator.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

// Every member is set in the initialiser list before the route lambdas copy the site, so each copy
// holds the whole configuration.
SignInSite::SignInSite(WebStandIn& server, std::string clientId, std::string email, std::string userKey,
                       std::string handOverPrefix)
    : mClientId(std::move(clientId)), mEmail(std::move(email)), mUserKey(std::move(userKey)),
      mHandOverPrefix(std::move(handOverPrefix))
{
    // The routes keep a copy of the site, so a request still being served
    // when the site goes answers as before.
    for (const char* method : {"GET", "HEAD", "POST"})
        server.onMatch(method, isSignInPath,
                       [site = *this](const RecordedRequest& request) { return site.answer(request); });
    // The scoreboard the program opens after a sync that stored moves, and
    // from "View moves".
    for (const char* method : {"GET", "HEAD"})
        server.onMatch(method, [](const std::string& path) { return path == kScoreboardPath; },
                       [site = *this](const RecordedRequest& request) { return site.scoreboard(request); });
}

StandInReply SignInSite::scoreboard(const RecordedRequest& request) const
{
    // Only u=scoreboard is checked; the c field is not read.
    if (request.queryValue("u") != "scoreboard")
        return html(404, "<html><body>No such page</body></html>\n");
    return forMethod(html(200, "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Scoreboard</title>"
                                   "</head>\n<body><h1 id=\"scoreboard\">Scoreboard</h1>\n<p>The moves of " +
                                       htmlEscape(mEmail) + "</p></body></html>\n"),
                     request.method);
}

bool SignInSite::isSignInPath(const std::string& path)
{
    // "/fi/auth" passes: size 8, a '/', two lower-case letters, then "/auth" at offset 3.
    // "/FI/auth" and "/fin/auth" fail.
    return path == "/auth" ||
           (path.size() == 8 && path[0] == '/' && isLowerLetter(path[1]) && isLowerLetter(path[2]) &&
            path.compare(3, 5, "/auth") == 0);
}

std::string SignInSite::handOverAddress() const
{
    // The key goes as the service issued it; the address is escaped.
    return mHandOverPrefix + "email=" + encodeQueryComponent(mEmail) + "&userkey=" + mUserKey;
}

std::string SignInSite::page(const std::string& path) const
{
    // The form's action is the request path, escaped, so the post returns to the same sign-in
    // path; the hidden client_id field is what answer checks on that post.
    const std::string action = htmlEscape(path);
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Sign in</title></head>\n"
           "<body><h1>Sign in to Pathova</h1>\n"
           "<p>Signing in as " + htmlEscape(mEmail) + "</p>\n"
           "<form id=\"consent\" method=\"post\" action=\"" + action + "\">\n"
           "<input type=\"hidden\" name=\"client_id\" value=\"" + htmlEscape(mClientId) + "\">\n"
           "<button type=\"submit\" id=\"" + kSignInButton + "\" name=\"action\" value=\"signin\">Sign in</button>\n"
           "<button type=\"submit\" id=\"" + kRefuseButton + "\" name=\"action\" value=\"refuse\">Refuse</button>\n"
           "</form></body></html>\n";
}

StandInReply SignInSite::answer(const RecordedRequest& request) const
{
    // A POST is judged by its form body alone. The client id is checked before the action, so a
    // wrong id answers 401 whichever button was chosen, and any action other than the two answers
    // 400.
    if (request.method == "POST") {
        const auto fields = formFields(request.body);
        if (field(fields, "client_id") != mClientId)
            return html(401, "<html><body>Unknown application</body></html>\n");
        const std::string action = field(fields, "action");
        if (action == "signin")
            return StandInReply::redirect(302, handOverAddress());
        if (action == "refuse")
            return StandInReply::redirect(302, kRefusedAddress);
        return html(400, "<html><body>No choice made</body></html>\n");
    }
    // GET and HEAD must carry client_id in the query; a missing one answers 401 just like a wrong
    // one.
    if (!request.hasQuery("client_id") || request.queryValue("client_id") != mClientId)
        return html(401, "<html><body>Unknown application</body></html>\n");
    return forMethod(html(200, page(request.path)), request.method);
}

} // namespace TestSupport
