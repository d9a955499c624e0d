#pragma once

// Who may reach what a platform call creates.
namespace nb::platform {

enum class Access {
    // Takes what the folder above gives: on Windows the inherited access rules.
    inherited,
    // Only the administrators and the system. On Windows a protected access list of two
    // entries (SYSTEM and Administrators, full control, inherited by what lies below) and
    // the owner Administrators. A new folder or file gets its owner from whoever creates it;
    // only createFoldersBelow vouches for the owner as well.
    administratorsOnly,
    // Only the account the program runs as: for what a program keeps for its own user (the
    // session helper's log in the signed-in user's profile, the development tools' keys).
    // On Windows a protected access list with full control for that account alone, owned by
    // it.
    currentUserOnly,
};

}  // namespace nb::platform
