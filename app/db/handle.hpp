// The checked way to reach the process-wide database handle: every operation
// that needs the database fails on its caller's error path while it is absent.
#pragma once

#include "db/mariadb.hpp"

namespace korvo::db {

extern const Error ErrNoDatabase;

// The handle, or ErrNoDatabase when the connection failed at start-up.
Result<Database*> Handle();

}  // namespace korvo::db
