#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

// For tests that play a local user without rights (the account "nobody") against what an
// elevated program does: `plant` runs in a child process that has dropped every right of
// root. The answer is what `plant` returned, or nothing when the test cannot drop rights
// (not running as root, no such account); the caller then skips.
inline std::optional<bool> runWithoutRights(const std::function<bool()>& plant) {
    if (::geteuid() != 0) return std::nullopt;
    const struct passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0) return std::nullopt;
    uid_t uid = nobody->pw_uid;
    gid_t gid = nobody->pw_gid;
    pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            ::_exit(3);
        }
        ::_exit(plant() ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 3) return std::nullopt;
    return WEXITSTATUS(status) == 0;
}
