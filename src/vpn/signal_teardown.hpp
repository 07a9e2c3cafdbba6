#pragma once
// The process's answer to SIGTERM, SIGINT and SIGHUP while the desktop client runs.
#include <chrono>
#include <functional>

namespace quarn::vpn {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every thread it
// starts later. GTK starts threads of its own when the application is made; the desktop
// client calls this before that, or one of those threads would take a signal with its
// default action and the teardown would never run. Node mode must not call it.
void BlockTeardownSignals();

// Blocks the three signals in the calling thread and starts one task that lives until
// the process's end stops it (core::StopThreads), after which it does nothing more. On
// the first signal the task logs "[quarn] <name>: quitting, tunnel
// down" and calls `quit`, which must only post work and return. When `grace` passes
// or a second signal comes first, it runs `teardown` (whose failure is ignored) and
// ends the process with status 0 without any further clean-up. Returns at once.
void TeardownOnSignal(std::function<void()> quit, std::chrono::nanoseconds grace,
                      std::function<void()> teardown);
// The same with the process's own teardown: whatever tunnel runs goes down, and a
// marked kill-switch block is removed.
void TeardownOnSignal(std::function<void()> quit, std::chrono::nanoseconds grace);

}  // namespace quarn::vpn
