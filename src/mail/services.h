// The e-mail subsystem's services that the application starts at build and first request.
#pragma once

namespace quorvel::app {
class Application;
}

namespace quorvel::mail {

// True only when e-mail is switched on and the SMTP settings are complete.
bool is_email_enabled();
// Starts the process-wide send queue when e-mail is enabled and complete; logs otherwise.
// Answers whether it started the queue (the caller then registers `shutdown_email_queue` as
// the exit hook "stop_email_queue").
bool init_email_queue(app::Application* application);
bool email_queue_running();
// Seeds the default e-mail templates; never raises.
bool init_default_email_templates();

}  // namespace quorvel::mail
