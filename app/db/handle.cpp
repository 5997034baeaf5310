/*
 * Turns a null database pointer into ErrNoDatabase and passes others through.
 */
#include "db/handle.hpp"

namespace korvo::db {

const Error ErrNoDatabase("no database connection");

Result<Database*> Handle(Database* db) {
  if (db) return db;
  return errors::Fail(ErrNoDatabase);
}

}  // namespace korvo::db
