#include "utils/blocking/blocking.hpp"

namespace korvo::blocking {
namespace {
thread_local Hooks* threadHooks = nullptr;
}

void SetThreadHooks(Hooks* hooks) { threadHooks = hooks; }

Scope::Scope() : hooks_(threadHooks) {
  if (hooks_) hooks_->EnterBlocking();
}

Scope::~Scope() {
  if (hooks_) hooks_->LeaveBlocking();
}

}  // namespace korvo::blocking
