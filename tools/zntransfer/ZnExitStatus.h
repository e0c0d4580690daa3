#pragma once

// How a zntransfer run ends, as its exit status tells scripts.
namespace ZnExitStatus {
constexpr int done = 0;        // every result written (or kept by the service, as asked)
constexpr int failed = 1;      // the task or a file operation failed; the reason was printed
constexpr int usage = 2;       // the command line cannot be used; nothing was started
constexpr int timedOut = 124;  // --timeout passed; the task was cancelled with the service

// A run ended by a signal exits 128 + its number (ZnInterruptWatcher::exitStatusFor).
} // namespace ZnExitStatus
