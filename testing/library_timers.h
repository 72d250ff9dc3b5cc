// For a test's child process: stops the threads on which the gRPC library
// runs its timers, so that nothing of the library ends a call at its
// deadline, while its connections and calls still go on as the caller
// drives them. That is a library whose timer thread never started, with
// a connection to the server all the same: what a call does there reaches
// the server, and the server's record tells it.
//
// The switch is the library's own, exported though not declared in its
// installed headers.
#ifndef KELTO_TESTING_LIBRARY_TIMERS_H_
#define KELTO_TESTING_LIBRARY_TIMERS_H_

void grpc_timer_manager_set_threading(bool enabled);

namespace kelto::testutil {

inline void StopLibraryTimers() { grpc_timer_manager_set_threading(false); }

}  // namespace kelto::testutil

#endif  // KELTO_TESTING_LIBRARY_TIMERS_H_
