/*
 * Passes a thrown Error on unchanged, keeps only the what() text of another std::exception, and
 * calls anything else "unknown failure".
 */
#include "delivery/web/recovery.hpp"

#include <exception>

namespace korvo::web {

Result<> Recover(Ctx& c) {
  try {
    return c.Next();
  } catch (const Error& err) {
    return errors::Fail(err);
  } catch (const std::exception& e) {
    return errors::Fail(Error(e.what()));
  } catch (...) {
    return errors::Fail(Error("unknown failure"));
  }
}

}  // namespace korvo::web
