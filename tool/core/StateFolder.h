// The folder where the tools keep what must outlive a run: the records of
// updates in progress and the backups of the firmware they replaced.
//
// A program writes to $XDG_STATE_HOME/zel-fwtool/ whenever XDG_STATE_HOME
// is set (for root too), otherwise to ~/.local/state/zel-fwtool/, or to
// /var/lib/zel-fwtool/ when it runs as root. Readers look in both the
// user's folder and the system's, so that a user's run finds what a run as
// root left, and the other way round.
#pragma once

#include <string>
#include <vector>

#include "core/DurableFile.h"

namespace zel::tool {

inline constexpr char kStateFolderName[] = "zel-fwtool";
inline constexpr char kSystemStateFolder[] = "/var/lib/zel-fwtool/";

// What decides the folders.
struct StateEnvironment {
    std::string xdgStateHome;  // $XDG_STATE_HOME; empty when not set
    std::string home;          // $HOME, else the home of the password database
    bool root = false;         // the effective user is root
};

// The environment of this process.
StateEnvironment CurrentStateEnvironment();

struct StateFolder {
    std::string path;     // ends with '/'; empty when no folder can be named
    // Every user reads it: the system's folder, where a run as root writes
    // for the user who asked for it (made 0755, its files 0644; any other
    // folder 0700 and 0600).
    bool shared = false;

    // The mode of the files written into the folder.
    mode_t FileMode() const { return shared ? 0644 : 0600; }
};

// Where this process writes. An XDG_STATE_HOME that is not an absolute path
// counts as not set, as the XDG base directory rules ask.
StateFolder WritingStateFolder(const StateEnvironment& environment);

// Where readers look: the writing folder first, then the other one of the
// user's and the system's; each once.
std::vector<StateFolder> ReadingStateFolders(const StateEnvironment& environment);

// A serial number or port path made safe as a part of a file name: bytes
// other than letters, digits, '.', '+', '_' and '-' become '_', as does a
// leading '.'; at most 64 bytes are kept; an empty text gives "_".
std::string FileNamePart(const std::string& text);

// Creates the folder when it is missing, as the first write needs it:
// 0755 when shared, 0700 otherwise; missing parents 0700.
FileResult MakeStateFolder(const StateFolder& folder);

}  // namespace zel::tool
