#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vexa::base {

// The current user's home directory as the user database has it; empty when
// the database has no entry or no home for the user.
std::string homeFromUserDatabase();

// The home directory of `uid` in `text` written as /etc/passwd is (name,
// password, uid, gid, comment, home, shell, colon-separated, one user a line):
// the first line for that uid, empty when none has a home.
std::string homeFromPasswdText(std::string_view text, uid_t uid);

}  // namespace vexa::base
