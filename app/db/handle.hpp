// The checked way to reach a database handle that may be absent (a part
// built without one): every operation that needs the database then fails on
// its caller's error path.
#pragma once

#include "db/mariadb.hpp"

namespace korvo::db {

extern const Error ErrNoDatabase;

// db, or ErrNoDatabase when it is absent.
Result<Database*> Handle(Database* db);

}  // namespace korvo::db
