#pragma once

// What the sign-in page makes of the navigations of the web service's
// sign-in page. The page ends a sign-in by navigating to
// "pathova://authorized?email=...&userkey=..." (or, refused, to
// "pathova://authorized?error=access_denied"); everything else it does
// (its own pages, resources and links) proceeds.
//
// Navigations are network input, and the view is a browser without an
// address bar: it exists to sign in. The top-level page stays on the
// sign-in site's own origin (and the few sites its sign-in needs); a link
// elsewhere goes to the user's own browser; local files, "data:" and
// "javascript:" addresses are refused in the page and its frames alike. A
// hand-over is taken only from a top-level navigation that a document of
// the sign-in site started (same scheme, host and port), so neither a frame
// of another site nor a second site the page led to can sign the user in
// as someone else. Values are read by name; only the e-mail address is
// percent-unescaped, the user key is kept as sent; an empty value is a
// failed sign-in. Refusal addresses are compared as addresses (scheme,
// host, port, path and query parameters), never as text inside another.
//
// Plain functions; any thread.

#include <optional>
#include <string>
#include <vector>

#include "src/GUI/Zembrin2/WebView.h"

namespace Zembrin {

// The values of a hand-over address, read by name from its query (the text
// after the first "?", up to any "#"). A value is none when its parameter
// is missing or appears twice; the e-mail address also when its escapes
// are broken, when it is not UTF-8 or holds a control character; the user
// key when it holds anything but printable ASCII without blanks.
struct SignInRedirect {
    std::optional<std::string> email;
    std::optional<std::string> userKey;
};
SignInRedirect readSignInRedirect(const std::string& address);

// Scheme, host (both lower case) and port (the scheme's default when none is
// written) of an absolute http or https address; none for anything else,
// and for an address with user information.
struct WebOrigin {
    std::string scheme;
    std::string host;
    unsigned port = 0;
    bool operator==(const WebOrigin& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
};
std::optional<WebOrigin> webOriginOf(const std::string& address);

// The scheme of an address in lower case ("http", "pathova", "about"...);
// empty when the address does not begin with one.
std::string schemeOf(const std::string& address);

// The addresses the decision compares against, for one environment.
struct SignInSites {
    // Scheme, host and port of the sign-in page.
    std::string signInSite;
    // Further sites (scheme, host and port) the sign-in page itself may
    // lead the top-level page to.
    std::vector<std::string> signInHelperSites;
    // Addresses that end a sign-in: "pathova://" and the scoreboard pages
    // (the production web site's and the environment's, over http and https).
    std::vector<std::string> handOverPrefixes;
    // The addresses of a refused sign-in: an address is one when its
    // scheme, host, port and path are those of an entry and its query holds
    // every parameter of the entry's.
    std::vector<std::string> accessDenied;
};
// The sites of an environment (the site address set for tests included).
SignInSites signInSites(int server);

struct NavigationDecision {
    enum class Effect {
        None,
        // Take `email` and `userKey` and hand them over.
        HandOver,
        // Clear e-mail and user key; the sign-in page stays.
        ClearValues,
        // Clear e-mail and user key and return to the connect page.
        BackToConnect,
        // Open `address` in the user's own browser; the page stays.
        OpenInBrowser,
    };
    // Why an address that ends a sign-in was not taken; the page says so,
    // or the user would wait on a page that did nothing.
    enum class Refusal {
        None,
        // Not the top-level page led there by a document of the sign-in
        // site (a frame, another site).
        NotFromSignInPage,
        // The address lacks the e-mail address or the user key, or holds
        // one that cannot be read.
        MissingValues,
    };
    bool allow = false;
    Effect effect = Effect::None;
    Refusal refusal = Refusal::None;
    std::string address;
    std::string email;
    std::string userKey;
};

NavigationDecision decideNavigation(const WebNavigation& navigation, const SignInSites& sites);

} // namespace Zembrin
