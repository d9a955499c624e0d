// The host build plays the local user without rights with the account "nobody".
#include "internal/platform/unprivileged_test_util.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

std::optional<long> unprivilegedUserId() {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return std::nullopt;
    return static_cast<long>(nobody->pw_uid);
}

std::optional<bool> runWithoutRights(const std::function<bool()>& plant) {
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
