#pragma once
// Plugs the session layer into the App: its Init then creates the session
// pool, and switches the stack tracer and impersonation on when configured.
// Called once during single-threaded start-up, before InitApp.

namespace Quillet {

void RegisterSessionLayer();

}  // namespace Quillet
