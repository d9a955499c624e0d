#pragma once

#include <functional>
#include <optional>

// For tests that play a local user without rights against what an elevated program does:
// `plant` runs in a child process that holds none of the caller's rights. The answer is what
// `plant` returned, or nothing when the test cannot drop rights (the caller is not elevated,
// or the system has no such account); the caller then skips. Only the host build's tests
// have it (nb_platform_testsupport).
std::optional<bool> runWithoutRights(const std::function<bool()>& plant);

// The numeric user id of the account that runWithoutRights plays; nothing where it has none.
std::optional<long> unprivilegedUserId();
