#include "base/user_home.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::base {
namespace {

struct PasswdCase {
  std::string name;
  std::string text;
  uid_t uid;
  std::string home;
};

TEST(HomeFromPasswdText, TakesTheSixthFieldOfTheFirstLineWithTheUid) {
  const std::string system =
      "root:x:0:0:root:/root:/bin/bash\n"
      "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
      "ann:x:1000:1000:Ann,,,:/home/ann:/bin/sh\n";
  const std::vector<PasswdCase> cases = {
      {"root", system, 0, "/root"},
      {"ordinary user", system, 1000, "/home/ann"},
      {"unknown uid", system, 1001, ""},
      {"last line without newline", "ann:x:1000:1000::/home/ann:/bin/sh", 1000, "/home/ann"},
      {"first of two lines wins", "a:x:7:7::/first:/bin/sh\nb:x:7:7::/second:/bin/sh\n", 7,
       "/first"},
      {"uid is compared whole, not as a prefix", "a:x:10:10::/ten:/bin/sh\n", 1, ""},
      {"uid with trailing junk is skipped", "a:x:5x:5::/bad:/bin/sh\nb:x:5:5::/good:/bin/sh\n", 5,
       "/good"},
      {"short line is skipped", "a:x:5:5:/short\nb:x:5:5::/good:/bin/sh\n", 5, "/good"},
      {"comment with blanks and empty fields", "c:*:42:42:Carl Z,,,:/srv/c d:\n", 42, "/srv/c d"},
      {"empty home stays empty", "e:x:9:9:::/bin/sh\n", 9, ""},
      {"empty text", "", 0, ""},
      {"blank lines only", "\n\n", 0, ""},
  };
  for (const PasswdCase& c : cases)
    EXPECT_EQ(homeFromPasswdText(c.text, c.uid), c.home) << c.name;
}

}  // namespace
}  // namespace vexa::base
