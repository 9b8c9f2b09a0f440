#pragma once

// The web service's sign-in site on the stand-in: "/auth" and
// "/<language>/auth" (GET and HEAD) serve a page with Sign in and Refuse
// for the client id given; the page posts its choice back to the same
// address, and Sign in answers 302 to
// "pathova://authorized?email=<e-mail, escaped>&userkey=<key>" (or the
// scoreboard address with the same fields) for the configured user, Refuse to "pathova://authorized?error=access_denied".
// Any other client id answers 401 and signs nobody in.

#include <string>

#include "WebStandIn.h"

namespace TestSupport {

class SignInSite {
public:
    static constexpr const char* kRefusedAddress = "pathova://authorized?error=access_denied";
    // The element ids of the page's two buttons, for a script that clicks them.
    static constexpr const char* kSignInButton = "signin";
    static constexpr const char* kRefuseButton = "refuse";

    static constexpr const char* kAppHandOver = "pathova://authorized?";
    // "/go?u=scoreboard&c=<language>" (GET and HEAD) serves the user's
    // scoreboard page; another "u" answers 404.
    static constexpr const char* kScoreboardPath = "/go";

    // Adds its routes to `server`. Sign in sends the browser to
    // `handOverPrefix` followed by the e-mail and key fields (the scoreboard
    // address, "<site>/scoreboard?", in place of the application's scheme).
    SignInSite(WebStandIn& server, std::string clientId, std::string email, std::string userKey,
               std::string handOverPrefix = kAppHandOver);

    // Where Sign in sends the browser.
    std::string handOverAddress() const;

    // "/auth" or "/<two lower-case letters>/auth".
    static bool isSignInPath(const std::string& path);

private:
    StandInReply answer(const RecordedRequest& request) const;
    StandInReply scoreboard(const RecordedRequest& request) const;
    std::string page(const std::string& path) const;

    std::string mClientId;
    std::string mEmail;
    std::string mUserKey;
    std::string mHandOverPrefix;
};

// Percent-encodes every byte but letters, digits and "-._~".
std::string encodeQueryComponent(const std::string& text);

} // namespace TestSupport
