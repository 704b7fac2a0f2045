// The node kinds that tell people something: send-email (to addresses, with a text of its own or
// an e-mail template) and notify (in-app notices to users). Both deliver through the
// notification service with the source "workflow".
#pragma once

#include "core/model.h"

namespace quorvel::workflows {

using core::Value;

// Each answers the node's result object or throws with the failure's text.
Value execute_send_email(const Value& instance, const Value& node);
Value execute_notify(const Value& instance, const Value& node);

}  // namespace quorvel::workflows
