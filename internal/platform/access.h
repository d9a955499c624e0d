#pragma once

// Who may reach what a platform call creates.
namespace nb::platform {

enum class Access {
    // Takes what the folder above gives: on Windows the inherited access rules; here the
    // usual modes (0755 for folders, 0644 for files).
    inherited,
    // Only the administrators and the system. On Windows a protected access list of two
    // entries (SYSTEM and Administrators, full control, inherited by what lies below) and
    // the owner Administrators; here the owner root with mode 0700 for folders and 0600 for
    // files. A new folder or file gets the mode from whoever creates it; only
    // createFoldersBelow vouches for the owner as well.
    administratorsOnly,
    // Only the account the program runs as: for what a program keeps for its own user (the
    // session helper's log in the signed-in user's profile, the development tools' keys).
    // On Windows a protected access list with full control for that account alone, owned by
    // it; here mode 0700 for folders and 0600 for files, owned by the running user.
    currentUserOnly,
};

}  // namespace nb::platform
