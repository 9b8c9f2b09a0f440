// The sign-in page's navigations: network input. The address is read as a
// hand-over and decided as a navigation from the sign-in page's top level
// and from a frame.
#include "FuzzTarget.h"
#include "src/GUI/Zembrin2/SignInNavigation.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_sign_in_redirect {
namespace {

bool printableKey(const std::string& key)
{
    for (char c : key)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            return false;
    return true;
}

} // namespace

TARVO_FUZZ_TARGET(sign_in_redirect)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Zembrin::SignInRedirect redirect = Zembrin::readSignInRedirect(text);
    if (redirect.email)
        for (char c : *redirect.email)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                __builtin_trap();
    if (redirect.userKey && !printableKey(*redirect.userKey))
        __builtin_trap();
    (void)Zembrin::webOriginOf(text);

    Zembrin::SignInSites sites;
    sites.signInSite = "http://127.0.0.1:5555";
    sites.handOverPrefixes = {"pathova://", "http://www.pathova.invalid/scoreboard?email=",
                              "http://127.0.0.1:5555/scoreboard?email="};
    sites.signInHelperSites = {"https://www.pathova.invalid"};
    sites.accessDenied = {"pathova://authorized?error=access_denied",
                          "http://www.pathova.invalid/?home&error=access_denied",
                          "https://www.pathova.invalid/?home&error=access_denied"};
    Zembrin::WebNavigation navigation;
    navigation.address = text;
    navigation.initiator = "http://127.0.0.1:5555/auth";
    const Zembrin::NavigationDecision top = Zembrin::decideNavigation(navigation, sites);
    // A hand-over has both values and is never let through.
    if (top.effect == Zembrin::NavigationDecision::Effect::HandOver &&
        (top.allow || top.email.empty() || top.userKey.empty()))
        __builtin_trap();
    // Local files and self-contained addresses never load, in any frame;
    // only a link to a web address goes to the browser.
    const std::string scheme = Zembrin::schemeOf(text);
    const bool refusedScheme = scheme == "file" || scheme == "data" || scheme == "javascript";
    if (refusedScheme && top.allow)
        __builtin_trap();
    navigation.linkClicked = true;
    const Zembrin::NavigationDecision link = Zembrin::decideNavigation(navigation, sites);
    if (link.effect == Zembrin::NavigationDecision::Effect::OpenInBrowser &&
        (link.allow || (scheme != "http" && scheme != "https") || link.address != text))
        __builtin_trap();
    navigation.linkClicked = false;
    navigation.mainFrame = false;
    const Zembrin::NavigationDecision inFrame = Zembrin::decideNavigation(navigation, sites);
    if (inFrame.effect == Zembrin::NavigationDecision::Effect::HandOver || (refusedScheme && inFrame.allow))
        __builtin_trap();
    // Nor from the top level of another site.
    navigation.mainFrame = true;
    navigation.initiator = "http://127.0.0.1:5556/auth";
    if (Zembrin::decideNavigation(navigation, sites).effect == Zembrin::NavigationDecision::Effect::HandOver)
        __builtin_trap();
    return 0;
}
} // namespace fuzz_sign_in_redirect
