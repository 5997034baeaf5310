// What `korvo -check` does, as `nginx -t` does for nginx: reads the settings
// and the documents they name (the Google credentials, the root
// certificates of the translation endpoint and of the mail server), connects
// to the database once, and says what is wrong or "ok". An administrator
// runs it before a restart; a unit's ExecStartPre= may too.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace korvo::cmd {

// The problems of loaded, one text each (no secret in any); none when the
// server can start with it. Settings that do not load are the only problems
// named then, since the documents and the database they name are not known.
std::vector<std::string> Check(const config::Loaded& loaded);

// Check, printed: each problem on a line of err, else "ok" on out. The
// process's exit status: 0 when ok, else 1.
int RunCheck(const config::Loaded& loaded, std::FILE* out, std::FILE* err);

}  // namespace korvo::cmd
