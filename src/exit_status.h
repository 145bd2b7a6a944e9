// The tool's exit statuses, for the front end and for what runs the tool.
#pragma once

namespace imgfsrom {

// Every output is in place.
inline constexpr int EXIT_OK = 0;
// A wrong command line, or a run that replaced no file.
inline constexpr int EXIT_FAILED = -1;

}  // namespace imgfsrom
