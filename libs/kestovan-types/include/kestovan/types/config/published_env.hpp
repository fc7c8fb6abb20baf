#pragma once
// Undoing what the daemon published over the process environment (see process_env).

namespace kestovan::types {

// Forgets everything published and withdrawn: the environment's own values show again. A
// daemon publishes for its lifetime; tests that boot one kernel after another in one process
// start each from here.
void forget_published_process_env();

}  // namespace kestovan::types
