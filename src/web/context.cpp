/*
 * Keeps one context pointer per thread; a scope saves the pointer it finds and restores it on
 * destruction, so scopes nest.
 */
#include "web/context.h"

namespace quorvel::web {
namespace {
thread_local RequestContext* t_context = nullptr;
}

RequestContext* current_context() { return t_context; }

ContextScope::ContextScope(RequestContext& ctx) : previous_(t_context) { t_context = &ctx; }
ContextScope::~ContextScope() { t_context = previous_; }

std::string current_request_id() { return t_context ? t_context->request_id : std::string(); }

}  // namespace quorvel::web
