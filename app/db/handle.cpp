#include "db/handle.hpp"

namespace korvo::db {

const Error ErrNoDatabase("no database connection");

Result<Database*> Handle() {
  if (Database* db = DB()) return db;
  return errors::Fail(ErrNoDatabase);
}

}  // namespace korvo::db
