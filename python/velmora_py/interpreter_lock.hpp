// Giving up the interpreter lock for a blocking call, and taking it back, in a way
// that stays safe while the interpreter exits. Both modules use these in place of
// nanobind's gil_scoped_release and gil_scoped_acquire.
//
// CPython ends a thread that asks for the lock while it finalizes (a daemon thread
// still inside one of our waits when the program ends) with pthread_exit. That
// unwinds the thread's stack, and the frames of a bound call cannot be unwound that
// way: a destructor may not throw (std::terminate) and the binding library's
// dispatch catches everything without rethrowing ("FATAL: exception not rethrown").
// Either aborts the whole process at a normal exit. So a thread that comes back for
// the lock once the interpreter has begun to exit never asks for it: it sleeps until
// the process ends, which is what CPython 3.14 does with such threads itself.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velmora_py {

namespace interpreter_exit {

// Set by the module's atexit handler: the interpreter finalizes once the atexit
// handlers are done, on the thread that ran them, which CPython never ends early.
inline std::atomic<bool> begun{false};
inline std::atomic<pthread_t> finalizing_thread{};
// Threads between announcing that they want the lock back and holding it.
inline std::atomic<int> returning{0};

[[noreturn]] inline void sleep_until_the_process_ends() {
    for (;;) pause();
}

// Registers the handler that marks the exit. Called once by each module at import.
// Atexit handlers run before finalization starts, while other threads can still take
// the lock: the handler lets every thread already on its way back get the lock (so
// none is left asking once finalization starts), and any thread arriving later sees
// `begun` and sleeps instead.
inline void watch() {
    namespace nb = nanobind;
    nb::object handler = nb::cpp_function([] {
        finalizing_thread.store(pthread_self());
        begun.store(true);
        if (returning.load() == 0) return;
        nb::gil_scoped_release released;  // the main thread, before finalization
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (returning.load() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    nb::module_::import_("atexit").attr("register")(handler);
}

}  // namespace interpreter_exit

// Announces that this thread wants the interpreter lock back; false (the announcement
// withdrawn) when it must not ask for it any more. Announce first, then look: the exit
// handler stores `begun` before it reads `returning`, and all are sequentially
// consistent, so either the handler sees this thread announced and waits until it
// holds the lock, or this thread sees `begun`. The thread that finalizes may always
// ask: atexit handlers registered before ours run there after ours and may call us.
inline bool announce_return() {
    interpreter_exit::returning.fetch_add(1);
    if (interpreter_exit::begun.load() &&
        !pthread_equal(interpreter_exit::finalizing_thread.load(), pthread_self())) {
        interpreter_exit::returning.fetch_sub(1);
        return false;
    }
    return true;
}

// Takes the interpreter lock back for `state`, the thread state this thread saved when
// it gave the lock up, or sleeps until the process ends if the interpreter is exiting.
inline void take_back_interpreter_lock(PyThreadState* state) {
    if (!announce_return()) interpreter_exit::sleep_until_the_process_ends();
    PyEval_RestoreThread(state);
    interpreter_exit::returning.fetch_sub(1);
}

// Thrown by a signal check inside a wait once the interpreter is exiting: it leaves
// the wait (releasing whatever the wait holds, so that a close on the exiting thread
// does not wait for it) up to the ReleasedInterpreterLock around the call, where the
// thread then sleeps. Not a std::exception, so no handler of ours turns it into an
// error.
struct InterpreterExiting {};

// Gives up the interpreter lock for the lifetime of the object (a blocking call, or
// `nb::call_guard<ReleasedInterpreterLock>()`).
class ReleasedInterpreterLock {
public:
    ReleasedInterpreterLock() : state_(PyEval_SaveThread()) {}
    ~ReleasedInterpreterLock() { take_back_interpreter_lock(state_); }
    ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
    ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;

private:
    PyThreadState* state_;
};

// Holds the interpreter lock again for the lifetime of the object, inside a blocking
// call that gave it up (the signal check of a wait).
class RetakenInterpreterLock {
public:
    RetakenInterpreterLock() : state_(PyGILState_GetThisThreadState()) {
        if (!announce_return()) throw InterpreterExiting{};
        PyEval_RestoreThread(state_);
        interpreter_exit::returning.fetch_sub(1);
    }
    ~RetakenInterpreterLock() { PyEval_SaveThread(); }
    RetakenInterpreterLock(const RetakenInterpreterLock&) = delete;
    RetakenInterpreterLock& operator=(const RetakenInterpreterLock&) = delete;

private:
    PyThreadState* state_;
};

// The interrupt check of every blocking call: it runs on a thread that gave up the
// interpreter lock to wait, takes the lock back and lets Python run its signal
// handlers, as Python's own blocking calls do. KeyboardInterrupt (or whatever a
// handler raises) abandons the wait; otherwise the wait goes on.
inline void check_signals_with_gil() {
    RetakenInterpreterLock held;
    if (PyErr_CheckSignals() != 0) throw nanobind::python_error();
}

}  // namespace velmora_py
