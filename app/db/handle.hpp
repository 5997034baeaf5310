// The checked way to reach a database handle that may be absent: every
// operation that needs the database fails on its caller's error path while
// the connection at start-up failed.
#pragma once

#include "db/mariadb.hpp"

namespace korvo::db {

extern const Error ErrNoDatabase;

// db, or ErrNoDatabase when it is absent.
Result<Database*> Handle(Database* db);

}  // namespace korvo::db
