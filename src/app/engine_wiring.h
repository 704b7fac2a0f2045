// Connects the table engine to the layers above it: what a record, field or table write tells
// the link layer, the workflow engine and the real-time service, what a revoked access tells
// the real-time service, and the formula service that field conversions evaluate with. Called
// once at start-up (again is harmless: each listener is connected under its name).
#pragma once

namespace quorvel::app {

void connect_table_engine();

}  // namespace quorvel::app
