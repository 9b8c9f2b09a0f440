#pragma once

// The desktop application's own settings: its options, the language, the
// server environment, the main window's place, and the users who signed in
// with the devices each one owns. Kept in "Settings.xml" in the data folder,
// which users may edit: a file that is missing or not well-formed leaves the
// defaults, and every value is checked as it is read. A file that is there
// but cannot be read is renamed to "Settings.xml.damaged-<UTC time>" before
// anything is written; when even that fails, the file is never written.
//
// Threads: the main thread reads and writes the file and changes the
// options; the sync engine's worker asks getUserForDevice. One mutex guards
// all of the content, and every accessor hands out a copy, so no caller
// holds a reference into the user list while another thread changes it.
//
// The file holds each user's key in plain text (the format is shared with
// earlier versions): it is written 0600, through a temporary file of the
// same mode beside it, in the 0700 data folder.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Zembrin {

using SystemTime = std::chrono::system_clock::time_point;

struct UserDevice {
    std::string deviceId;   // the serial number
    std::string deviceName;
    std::optional<SystemTime> lastSyncDate;
};

struct User {
    std::string email;      // identifies the user; compared exactly
    std::string userName;
    std::string userKey;
    std::vector<UserDevice> devices;
};

struct WindowPosition {
    double x = 0;
    double y = 0;
};

struct SettingsData {
    int server = 2; // Pathova::Production
    bool openPathovaWhenMovesSent = true;
    bool autostart = true;
    bool syncTime = true;
    std::string language = "English";
    std::vector<User> users;
    bool openInstructions = true;
    WindowPosition windowPos;
};

class Settings {
public:
    // Diagnostic lines of the settings file (users left out, devices moved).
    // They pass through Tarvo::maskSecrets before the sink sees them; the
    // default sink is standard error. The sink runs with the settings' lock
    // held: it must not call back into Settings.
    using Console = std::function<void(const std::string& line)>;
    using Now = std::function<SystemTime()>;

    // The largest file that is read; a bigger one is not a settings file.
    static constexpr std::size_t kMaxFileSize = 4u << 20;

    explicit Settings(std::string filename, Console console = Console(), Now now = Now());

    const std::string& filename() const { return mFilename; }
    static std::vector<std::string> servers();

    // Writes the file; false (with a console line) when it could not be
    // written, and the previous file is then whole.
    bool serialize() const;
    // Reads the file when it exists; a missing or malformed file changes
    // nothing. A file that could not be read, or of which a user, a device
    // or a setting could not be, is kept aside (an ERROR line names where),
    // or, when it cannot be moved, left alone by serialize(). What could be
    // read stays in memory.
    void deserialize();
    // The same on text (the file's reader, and the fuzz target); false when
    // the text is no readable settings document.
    bool deserializeText(const std::string& text);
    // The last text read held an entry that could not be taken as written.
    bool readInPart() const;
    // The file could not be read, whole or in part: the options in memory
    // are not all the user's.
    bool fileDamaged() const;
    // The ERROR lines said so far, as the console saw them: the log file
    // that reaches support gets them once it is open.
    std::vector<std::string> errors() const;
    std::string serializeText() const;

    void addUserDevice(const std::string& deviceId, const std::string& deviceName, const std::string& email,
                       const std::string& userName, const std::string& userKey, bool putNewUserOnTop);
    std::optional<User> getUserForDevice(const std::string& deviceId) const;
    void removeUserDevice(const std::string& deviceId);
    // No date: now.
    void updateLastSyncDate(const std::string& deviceId, std::optional<SystemTime> date = std::nullopt);
    std::size_t getDevicesCount() const;
    void clearUserDevices();

    SettingsData data() const;
    std::vector<User> users() const;
    int server() const;
    void setServer(int server);
    bool openPathovaWhenMovesSent() const;
    void setOpenPathovaWhenMovesSent(bool value);
    bool autostart() const;
    void setAutostart(bool value);
    bool syncTime() const;
    void setSyncTime(bool value);
    bool openInstructions() const;
    void setOpenInstructions(bool value);
    std::string language() const;
    void setLanguage(const std::string& language);
    WindowPosition windowPos() const;
    void setWindowPos(WindowPosition position);

    // "2024-05-01 09:30:00 +0000": the time in UTC. Reading takes any
    // offset "+HHMM" or "-HHMM"; none for any other text.
    static std::string formatDate(SystemTime time);
    static std::optional<SystemTime> parseDate(const std::string& text);

private:
    void say(const std::string& line) const;
    void sayError(const std::string& line);
    // The file as read: a copy of it is kept aside and the file stays until
    // it is written over; without it the file itself is moved aside.
    void keepDamagedFile(const std::string& outcome, const std::vector<std::uint8_t>* asRead = nullptr);
    // A copy kept aside earlier with just these bytes; empty when none.
    std::string sameCopyAside(const std::vector<std::uint8_t>& bytes) const;
    void addUserDeviceLocked(const std::string& deviceId, const std::string& deviceName, const std::string& email,
                             const std::string& userName, const std::string& userKey, bool putNewUserOnTop);
    void updateLastSyncDateLocked(const std::string& deviceId, std::optional<SystemTime> date);

    const std::string mFilename;
    Console mConsole;
    Now mNow;
    mutable std::mutex mLock;
    SettingsData mData;
    // The file could not be read nor moved aside: never written over.
    bool mKeepFile = false;
    bool mReadInPart = false;
    bool mSyncTimeRead = false;
    // The texts of entries that could not be read, written back as they
    // were until the program sets the value.
    struct UnreadTexts {
        std::optional<std::string> openPathovaWhenMovesSent;
        std::optional<std::string> autostart;
        std::optional<std::string> syncTime;
        std::optional<std::string> openInstructions;
        std::optional<std::string> server;
    };
    UnreadTexts mUnread;
    bool mFileDamaged = false;
    std::vector<std::string> mErrors;
};

} // namespace Zembrin
