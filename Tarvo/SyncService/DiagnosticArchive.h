#pragma once

// The pieces of the diagnostic log upload that decide what leaves the
// machine: only the log files of the data directory, copied with the user's
// e-mail address, user key, the application key and the user's home
// directory masked, and the event
// log of a Mirel device under a file name that its serial number cannot
// turn into a path.

#include <boost/property_tree/ptree.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace Tarvo {

// Masks every secret pattern of the log and every occurrence of each of
// `secrets`, raw and percent-encoded (Tarvo::maskSecrets). Values shorter
// than four characters are not masked (they would blank ordinary words).
std::string maskLogText(const std::string& text, const std::vector<std::string>& secrets);

// The user's home directory as the logs may name it (and so the login
// name): $HOME and the account's home directory, each also with its links
// resolved, without a trailing "/", longest first. "/" and relative paths
// are left out. Masked in the log copies like the keys.
std::vector<std::string> homeDirectories();

// Copies the log files ("vaskelapp.log" and its rotated copies) that lie
// directly in `dataDirectory` into `staging`, masked. Links and other
// entries are not followed. False, with an ERROR line, when a log file
// cannot be read or its copy written. The number of files copied goes to
// `copied`.
bool stageMaskedLogFiles(const std::filesystem::path& dataDirectory,
                         const std::filesystem::path& staging,
                         const std::vector<std::string>& secrets, std::size_t& copied);

// "EventLog_" + the serial number as a safe file name + ".txt".
std::string eventLogFileName(const std::string& serial);

// The event-log tree as an XML document, two blanks per level, "utf-8".
std::string eventLogDocument(const boost::property_tree::ptree& log);

} // namespace Tarvo
