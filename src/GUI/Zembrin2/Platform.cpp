/*
 * Implements three platform pieces that need nothing of the platform: reading the login-item flag
 * from the command line, an ASCII case-folding string order, and an in-process notification centre
 * whose post runs a snapshot of the matching observers.
 */
#include "src/GUI/Zembrin2/Platform.h"

#include <algorithm>
#include <cstring>

namespace Zembrin {

ArgumentLaunchMarker::ArgumentLaunchMarker(int argc, const char* const* argv)
{
    // Starts at 1 to skip the program name; the flag counts at any position, and null entries are
    // passed over.
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], kLoginItemArgument) == 0)
            mLoginItem = true;
}

int CaseFoldCollator::compare(const std::string& a, const std::string& b) const
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        // Only A to Z fold; every other byte, UTF-8 ones included, compares as an unsigned value,
        // so such bytes sort after all ASCII letters.
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return x < y ? -1 : 1;
    }
    // When one text is a prefix of the other, the shorter sorts first: "ab" against "ABC" gives
    // -1.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return 0;
}

NotificationCenter::Token LocalNotificationCenter::observe(const std::string& name, std::function<void()> observer)
{
    // Tokens count up from 1, so no observer gets token 0.
    const Token token = mNext++;
    mEntries.push_back({token, name, std::make_shared<std::function<void()>>(std::move(observer))});
    return token;
}

void LocalNotificationCenter::remove(Token token)
{
    // A token that is unknown or already removed removes nothing.
    mEntries.erase(std::remove_if(mEntries.begin(), mEntries.end(),
                                  [token](const Entry& e) { return e.token == token; }),
                   mEntries.end());
}

void LocalNotificationCenter::post(const std::string& name)
{
    // A snapshot: observers may add or remove observers while it runs.
    std::vector<std::shared_ptr<std::function<void()>>> observers;
    for (const Entry& e : mEntries)
        if (e.name == name)
            observers.push_back(e.observer);
    // The copied shared pointers keep an observer that is removed during this post alive, so it
    // still runs this time; empty functions are skipped.
    for (const auto& observer : observers)
        if (*observer)
            (*observer)();
}

} // namespace Zembrin
