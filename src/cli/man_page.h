#pragma once

#include <string>
#include <string_view>

#include "cli/command_table.h"

namespace vexa::cli {

// What the page's title line says besides the program's name: the release and
// the day of the build. The version is set as roff text; the date is plain.
struct ManPageStamp {
  std::string_view version;
  std::string_view date;
};

// The whole command table as a roff manual page (section 1) for --help-man.
std::string manPage(const AppSpec& app, const ManPageStamp& stamp);

// The page with these words where the release and the date go, as committed
// for the build, which puts them in without running the program.
inline constexpr std::string_view manPageVersionMark = "@VEXA_VERSION@";
inline constexpr std::string_view manPageDateMark = "@VEXA_BUILD_DATE@";

// The committed page: a roff comment saying where it comes from, then the
// page with the marks above.
std::string manPageTemplate(const AppSpec& app);

}  // namespace vexa::cli
