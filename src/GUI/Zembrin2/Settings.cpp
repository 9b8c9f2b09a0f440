/*
 * Keeps the program's settings (four flags, language, server, window position, and the users with
 * their devices and last sync dates) in memory behind one mutex, and reads and writes them as an
 * XML file. deserialize reads the file through deserializeText, which notes whether every entry
 * could be taken as written. A file that could not be read, or could be read only in part, is kept
 * aside by keepDamagedFile; if that fails, mKeepFile makes serialize refuse to write over it. Flag
 * and server texts that could not be read stay in mUnread and are written back unchanged until a
 * setter replaces them.
 */
#include "src/GUI/Zembrin2/Settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/SecretMask.h"
#include "src/GUI/Zembrin2/StrictXml.h"
#include "src/GUI/Zembrin2/Utils.h"

namespace Zembrin {

namespace {

// The file's form of a flag; readFlag takes exactly these two texts.
const char* flag(bool value) { return value ? "1" : "0"; }

// The shortest plain decimal text (never an exponent: earlier versions and
// hand edits expect "200", not "2e+02") that reads back as the same
// single-precision number.
std::string floatText(double value)
{
    // Converting first means the loop looks for text that gives back this float, not the double.
    // For example, 200 matches at 0 decimals as "200", and 0.1 matches at 1 decimal as "0.1".
    const float f = static_cast<float>(value);
    // The largest float has 39 integer digits; the smallest normal one
    // needs 45 decimals to come back.
    char text[96];
    // If no count up to 50 gives the float back, the text with 50 decimals is the one returned.
    for (int decimals = 0; decimals <= 50; ++decimals) {
        std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(f));
        if (std::strtof(text, nullptr) == f)
            break;
    }
    return text;
}

// The number at the start of the text, 0 when there is none. A value that
// is no finite single-precision number is 0 too: the file keeps positions in
// single precision, and "inf" would not read back.
double leadingNumber(const std::string& text)
{
    // strtod skips leading spaces and reads the longest number at the front, so "12abc" gives 12.
    // "1e39" is finite as a double but overflows a float, so it gives 0.
    const double value = std::strtod(text.c_str(), nullptr);
    return std::isfinite(value) && std::isfinite(static_cast<float>(value)) ? value : 0.0;
}

// A text that starts with a number a position can hold.
bool isPosition(const std::string& text)
{
    // end stays at the start only when no number was found: "abc" is false, "12px" is true.
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    return end != text.c_str() && std::isfinite(value) && std::isfinite(static_cast<float>(value));
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
long long daysFromCivil(long long y, unsigned m, unsigned d)
{
    // The year is counted from March, so the leap day falls last; January and February belong to
    // the year before.
    y -= m <= 2;
    // Floor division, so that negative years fall into the era before, not the one after.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year from March 1: March gives 0 and January (m = 1) gives (153 * 10 + 2) / 5 =
    // 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from the start of era 0 to the epoch, so the epoch's own date gives
    // 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Reads exactly count decimal digits starting at `at`, so "0012" gives 12. It fails when the run
// passes the end of the text or meets a non-digit, and value is then left half built.
bool digits(const std::string& text, std::size_t at, std::size_t count, int& value)
{
    if (at + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Writes one line, indented four spaces per level. Only the value is escaped; names are fixed
// texts from this file.
void element(std::string& out, int indent, const char* name, const std::string& value)
{
    out.append(static_cast<std::size_t>(indent) * 4, ' ');
    out += '<';
    out += name;
    out += '>';
    out += Xml::escape(value);
    out += "</";
    out += name;
    out += ">\n";
}

// Opening tag alone on its line; children follow at a deeper indent.
void open(std::string& out, int indent, const char* name)
{
    out.append(static_cast<std::size_t>(indent) * 4, ' ');
    out += '<';
    out += name;
    out += ">\n";
}

// Matching closing tag at the same indent as its open().
void close(std::string& out, int indent, const char* name)
{
    out.append(static_cast<std::size_t>(indent) * 4, ' ');
    out += "</";
    out += name;
    out += ">\n";
}

// True when every child element of the parent is one the reader takes, and
// none of `once` comes twice: anything else (a name in another case, with a
// prefix, a second block) would be dropped at the next write.
bool takenWhole(const Xml::Node* parent, std::initializer_list<const char*> known,
                std::initializer_list<const char*> once)
{
    // Names met so far, used to catch a second copy of a once-only element.
    std::vector<std::string> seen;
    for (const Xml::Node* e : Xml::elements(parent)) {
        const std::string name = Xml::name(e);
        // Any name outside `known` makes the parent not whole at once.
        if (std::find_if(known.begin(), known.end(), [&](const char* k) { return name == k; }) == known.end())
            return false;
        const bool single =
            std::find_if(once.begin(), once.end(), [&](const char* k) { return name == k; }) != once.end();
        // A repeat counts only for names listed in `once`; other known names may repeat.
        if (single && std::find(seen.begin(), seen.end(), name) != seen.end())
            return false;
        seen.push_back(name);
    }
    return true;
}

} // namespace

// Without a console, lines go to standard error; without a clock, the system clock is used. Tests
// can pass their own of either.
Settings::Settings(std::string filename, Console console, Now now)
    : mFilename(std::move(filename)), mConsole(std::move(console)), mNow(std::move(now))
{
    if (!mConsole)
        mConsole = [](const std::string& line) { std::cerr << line << std::endl; };
    if (!mNow)
        mNow = [] { return std::chrono::system_clock::now(); };
}

// The names of all environments in index order, the same names the Server entry is written with.
std::vector<std::string> Settings::servers()
{
    std::vector<std::string> names;
    for (int i = 0; i < kEnvironmentCount; ++i)
        names.push_back(environmentName(i));
    return names;
}

// Only logs; unlike sayError, nothing is kept for errors().
void Settings::say(const std::string& line) const
{
    // The lines name users by e-mail address.
    mConsole(Tarvo::maskSecrets(line));
}

// keepDamagedFile calls this with mLock held, and errors() reads the list under that same lock.
void Settings::sayError(const std::string& line)
{
    mErrors.push_back(Tarvo::maskSecrets("[Error] " + line));
    mConsole(mErrors.back());
}

std::vector<std::string> Settings::errors() const
{
    // Returns a copy, so the caller holds no reference into the guarded list.
    std::lock_guard<std::mutex> lock(mLock);
    return mErrors;
}

std::string Settings::formatDate(SystemTime time)
{
    // The format has four year digits, so a time outside years 0 to 9999, or one gmtime_r cannot
    // split, gives an empty text. An empty LastSyncDate reads back as no date.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    if (!::gmtime_r(&seconds, &parts) || parts.tm_year + 1900 < 0 || parts.tm_year + 1900 > 9999)
        return std::string();
    char text[40];
    // The offset is always +0000, so the text is 25 characters long, which is the only form
    // parseDate takes.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d +0000", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::optional<SystemTime> Settings::parseDate(const std::string& text)
{
    // "YYYY-MM-DD HH:MM:SS +HHMM", exactly.
    int year, month, day, hour, minute, second, offHours, offMinutes;
    // Fixed positions: any length other than 25, a wrong separator, or a non-digit fails. The
    // offset sign may be + or -.
    if (text.size() != 25 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':' || text[19] != ' ' || (text[20] != '+' && text[20] != '-') ||
        !digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
        !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) || !digits(text, 17, 2, second) ||
        !digits(text, 21, 2, offHours) || !digits(text, 23, 2, offMinutes))
        return std::nullopt;
    // The table allows February 29 in every year; the leap test below rejects it in common years.
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: a year divisible by 100 is a leap year only when it is divisible by 400 too,
    // so 1900 is not one and 2000 is.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 59 || offHours > 23 || offMinutes > 59)
        return std::nullopt;
    // Seconds as if the wall time were UTC; the offset is applied next.
    long long seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400LL +
                        hour * 3600LL + minute * 60LL + second;
    const long long offset = offHours * 3600LL + offMinutes * 60LL;
    // A time ahead of UTC is later on the local clock, so its offset is taken off: "+0130"
    // subtracts 5400 seconds.
    seconds += text[20] == '+' ? -offset : offset;
    // The clock counts finer than seconds, so it spans only a few centuries
    // around 1970; a year outside them is as unreadable as a malformed one.
    constexpr long long kEarliest =
        std::chrono::duration_cast<std::chrono::seconds>(SystemTime::duration::min()).count();
    // system_clock's duration limits converted to whole seconds; a date outside them would
    // overflow the time point.
    constexpr long long kLatest =
        std::chrono::duration_cast<std::chrono::seconds>(SystemTime::duration::max()).count();
    if (seconds < kEarliest || seconds > kLatest)
        return std::nullopt;
    return SystemTime(std::chrono::seconds(seconds));
}

// Holds mLock for the whole text, so the file shows one consistent state; say() takes no lock and
// can be called inside.
std::string Settings::serializeText() const
{
    std::lock_guard<std::mutex> lock(mLock);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    open(out, 0, "Settings");
    // A value that could not be read goes back as the user wrote it until
    // the program sets one: the one in force meanwhile is a stand-in (the
    // device clock is left alone), not the user's choice.
    const auto flagText = [](bool value, const std::optional<std::string>& unread) {
        // The kept text wins over the value in memory until a setter resets it.
        return unread ? *unread : std::string(flag(value));
    };
    element(out, 1, "OpenPathovaWhenMovesSent", flagText(mData.openPathovaWhenMovesSent, mUnread.openPathovaWhenMovesSent));
    element(out, 1, "Autostart", flagText(mData.autostart, mUnread.autostart));
    element(out, 1, "SyncTime", flagText(mData.syncTime, mUnread.syncTime));
    element(out, 1, "ShowInstructions", flagText(mData.openInstructions, mUnread.openInstructions));
    // Written as held: the reader takes any language text.
    element(out, 1, "Language", mData.language);
    // An unreadable server name goes back as written; otherwise the name of the index in force.
    element(out, 1, "Server", mUnread.server ? *mUnread.server : environmentName(mData.server));
    // A position is written only when both coordinates are above 0. A window at 0 or at a negative
    // coordinate writes none, so reading keeps the default.
    if (mData.windowPos.x > 0 && mData.windowPos.y > 0) {
        element(out, 1, "PosX", floatText(mData.windowPos.x));
        element(out, 1, "PosY", floatText(mData.windowPos.y));
    }
    // Users are collected apart so that the Users element can be left out when no user has a
    // device.
    std::string users;
    std::size_t written = 0;
    for (const User& user : mData.users) {
        // A user without devices is left out of the file, and is gone after the next read.
        if (user.devices.empty()) {
            say("Didn't write User element [Name: '" + user.userName + "', email: '" + user.email +
                "'] to Setting.xml file as there were no device(s) registered for it.");
            continue;
        }
        ++written;
        open(users, 2, "User");
        element(users, 3, "Email", user.email);
        element(users, 3, "Username", user.userName);
        element(users, 3, "UserKey", user.userKey);
        open(users, 3, "Devices");
        for (const UserDevice& device : user.devices) {
            open(users, 4, "Device");
            element(users, 5, "Id", device.deviceId);
            element(users, 5, "Name", device.deviceName);
            // No date, or one formatDate cannot express, gives an empty element, which reads back
            // as no date.
            element(users, 5, "LastSyncDate", device.lastSyncDate ? formatDate(*device.lastSyncDate) : "");
            close(users, 4, "Device");
        }
        close(users, 3, "Devices");
        close(users, 2, "User");
    }
    // written counts users with at least one device.
    if (written > 0) {
        open(out, 1, "Users");
        out += users;
        close(out, 1, "Users");
    } else {
        say("[Warning] No User Element(s) were written into Setting.xml file as there were no device(s) for any of " +
            std::to_string(mData.users.size()) + " user(s) left.");
    }
    close(out, 0, "Settings");
    return out;
}

// The lock is released before serializeText runs, because that function takes the same
// non-recursive mutex.
bool Settings::serialize() const
{
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mKeepFile) {
            say("[Error] " + mFilename + " could not be read; it is left as it is.");
            return false;
        }
    }
    const std::string text = serializeText();
    // Written atomically and private to the owner; on failure the earlier file stays whole.
    if (!Util::writeFileAtomically(mFilename, text.data(), text.size(), Util::kPrivateFileMode)) {
        say("[Error] Could not write " + mFilename + "; the file keeps its previous content.");
        return false;
    }
    return true;
}

// No file means a first start: the defaults stay and nothing is kept aside.
void Settings::deserialize()
{
    std::error_code error;
    if (!std::filesystem::exists(mFilename, error))
        return;
    const std::uintmax_t size = std::filesystem::file_size(mFilename, error);
    std::vector<std::uint8_t> bytes;
    bool read = false;
    // The size limit is checked on the file and again on the bytes read, since the file can change
    // in between.
    if (!error && size <= kMaxFileSize && Util::readFileToBuffer(mFilename, bytes) && bytes.size() <= kMaxFileSize)
        read = deserializeText(std::string(bytes.begin(), bytes.end()));
    // Entered when the file was not read, or was read only in part.
    if (!read || readInPart()) {
        // Setting the device clock acts on the device: not on a default
        // that may not be the user's choice.
        std::lock_guard<std::mutex> lock(mLock);
        // Time sync stays on only when the file was read and its SyncTime entry was a plain 0 or
        // 1.
        if (!read || !mSyncTimeRead)
            mData.syncTime = false;
    }
    // An unread file is moved aside; a file read in part is copied aside and stays in place.
    if (!read)
        keepDamagedFile("the defaults are used");
    else if (readInPart())
        // What could not be read stays in the file itself until the first
        // write: a start that ends before then finds it all again.
        keepDamagedFile("what could be read is used", &bytes);
}

bool Settings::readInPart() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mReadInPart;
}

bool Settings::fileDamaged() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mFileDamaged;
}

void Settings::keepDamagedFile(const std::string& outcome, const std::vector<std::uint8_t>* asRead)
{
    // Every user, key and device is in this file: the defaults that stay
    // must never be written over it, or one cut write loses them all.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(mNow());
    std::tm parts{};
    char stamp[32] = "unknown-time";
    if (::gmtime_r(&seconds, &parts))
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
    std::string aside = mFilename + ".damaged-" + stamp;
    std::error_code error;
    // Name clashes get suffixes -2 up to -999; after that the last name is used even if it exists.
    for (int n = 2; std::filesystem::exists(aside, error) && n < 1000; ++n)
        aside = mFilename + ".damaged-" + stamp + "-" + std::to_string(n);
    // A file read in part keeps what could not be read, and each start
    // reads it in part again: one copy of it is enough.
    const std::string copy = asRead ? sameCopyAside(*asRead) : std::string();
    // A reused copy leaves error clear, so the message below names that copy.
    if (!copy.empty())
        aside = copy;
    else if (!asRead)
        std::filesystem::rename(mFilename, aside, error);
    else if (!Util::writeFileAtomically(aside, asRead->data(), asRead->size(), Util::kPrivateFileMode))
        error = std::make_error_code(std::errc::io_error);
    std::lock_guard<std::mutex> lock(mLock);
    mFileDamaged = true;
    const std::string what = mReadInPart ? " could not be read in full" : " could not be read";
    // Nothing could be kept aside, so mKeepFile blocks every later serialize from replacing the
    // only copy.
    if (error) {
        mKeepFile = true;
        sayError(mFilename + what + " and could not be kept aside (" + error.message() + "); " + outcome +
                 " and the file is not written over.");
        return;
    }
    // It holds user keys like the file it was; a directory stays one its
    // owner can enter.
    const bool directory = std::filesystem::is_directory(aside, error);
    std::filesystem::permissions(aside,
                                 directory ? std::filesystem::perms::owner_all
                                           : std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, error);
    sayError(mFilename + what + "; it is kept as " + aside + " and " + outcome + ".");
}

// Looks beside the settings file for an entry named with the same .damaged- prefix, whose bytes
// equal the given ones. Returns its path, or an empty text when there is none.
std::string Settings::sameCopyAside(const std::vector<std::uint8_t>& bytes) const
{
    const std::filesystem::path file(mFilename);
    const std::string prefix = file.filename().string() + ".damaged-";
    std::error_code error;
    // A bare file name lives in the current directory.
    std::filesystem::directory_iterator it(file.parent_path().empty() ? "." : file.parent_path(), error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (it->path().filename().string().rfind(prefix, 0) != 0)
            continue;
        std::error_code sizeError;
        // A size check first, so only candidates of equal length are read in full.
        if (!it->is_regular_file(sizeError) || it->file_size(sizeError) != bytes.size() || sizeError)
            continue;
        std::vector<std::uint8_t> kept;
        if (Util::readFileToBuffer(it->path().string(), kept) && kept == bytes)
            return it->path().string();
    }
    return std::string();
}

// A parse failure returns false and changes nothing. Otherwise the file is read into the current
// data: entries it lacks leave their fields as they were, and its users are added to those already
// held.
bool Settings::deserializeText(const std::string& text)
{
    Xml::Document document;
    if (!document.parse(text))
        return false;
    const Xml::Node* root = document.root();
    std::lock_guard<std::mutex> lock(mLock);
    // Cleared by every entry that is there but cannot be taken as written:
    // the file then still holds something memory lacks.
    mSyncTimeRead = false;
    // Only the first of an entry is read, and only one is written: a
    // second one is the user's too, and would be dropped.
    bool whole = Xml::name(root) == "Settings" &&
                 takenWhole(root,
                            {"OpenPathovaWhenMovesSent", "Autostart", "SyncTime", "ShowInstructions", "Language",
                             "Server", "PosX", "PosY", "Users"},
                            {"OpenPathovaWhenMovesSent", "Autostart", "SyncTime", "ShowInstructions", "Language",
                             "Server", "PosX", "PosY", "Users"});
    // Texts kept from an earlier read are dropped; only this file's unreadable values are kept.
    mUnread = UnreadTexts();
    // Any text other than "1" reads as false. A text other than 0 or 1 also marks the file not
    // whole and is kept: "yes" gives false, and is written back as "yes".
    const auto readFlag = [root, &whole](const char* name, bool& field, std::optional<std::string>& unread) {
        if (const Xml::Node* e = Xml::child(root, name)) {
            const std::string value = Xml::text(e);
            field = value == "1";
            if (value != "1" && value != "0") {
                whole = false;
                unread = value;
            }
        }
    };
    readFlag("OpenPathovaWhenMovesSent", mData.openPathovaWhenMovesSent, mUnread.openPathovaWhenMovesSent);
    readFlag("Autostart", mData.autostart, mUnread.autostart);
    readFlag("SyncTime", mData.syncTime, mUnread.syncTime);
    // Tells deserialize whether the SyncTime value in force came from the file as written.
    if (const Xml::Node* e = Xml::child(root, "SyncTime"))
        mSyncTimeRead = Xml::text(e) == "1" || Xml::text(e) == "0";
    readFlag("ShowInstructions", mData.openInstructions, mUnread.openInstructions);
    // Any text is taken as the language, so it never marks the file not whole.
    if (const Xml::Node* e = Xml::child(root, "Language"))
        mData.language = Xml::text(e);
    const Xml::Node* x = Xml::child(root, "PosX");
    const Xml::Node* y = Xml::child(root, "PosY");
    if (x && y) {
        // Each coordinate is taken from the number at the front of its text. "12px" gives 12 and
        // still passes isPosition, while a text with no number gives 0 and marks the file not
        // whole.
        mData.windowPos = {leadingNumber(Xml::text(x)), leadingNumber(Xml::text(y))};
        whole = whole && isPosition(Xml::text(x)) && isPosition(Xml::text(y));
    } else if (x || y) {
        whole = false;
    }
    if (const Xml::Node* e = Xml::child(root, "Server")) {
        // An unknown name leaves the server in force as it was, and keeps the text for the next
        // write.
        if (const std::optional<int> server = environmentFromName(Xml::text(e))) {
            mData.server = *server;
        } else {
            whole = false;
            mUnread.server = Xml::text(e);
        }
    }
    const Xml::Node* users = Xml::child(root, "Users");
    // The program writes each user once and each device under one user: a
    // file with a user or a device twice is read as one, and what the
    // other entry held (its key, its name) is no longer written.
    std::vector<std::string> emails;
    std::vector<std::string> serials;
    const auto seenBefore = [](std::vector<std::string>& seen, const std::string& value) {
        if (std::find(seen.begin(), seen.end(), value) != seen.end())
            return true;
        seen.push_back(value);
        return false;
    };
    // The user loop runs only over children of the Users element.
    for (const Xml::Node* user : Xml::elements(users)) {
        // A child other than User is skipped.
        if (Xml::name(user) != "User") {
            whole = false;
            continue;
        }
        const Xml::Node* emailNode = Xml::child(user, "Email");
        const Xml::Node* userNameNode = Xml::child(user, "Username");
        const Xml::Node* userKeyNode = Xml::child(user, "UserKey");
        const Xml::Node* devicesNode = Xml::child(user, "Devices");
        const std::vector<const Xml::Node*> devices = Xml::elements(devicesNode);
        // A user is only ever written with a device; one without is a user
        // whose devices could not be read.
        if (!emailNode || !userNameNode || !userKeyNode || devices.empty() ||
            !takenWhole(user, {"Email", "Username", "UserKey", "Devices"}, {"Email", "Username", "UserKey", "Devices"}))
            whole = false;
        const std::string email = Xml::text(emailNode);
        const std::string userName = Xml::text(userNameNode);
        const std::string userKey = Xml::text(userKeyNode);
        // A second entry with the same email goes to the first user: its devices join that user,
        // and its key replaces the first one's.
        if (seenBefore(emails, email))
            whole = false;
        for (const Xml::Node* device : devices) {
            const std::string id = Xml::text(Xml::child(device, "Id"));
            // A device with no Id, or an element that is not a Device, is skipped.
            if (Xml::name(device) != "Device" || id.empty()) {
                whole = false;
                continue;
            }
            const Xml::Node* nameNode = Xml::child(device, "Name");
            const Xml::Node* dateNode = Xml::child(device, "LastSyncDate");
            const std::string date = Xml::text(dateNode);
            const std::optional<SystemTime> lastSync = parseDate(date);
            // A serial met before, under any user, is moved by addUserDeviceLocked to this user
            // and taken from the earlier one.
            if (seenBefore(serials, id))
                whole = false;
            if (!nameNode || !dateNode || (!date.empty() && !lastSync) ||
                !takenWhole(device, {"Id", "Name", "LastSyncDate"}, {"Id", "Name", "LastSyncDate"}))
                whole = false;
            // false keeps new users in file order, each one added at the end.
            addUserDeviceLocked(id, Xml::text(nameNode), email, userName, userKey, false);
            // A device the file gives no date for has none: the time of this
            // start is no sync of it.
            if (lastSync)
                updateLastSyncDateLocked(id, lastSync);
        }
    }
    // mReadInPart is set only after a successful parse; a failed parse leaves it as it was.
    mReadInPart = !whole;
    return true;
}

void Settings::addUserDevice(const std::string& deviceId, const std::string& deviceName, const std::string& email,
                             const std::string& userName, const std::string& userKey, bool putNewUserOnTop)
{
    std::lock_guard<std::mutex> lock(mLock);
    addUserDeviceLocked(deviceId, deviceName, email, userName, userKey, putNewUserOnTop);
}

// The owner is found by email. An existing user takes the new key but keeps its user name; a new
// user goes first or last. The device is renamed if it is already there, or else appended without
// a date. Last, it is taken from every other user.
void Settings::addUserDeviceLocked(const std::string& deviceId, const std::string& deviceName,
                                   const std::string& email, const std::string& userName,
                                   const std::string& userKey, bool putNewUserOnTop)
{
    std::vector<User>& users = mData.users;
    std::size_t owner = users.size();
    for (std::size_t i = 0; i < users.size(); ++i)
        if (users[i].email == email) {
            owner = i;
            break;
        }
    if (owner < users.size()) {
        users[owner].userKey = userKey;
    } else {
        User user{email, userName, userKey, {}};
        if (putNewUserOnTop) {
            users.insert(users.begin(), std::move(user));
            owner = 0;
        } else {
            users.push_back(std::move(user));
            owner = users.size() - 1;
        }
    }
    User& registering = users[owner];
    bool found = false;
    for (UserDevice& device : registering.devices) {
        if (device.deviceId != deviceId)
            continue;
        found = true;
        if (device.deviceName != deviceName) {
            say("[Warning] The deviceId " + deviceId + " registered for user '" + registering.userName +
                "' (email: '" + registering.email + "') in Setting.xml file is registered with deviceName '" +
                device.deviceName + "' different from what is given to addUserDevice() as input deviceName: '" +
                deviceName + "'. Updated.");
            device.deviceName = deviceName;
        }
        break;
    }
    if (!found)
        registering.devices.push_back(UserDevice{deviceId, deviceName, std::nullopt});

    // From each other user only the first entry with this id is removed.
    for (std::size_t i = 0; i < users.size(); ++i) {
        if (i == owner)
            continue;
        std::vector<UserDevice>& devices = users[i].devices;
        for (auto it = devices.begin(); it != devices.end(); ++it) {
            if (it->deviceId != deviceId)
                continue;
            say("[Info] The device (deviceId " + deviceId + ", deviceName: '" + it->deviceName +
                "') previously registered for user '" + users[i].userName + "' (email: '" + users[i].email +
                "') in Setting.xml file is now unregistered from it (as duplicate/outdated) since it's now "
                "registered for the (new) valid user '" +
                registering.userName + "' (email: '" + registering.email + "') with deviceName: '" + deviceName +
                "'.");
            devices.erase(it);
            break;
        }
    }
}

// A copy of the first user holding the id.
std::optional<User> Settings::getUserForDevice(const std::string& deviceId) const
{
    std::lock_guard<std::mutex> lock(mLock);
    for (const User& user : mData.users)
        for (const UserDevice& device : user.devices)
            if (device.deviceId == deviceId)
                return user;
    return std::nullopt;
}

// Removes the first match only. The user stays even with no devices left, and is then left out by
// the next write.
void Settings::removeUserDevice(const std::string& deviceId)
{
    std::lock_guard<std::mutex> lock(mLock);
    for (User& user : mData.users)
        for (auto it = user.devices.begin(); it != user.devices.end(); ++it)
            if (it->deviceId == deviceId) {
                user.devices.erase(it);
                return;
            }
}

void Settings::updateLastSyncDate(const std::string& deviceId, std::optional<SystemTime> date)
{
    std::lock_guard<std::mutex> lock(mLock);
    updateLastSyncDateLocked(deviceId, date);
}

// No date means now. The time is cut to whole seconds, and only the first device with the id is
// updated.
void Settings::updateLastSyncDateLocked(const std::string& deviceId, std::optional<SystemTime> date)
{
    for (User& user : mData.users)
        for (UserDevice& device : user.devices)
            if (device.deviceId == deviceId) {
                // Whole seconds: what the file keeps.
                device.lastSyncDate = std::chrono::time_point_cast<std::chrono::seconds>(date ? *date : mNow());
                return;
            }
}

std::size_t Settings::getDevicesCount() const
{
    std::lock_guard<std::mutex> lock(mLock);
    std::size_t count = 0;
    for (const User& user : mData.users)
        count += user.devices.size();
    return count;
}

// All users and their devices go; the other settings stay.
void Settings::clearUserDevices()
{
    std::lock_guard<std::mutex> lock(mLock);
    mData.users.clear();
}

// A value set by the program replaces the text that could not be read.
#define ZEMBRIN_SETTINGS_FIELD(Type, get, set, field, unread) \
    Type Settings::get() const                               \
    {                                                        \
        std::lock_guard<std::mutex> lock(mLock);             \
        return mData.field;                                  \
    }                                                        \
    void Settings::set(Type value)                           \
    {                                                        \
        std::lock_guard<std::mutex> lock(mLock);             \
        mData.field = value;                                 \
        unread;                                              \
    }

// Each setter drops the kept text of its field, so the new value is the one written. The window
// position keeps no text, so its setter drops nothing.
ZEMBRIN_SETTINGS_FIELD(int, server, setServer, server, mUnread.server.reset())
ZEMBRIN_SETTINGS_FIELD(bool, openPathovaWhenMovesSent, setOpenPathovaWhenMovesSent, openPathovaWhenMovesSent,
                       mUnread.openPathovaWhenMovesSent.reset())
ZEMBRIN_SETTINGS_FIELD(bool, autostart, setAutostart, autostart, mUnread.autostart.reset())
ZEMBRIN_SETTINGS_FIELD(bool, syncTime, setSyncTime, syncTime, mUnread.syncTime.reset())
ZEMBRIN_SETTINGS_FIELD(bool, openInstructions, setOpenInstructions, openInstructions,
                       mUnread.openInstructions.reset())
ZEMBRIN_SETTINGS_FIELD(WindowPosition, windowPos, setWindowPos, windowPos, (void)0)
#undef ZEMBRIN_SETTINGS_FIELD

std::string Settings::language() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mData.language;
}

// The language keeps no unread text, since every language text is taken as read.
void Settings::setLanguage(const std::string& language)
{
    std::lock_guard<std::mutex> lock(mLock);
    mData.language = language;
}

// A copy of all the values as one snapshot, made under a single lock.
SettingsData Settings::data() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mData;
}

std::vector<User> Settings::users() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mData.users;
}

} // namespace Zembrin
